// One small HTTPS client: libcurl on Linux, WinHTTP on Windows. Certificates are checked;
// plain http is accepted too, for stand-ins of the services on loopback. On Linux the
// environment variable CUEWIRE_TEST_CA_FILE names a PEM file of certificate authorities to
// trust instead of the system's, for tests with their own CA.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cuewire::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  long status = 0;
  std::string body;
  HttpHeaders headers; // of the last response, in the order received

  // A header's value (the first of that name, any letter case); "" when absent.
  std::string_view header(std::string_view name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers; // added to the request as they are
  std::string body;    // sent with its Content-Length when not empty
  std::chrono::milliseconds limit{5000};
  std::size_t maxBody = 1024 * 1024;
};

// `request.url` with its method, headers and body. A GET follows redirects; any other method
// never does (its body is not sent twice). `limit` bounds the whole request; a body larger
// than `maxBody` bytes fails it. Adds no headers of its own and keeps no cookies.
std::expected<HttpResponse, std::string> httpsRequest(const HttpRequest& request);

// The "Name: value" lines of a response head into `into`; a status line ("HTTP/...") starts
// over, so only the last response of a redirect chain counts. For the two backends.
void takeHeaderLines(std::string_view lines, HttpHeaders& into);

// GET `url`: httpsRequest without headers or body.
std::expected<HttpResponse, std::string> httpsGet(const std::string& url, std::chrono::milliseconds limit,
                                                  std::size_t maxBody);

// At the end of a thread that made requests: frees what the TLS library keeps for this thread
// now, not in the thread's exit, so a thread that says it is done holds nothing any more.
void endOfRequestThread();

} // namespace cuewire::platform
