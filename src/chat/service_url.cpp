#include "chat/service_url.hpp"

#include "core/text.hpp"

namespace cuewire::chat {

namespace {

// `url` when it is `secure`, or `plain` to this machine only (a test's stand-in).
std::expected<std::string, std::string> checkedUrl(std::string_view url, std::string_view secure,
                                                   std::string_view plain) {
  if (url.starts_with(secure) && url.size() > secure.size()) {
    return std::string(url);
  }
  if (url.starts_with(plain)) {
    std::string_view host = url.substr(plain.size());
    host = host.substr(0, host.find_first_of("/?#"));
    if (host.find('@') != std::string_view::npos) {
      host = {}; // a user name before the host: the host is what follows it
    } else if (host.starts_with('[')) {
      host = host.substr(0, host.find(']') + 1);
    } else {
      host = host.substr(0, host.find(':'));
    }
    if (host == "127.0.0.1" || host == "localhost" || host == "[::1]") {
      return std::string(url);
    }
  }
  return std::unexpected(text::concat({"must be ", secure.substr(0, secure.find(':')), ", or plain ",
                                       plain.substr(0, plain.find(':')), " on this machine"}));
}

} // namespace

std::expected<std::string, std::string> serviceUrl(std::string_view url) {
  return checkedUrl(url, "https://", "http://");
}

std::expected<std::string, std::string> socketUrl(std::string_view url) { return checkedUrl(url, "wss://", "ws://"); }

std::string withoutSecret(std::string_view url) {
  const auto slash = url.rfind('/');
  if (slash == std::string_view::npos || slash + 1 >= url.size() || url.substr(0, slash).ends_with('/')) {
    return std::string(url);
  }
  return text::concat({url.substr(0, slash + 1), "\u2026"});
}

} // namespace cuewire::chat
