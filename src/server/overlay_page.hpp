// The overlay page for OBS's browser source: HTML, CSS and script in one file
// (assets/overlay.html), built into the program.
#pragma once

#include <string>
#include <string_view>

#include "core/config.hpp"

namespace cuewire {

std::string_view overlayPage();

// The answer to GET /overlay: the page, the same for every request.
std::string overlayPageAnswer();

// The page's look as the settings give it, one event of the page's stream:
// `event: look` with {"align":"left"|"right","cover":BOOL,"hide":SECONDS,"details":[NAMES]},
// a value the file holds that the page knows nothing of taken as its default.
std::string overlayLookEvent(const Config& settings);

} // namespace cuewire
