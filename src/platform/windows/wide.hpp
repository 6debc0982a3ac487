// UTF-8 to UTF-16 for Windows' wide-character functions.
#pragma once

#include <string>
#include <string_view>

namespace cuewire::platform {

std::wstring widen(std::string_view utf8);

} // namespace cuewire::platform
