#include "platform/https_get.hpp"
#include "platform/system.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <memory>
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
  if (sink->body.size() + n > sink->maxBody) {
    sink->overflow = true;
    return 0; // makes libcurl stop with CURLE_WRITE_ERROR
  }
  sink->body.append(data, n);
  return n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

} // namespace

std::expected<HttpResponse, std::string> httpsGet(const std::string& url, std::chrono::milliseconds limit,
                                                  std::size_t maxBody) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    return std::unexpected("cannot create an HTTP client");
  }
  Sink sink{{}, maxBody};
  char errorText[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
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
  if (sink.overflow) {
    return std::unexpected("response body larger than " + std::to_string(maxBody) + " bytes");
  }
  if (rc != CURLE_OK) {
    return std::unexpected(std::string(curl_easy_strerror(rc)) + (errorText[0] ? ": " + std::string(errorText) : ""));
  }
  HttpResponse out;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  out.body = std::move(sink.body);
  return out;
}

void endOfRequestThread() { OPENSSL_thread_stop(); }

} // namespace cuewire::platform
