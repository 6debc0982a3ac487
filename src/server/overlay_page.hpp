// The overlay page for OBS's browser source: HTML, CSS and script in one file
// (assets/overlay.html), built into the program.
#pragma once

#include <string>
#include <string_view>

namespace cuewire {

std::string_view overlayPage();

// The answer to GET /overlay: the page, the same for every request.
std::string overlayPageAnswer();

} // namespace cuewire
