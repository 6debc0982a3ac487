#include "server/overlay_page.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace cuewire {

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
  for (const std::string_view name : kOverlayDetails) { // the page's order, each once
    if (std::find(settings.OverlayDetails.begin(), settings.OverlayDetails.end(), name) !=
        settings.OverlayDetails.end()) {
      details.push_back(name);
    }
  }
  const nlohmann::ordered_json look = {
      {"align", settings.OverlayAlign == "right" ? "right" : "left"},
      {"cover", settings.OverlayCover},
      {"hide", std::clamp<std::int64_t>(settings.OverlayHide, 0, kMaxOverlayHideSeconds)},
      {"details", std::move(details)}};
  return "event: look\ndata: " + look.dump() + "\n\n";
}

} // namespace cuewire
