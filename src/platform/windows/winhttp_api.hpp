// WinHTTP, loaded from the system directory by name. winhttp.dll is not one of the system's
// known DLLs: imported, a copy planted beside the program (in a Downloads folder, say) would
// be loaded in its place. It is loaded on first use instead, as the shell loads user32.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <memory>
#include <string>

namespace cuewire::platform {

#define CUEWIRE_WINHTTP_FUNCTIONS(X)                                                                      \
  X(WinHttpCloseHandle) X(WinHttpConnect) X(WinHttpCrackUrl) X(WinHttpOpen) X(WinHttpOpenRequest)          \
  X(WinHttpQueryDataAvailable) X(WinHttpQueryHeaders) X(WinHttpReadData) X(WinHttpReceiveResponse)          \
  X(WinHttpSendRequest) X(WinHttpSetOption) X(WinHttpSetTimeouts)
// Windows 8 and later.
#define CUEWIRE_WINHTTP_WEBSOCKET_FUNCTIONS(X)                                                            \
  X(WinHttpWebSocketCompleteUpgrade) X(WinHttpWebSocketSend) X(WinHttpWebSocketReceive)

struct WinHttpApi {
#define CUEWIRE_WINHTTP_POINTER(name) decltype(&::name) name = nullptr;
  CUEWIRE_WINHTTP_FUNCTIONS(CUEWIRE_WINHTTP_POINTER)
  CUEWIRE_WINHTTP_WEBSOCKET_FUNCTIONS(CUEWIRE_WINHTTP_POINTER)
#undef CUEWIRE_WINHTTP_POINTER
  bool complete = false;  // every HTTP function found
  bool webSocket = false; // and the WebSocket ones
};

const WinHttpApi& winHttp();

struct InternetDeleter {
  void operator()(HINTERNET h) const { winHttp().WinHttpCloseHandle(h); }
};
using Internet = std::unique_ptr<void, InternetDeleter>;

// "WHAT failed: error N", N the thread's last error.
std::string lastErrorText(const char* what);

// A session without cookies, with the system's proxy set-up.
Internet openSession();

} // namespace cuewire::platform
