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

// The page's look as the settings give it, one event of the page's stream: `event: look` with
// {"design", "align", "cover", "hide" (seconds), "details" (names), "accent" ("#rrggbb"),
// "background", "radius", "font", "size" (percent), "transition", "history" (tracks)}; a
// value the file holds that the page knows nothing of is taken as its default.
std::string overlayLookEvent(const Config& settings);

bool isOverlayDesign(std::string_view name);
// The design that shows for `name`: it (a built-in one or one of the DJ's own), or the card for
// a name no design has (said once in the log, with the name).
std::string_view shownDesign(std::string_view name);

} // namespace cuewire
