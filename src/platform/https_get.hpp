// One small HTTPS GET client: libcurl on Linux, WinHTTP on Windows. Certificates are checked;
// plain http is accepted too, for stand-ins of the search services on loopback. On Linux the
// environment variable CUEWIRE_TEST_CA_FILE names a PEM file of certificate authorities to
// trust instead of the system's, for tests with their own CA.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

namespace cuewire::platform {

struct HttpResponse {
  long status = 0;
  std::string body;
};

// GET `url`, following redirects. `limit` bounds the whole request (connecting, redirects,
// reading the body). A body larger than `maxBody` bytes fails the request. Adds no headers of
// its own and keeps no cookies.
std::expected<HttpResponse, std::string> httpsGet(const std::string& url, std::chrono::milliseconds limit,
                                                  std::size_t maxBody);

// At the end of a thread that made requests: frees what the TLS library keeps for this thread
// now, not in the thread's exit, so a thread that says it is done holds nothing any more.
void endOfRequestThread();

} // namespace cuewire::platform
