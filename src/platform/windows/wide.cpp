/*
 * Converts between UTF-8 and UTF-16 by calling the Windows converter twice, first for the size and
 * then for the text. systemErrorText passes Windows' own messages through narrow().
 */
#include "platform/windows/wide.hpp"

#include <windows.h>

namespace cuewire::platform {

std::wstring widen(std::string_view utf8) {
  // The converter treats a length of 0 as an error, so empty text is answered here.
  if (utf8.empty()) {
    return {};
  }
  // Without an output buffer the call returns the number of UTF-16 units needed, such as 1 for the
  // two bytes of "é".
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) {
    return {};
  }
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr,
                                    nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string systemErrorText(unsigned long err) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, err, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // When no message is found, text is still null, which LocalFree accepts.
  std::wstring message = n > 0 ? std::wstring(text, n) : L"error " + std::to_wstring(err);
  LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
    message.pop_back();
  }
  return narrow(message);
}

} // namespace cuewire::platform
