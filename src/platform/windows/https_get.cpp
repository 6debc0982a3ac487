#include "platform/https_get.hpp"

#include <windows.h>
#include <winhttp.h>

#include <memory>
#include <vector>

#include "platform/windows/wide.hpp"

namespace cuewire::platform {
namespace {

struct InternetDeleter {
  void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};
using Internet = std::unique_ptr<void, InternetDeleter>;

std::string lastErrorText(const char* what) { return std::string(what) + " failed: error " + std::to_string(GetLastError()); }

} // namespace

std::expected<HttpResponse, std::string> httpsGet(const std::string& url, std::chrono::milliseconds limit,
                                                  std::size_t maxBody) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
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
  if (!WinHttpCrackUrl(wideUrl.c_str(), 0, 0, &parts)) {
    return std::unexpected(lastErrorText("WinHttpCrackUrl"));
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
  target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;

  Internet session(WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) {
    // Before Windows 8.1 there is no automatic proxy; the system default is next best.
    session.reset(WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  }
  if (!session) {
    return std::unexpected(lastErrorText("WinHttpOpen"));
  }
  DWORD noCookies = WINHTTP_DISABLE_COOKIES;
  WinHttpSetOption(session.get(), WINHTTP_OPTION_DISABLE_FEATURE, &noCookies, sizeof noCookies);
  Internet connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) {
    return std::unexpected(lastErrorText("WinHttpConnect"));
  }
  Internet request(WinHttpOpenRequest(connection.get(), L"GET", target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0));
  if (!request) {
    return std::unexpected(lastErrorText("WinHttpOpenRequest"));
  }
  DWORD noCookiesRequest = WINHTTP_DISABLE_COOKIES;
  WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &noCookiesRequest, sizeof noCookiesRequest);
  const int ms = remainingMs();
  WinHttpSetTimeouts(request.get(), ms, ms, ms, ms);
  if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      Clock::now() >= deadline) {
    return std::unexpected(lastErrorText("WinHttpSendRequest"));
  }
  WinHttpSetTimeouts(request.get(), remainingMs(), remainingMs(), remainingMs(), remainingMs());
  if (!WinHttpReceiveResponse(request.get(), nullptr)) {
    return std::unexpected(lastErrorText("WinHttpReceiveResponse"));
  }
  HttpResponse out;
  DWORD status = 0;
  DWORD size = sizeof status;
  WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                      &status, &size, WINHTTP_NO_HEADER_INDEX);
  out.status = static_cast<long>(status);
  std::vector<char> buf(16 * 1024);
  for (;;) {
    if (Clock::now() >= deadline) {
      return std::unexpected("request timed out");
    }
    const int left = remainingMs();
    WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, const_cast<int*>(&left), sizeof left);
    DWORD n = 0;
    if (!WinHttpReadData(request.get(), buf.data(), static_cast<DWORD>(buf.size()), &n)) {
      return std::unexpected(lastErrorText("WinHttpReadData"));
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

} // namespace cuewire::platform
