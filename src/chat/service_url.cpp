#include "chat/service_url.hpp"

#include "core/text.hpp"

namespace cuewire::chat {

std::expected<std::string, std::string> serviceUrl(std::string_view url) {
  if (url.starts_with("https://") && url.size() > 8) {
    return std::string(url);
  }
  if (url.starts_with("http://")) {
    std::string_view host = url.substr(7);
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
  return std::unexpected(std::string("must be https, or plain http on this machine"));
}

std::string withoutSecret(std::string_view url) {
  const auto slash = url.rfind('/');
  if (slash == std::string_view::npos || slash + 1 >= url.size() || url.substr(0, slash).ends_with('/')) {
    return std::string(url);
  }
  return text::concat({url.substr(0, slash + 1), "\u2026"});
}

} // namespace cuewire::chat
