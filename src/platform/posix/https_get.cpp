/*
 * Makes one blocking HTTP or HTTPS request with libcurl and returns status, headers and body, or
 * an error text. httpsRequest sets up a handle for the single call and runs it; during that run
 * libcurl calls collect and collectHeader, which fill two locals through raw pointers. Those
 * locals and the request must therefore outlive curl_easy_perform.
 */
#include "platform/https_get.hpp"
#include "platform/system.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <memory>
#include <vector>
#include <mutex>

namespace cuewire::platform {
namespace {

struct Sink {
  std::string body;
  std::size_t maxBody;
  bool overflow = false;
};

extern "C" std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // Checked before appending, so the body never exceeds the limit: with a limit of 10 and 8 bytes
  // held, a chunk of 2 fits and one of 3 is refused whole.
  if (sink->body.size() + n > sink->maxBody) {
    sink->overflow = true;
    return 0; // makes libcurl stop with CURLE_WRITE_ERROR
  }
  sink->body.append(data, n);
  return n;
}

extern "C" std::size_t collectHeader(char* data, std::size_t size, std::size_t count, void* user) {
  const std::size_t n = size * count;
  takeHeaderLines(std::string_view(data, n), *static_cast<HttpHeaders*>(user));
  return n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

} // namespace

std::expected<HttpResponse, std::string> httpsRequest(const HttpRequest& request) {
  static std::once_flag init;
  // libcurl's global set-up must finish before the first handle is made, whichever thread gets
  // here first.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    return std::unexpected("cannot create an HTTP client");
  }
  Sink sink{{}, request.maxBody};
  HttpHeaders headers;
  char errorText[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  const bool get = request.method == "GET";
  // Only a GET follows redirects; for another method the caller gets the 3xx response itself.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, get ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  if (!get) {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!request.body.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // libcurl keeps this pointer without copying the bytes; the size set above lets the body
    // contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
  }
  // libcurl's own "Expect: 100-continue" would cost a larger body a round trip.
  std::unique_ptr<curl_slist, ListDeleter> sent(curl_slist_append(nullptr, "Expect:"));
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    // Appending to a list that is not empty returns the same head, so `sent` stays the owner; a
    // null result leaves the list as it was, still to be freed.
    if (!sent || curl_slist_append(sent.get(), line.c_str()) == nullptr) {
      return std::unexpected("out of memory for the request's headers");
    }
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, sent.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.limit.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L); // thread-safe time-outs
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  // Tests with a certificate authority of their own trust it instead of the system's.
  const std::optional<std::string> testCA = environmentVariable("CUEWIRE_TEST_CA_FILE");
  if (testCA) {
    curl_easy_setopt(c, CURLOPT_CAINFO, testCA->c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  const CURLcode rc = curl_easy_perform(c);
  // Asked before rc, since refusing a chunk also fails the transfer, and the size tells more than
  // a write error.
  if (sink.overflow) {
    return std::unexpected("response body larger than " + std::to_string(request.maxBody) + " bytes");
  }
  if (rc != CURLE_OK) {
    return std::unexpected(std::string(curl_easy_strerror(rc)) + (errorText[0] ? ": " + std::string(errorText) : ""));
  }
  HttpResponse out;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  out.body = std::move(sink.body);
  out.headers = std::move(headers);
  return out;
}

// Frees what OpenSSL holds for the calling thread, so it belongs on that thread, after its last
// request.
void endOfRequestThread() { OPENSSL_thread_stop(); }

} // namespace cuewire::platform
