#include "platform/https_get.hpp"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/windows/wide.hpp"
#include "platform/windows/winhttp_api.hpp"

namespace cuewire::platform {
namespace {

using Clock = std::chrono::steady_clock;

// The request handle, closed at the deadline by a watchdog thread if the request is still
// under way then. WinHTTP's own time-outs are per operation, so a reply that drips in a byte
// at a time would never hit them; closing the handle ends whatever call is blocked on it.
class GuardedRequest {
public:
  GuardedRequest(HINTERNET request, Clock::time_point deadline) : handle_(request) {
    try {
      watchdog_ = std::thread([this, deadline] {
        std::unique_lock lock(mu_);
        if (!wake_.wait_until(lock, deadline, [&] { return finished_; })) {
          expired_ = true;
          closeLocked();
        }
      });
    } catch (const std::system_error&) {
      // No watchdog: the per-operation time-outs still bound each step.
    }
  }
  GuardedRequest(const GuardedRequest&) = delete;
  GuardedRequest& operator=(const GuardedRequest&) = delete;
  ~GuardedRequest() {
    {
      std::lock_guard lock(mu_);
      finished_ = true;
      closeLocked();
    }
    wake_.notify_all();
    if (watchdog_.joinable()) {
      watchdog_.join();
    }
  }
  // Once closed, calls with it fail at once as calls with a closed handle do.
  HINTERNET get() const { return handle_; }
  bool expired() const {
    std::lock_guard lock(mu_);
    return expired_;
  }

private:
  void closeLocked() {
    if (open_) {
      winHttp().WinHttpCloseHandle(handle_);
      open_ = false;
    }
  }
  mutable std::mutex mu_;
  std::condition_variable wake_;
  const HINTERNET handle_;
  bool open_ = true;
  bool finished_ = false;
  bool expired_ = false;
  std::thread watchdog_;
};

} // namespace

std::expected<HttpResponse, std::string> httpsRequest(const HttpRequest& call) {
  if (!winHttp().complete) {
    return std::unexpected("winhttp.dll could not be loaded from the system directory");
  }
  const std::string& url = call.url;
  const std::size_t maxBody = call.maxBody;
  const auto deadline = Clock::now() + call.limit;
  // WinHTTP's time-outs are per operation: each is set to what is left of the whole limit.
  const auto remainingMs = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>(left, 1));
  };
  const std::wstring wideUrl = widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!winHttp().WinHttpCrackUrl(wideUrl.c_str(), 0, 0, &parts)) {
    return std::unexpected(lastErrorText("WinHttpCrackUrl"));
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
  target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;

  Internet session = openSession();
  if (!session) {
    return std::unexpected(lastErrorText("WinHttpOpen"));
  }
  Internet connection(winHttp().WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) {
    return std::unexpected(lastErrorText("WinHttpConnect"));
  }
  const std::wstring method = widen(call.method);
  HINTERNET opened = winHttp().WinHttpOpenRequest(connection.get(), method.c_str(), target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                        WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0);
  if (opened == nullptr) {
    return std::unexpected(lastErrorText("WinHttpOpenRequest"));
  }
  const GuardedRequest request(opened, deadline);
  const auto failed = [&](const char* what) -> std::unexpected<std::string> {
    return std::unexpected(request.expired() ? std::string("request timed out") : lastErrorText(what));
  };
  DWORD noCookiesRequest = WINHTTP_DISABLE_COOKIES;
  winHttp().WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &noCookiesRequest, sizeof noCookiesRequest);
  if (call.method != "GET") {
    // Only a GET follows a redirect: a body is never sent on to another place.
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    winHttp().WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  }
  std::wstring extra;
  for (const auto& [name, value] : call.headers) {
    extra += widen(name + ": " + value + "\r\n");
  }
  const int ms = remainingMs();
  winHttp().WinHttpSetTimeouts(request.get(), ms, ms, ms, ms);
  const DWORD bodySize = static_cast<DWORD>(call.body.size());
  if (!winHttp().WinHttpSendRequest(request.get(), extra.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : extra.c_str(),
                                    extra.empty() ? 0 : static_cast<DWORD>(-1L),
                                    call.body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(call.body.data()),
                                    bodySize, bodySize, 0) ||
      Clock::now() >= deadline) {
    return failed("WinHttpSendRequest");
  }
  winHttp().WinHttpSetTimeouts(request.get(), remainingMs(), remainingMs(), remainingMs(), remainingMs());
  if (!winHttp().WinHttpReceiveResponse(request.get(), nullptr)) {
    return failed("WinHttpReceiveResponse");
  }
  HttpResponse out;
  DWORD status = 0;
  DWORD size = sizeof status;
  winHttp().WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                      &status, &size, WINHTTP_NO_HEADER_INDEX);
  out.status = static_cast<long>(status);
  DWORD headerBytes = 0;
  winHttp().WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                                &headerBytes, WINHTTP_NO_HEADER_INDEX);
  if (headerBytes > 0) {
    std::wstring raw(headerBytes / sizeof(wchar_t) + 1, L'\0');
    if (winHttp().WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(),
                                      &headerBytes, WINHTTP_NO_HEADER_INDEX)) {
      raw.resize(headerBytes / sizeof(wchar_t));
      takeHeaderLines(narrow(raw), out.headers);
    }
  }
  std::vector<char> buf(16 * 1024);
  for (;;) {
    if (Clock::now() >= deadline || request.expired()) {
      return std::unexpected("request timed out");
    }
    const int left = remainingMs();
    winHttp().WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, const_cast<int*>(&left), sizeof left);
    // Asking what has arrived first keeps each read from waiting to fill the buffer, so the
    // deadline is looked at again after every piece, however small.
    DWORD available = 0;
    if (!winHttp().WinHttpQueryDataAvailable(request.get(), &available)) {
      return failed("WinHttpQueryDataAvailable");
    }
    if (available == 0) {
      break;
    }
    DWORD n = 0;
    if (!winHttp().WinHttpReadData(request.get(), buf.data(), std::min<DWORD>(available, static_cast<DWORD>(buf.size())), &n)) {
      return failed("WinHttpReadData");
    }
    if (n == 0) {
      break;
    }
    if (out.body.size() + n > maxBody) {
      return std::unexpected("response body larger than " + std::to_string(maxBody) + " bytes");
    }
    out.body.append(buf.data(), n);
  }
  return out;
}

void endOfRequestThread() {} // WinHTTP keeps nothing per thread of ours

} // namespace cuewire::platform
