// UTF-8 to UTF-16 and back for Windows' wide-character functions.
#pragma once

#include <string>
#include <string_view>

namespace cuewire::platform {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// The system's message for an error code (GetLastError's), in the user's language, without
// the line break.
std::string systemErrorText(unsigned long err);

} // namespace cuewire::platform
