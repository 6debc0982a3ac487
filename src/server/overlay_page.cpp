/*
 * Builds what the overlay page needs from the server: the page itself with its headers, and the
 * look event that carries the settings to it. Settings are checked on the way out, so a
 * hand-edited value outside the known names or ranges reaches the page as a default or a limit.
 * shownDesign settles which design a name stands for and is used both for the event and for
 * routing a page request.
 */
#include "server/overlay_page.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "core/config_keys.hpp"
#include "core/log.hpp"
#include "server/own_designs.hpp"

namespace cuewire {
namespace {

// `value` when it is one of `known`, else `fallback`.
template <std::size_t N>
std::string_view oneOf(std::string_view value, const std::array<std::string_view, N>& known, std::string_view fallback) {
  // The result is a view of `value` or of `fallback`, so the string behind either must outlive its
  // use.
  return std::find(known.begin(), known.end(), value) != known.end() ? value : fallback;
}

} // namespace

bool isOverlayDesign(std::string_view name) {
  return std::find(kOverlayDesigns.begin(), kOverlayDesigns.end(), name) != kOverlayDesigns.end();
}

// For a known design the result is a view of the caller's own text, which has to stay alive as
// long as the result is used.
std::string_view shownDesign(std::string_view name) {
  if (isOverlayDesign(name) || isOwnDesign(name)) {
    return name;
  }
  static std::mutex mu;
  static std::set<std::string, std::less<>> told;
  std::lock_guard lock(mu);
  // The size is tested first, so the set stops growing at 100 names and later unknown ones go
  // unlogged. The set holds the full name while the log shows its first 40 bytes.
  if (told.size() < 100 && told.insert(std::string(name)).second) { // once a name, and a page cannot flood the log
    logWarn("Overlay design \"" + std::string(name.substr(0, 40)) + "\" is unknown \u2014 the card shows in its place");
  }
  return kOverlayDesigns.front();
}

std::string overlayPageAnswer() {
  const std::string_view page = overlayPage();
  // Inline style and script only; images from anywhere (the covers); the events from here.
  std::string answer = "HTTP/1.0 200 OK\r\n"
                       "Content-Type: text/html; charset=utf-8\r\n"
                       "Cache-Control: no-store\r\n"
                       "X-Content-Type-Options: nosniff\r\n"
                       "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; "
                       "script-src 'unsafe-inline'; img-src http: https: data:; connect-src 'self'\r\n"
                       "Content-Length: ";
  answer += std::to_string(page.size());
  answer += "\r\n\r\n";
  answer += page;
  return answer;
}

std::string overlayLookEvent(const Config& settings) {
  nlohmann::ordered_json details = nlohmann::ordered_json::array();
  // Going through the known names instead of the setting's own list also drops names that are not
  // known.
  for (const std::string_view name : kOverlayDetails) { // the page's order, each once
    if (std::find(settings.OverlayDetails.begin(), settings.OverlayDetails.end(), name) !=
        settings.OverlayDetails.end()) {
      details.push_back(name);
    }
  }
  const Config& d = defaultCfg();
  // Numbers are pulled to the nearest limit instead of reset: a radius of 55 becomes 40, a size of
  // 10 becomes 50. Names and the accent colour fall back to the default settings.
  const nlohmann::ordered_json look = {
      {"design", shownDesign(settings.OverlayDesign)},
      {"align", oneOf(settings.OverlayAlign, kOverlayAlignments, d.OverlayAlign)},
      {"cover", settings.OverlayCover},
      {"hide", std::clamp<std::int64_t>(settings.OverlayHide, 0, kMaxOverlayHideSeconds)},
      {"details", std::move(details)},
      {"accent", isColour(settings.OverlayAccent) ? settings.OverlayAccent : d.OverlayAccent},
      {"background", oneOf(settings.OverlayBackground, kOverlayBackgrounds, d.OverlayBackground)},
      {"radius", std::clamp<std::int64_t>(settings.OverlayRadius, 0, 40)},
      {"font", oneOf(settings.OverlayFont, kOverlayFonts, d.OverlayFont)},
      {"size", std::clamp<std::int64_t>(settings.OverlaySize, 50, 200)},
      {"transition", oneOf(settings.OverlayTransition, kOverlayTransitions, d.OverlayTransition)},
      {"history", std::clamp<std::int64_t>(settings.OverlayHistory, 1, 10)}};
  // dump() without an indent writes one line and escapes line breaks inside strings. The event
  // format needs that: a blank line ends an event, and a raw break would cut the data short.
  return "event: look\ndata: " + look.dump() + "\n\n";
}

} // namespace cuewire
