/*
 * Finds WinHTTP's functions at run time and opens sessions with them. The first call of winHttp()
 * fills one table that later calls share; its flags tell which pointers can be used. openSession()
 * relies on the HTTP functions having been found.
 */
#include "platform/windows/winhttp_api.hpp"

#include "platform/windows/system_dll.hpp"

namespace cuewire::platform {

const WinHttpApi& winHttp() {
  static const WinHttpApi api = [] {
    WinHttpApi a;
    const HMODULE module = systemDll(L"winhttp.dll");
    // Without the DLL every pointer stays null and both flags false.
    if (module == nullptr) {
      return a;
    }
#define CUEWIRE_WINHTTP_RESOLVE(name)                                                                     \
  a.name = dllFunction<decltype(&::name)>(module, #name);                                                  \
  found = found && a.name != nullptr;
    // Runs on through both lists, so webSocket implies complete. If only a WebSocket function is
    // missing, complete is true and webSocket false.
    bool found = true;
    CUEWIRE_WINHTTP_FUNCTIONS(CUEWIRE_WINHTTP_RESOLVE)
    a.complete = found;
    CUEWIRE_WINHTTP_WEBSOCKET_FUNCTIONS(CUEWIRE_WINHTTP_RESOLVE)
    a.webSocket = found;
#undef CUEWIRE_WINHTTP_RESOLVE
    return a;
  }();
  return api;
}

std::string lastErrorText(const char* what) { return std::string(what) + " failed: error " + std::to_string(GetLastError()); }

Internet openSession() {
  Internet session(winHttp().WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                         WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) {
    // Before Windows 8.1 there is no automatic proxy; the system default is next best.
    session.reset(winHttp().WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  }
  // Still null when both attempts failed, which the caller has to test.
  if (session) {
    DWORD noCookies = WINHTTP_DISABLE_COOKIES;
    winHttp().WinHttpSetOption(session.get(), WINHTTP_OPTION_DISABLE_FEATURE, &noCookies, sizeof noCookies);
  }
  return session;
}

} // namespace cuewire::platform
