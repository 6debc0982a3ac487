#include "server/overlay_page.hpp"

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

} // namespace cuewire
