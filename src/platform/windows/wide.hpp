// UTF-8 to UTF-16 and back for Windows' wide-character functions.
#pragma once

#include <string>
#include <string_view>

namespace cuewire::platform {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

} // namespace cuewire::platform
