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
  // A query or fragment may carry a token too.
  const std::string_view path = url.substr(0, url.find_first_of("?#"));
  const std::string_view query = path.size() < url.size() ? "?\u2026" : "";
  // Discord's (and Slack's and GitHub's forms of it): everything after webhooks/ID is the token.
  constexpr std::string_view kHooks = "/webhooks/";
  if (const auto hooks = path.find(kHooks); hooks != std::string_view::npos) {
    const auto idEnd = path.find('/', hooks + kHooks.size());
    if (idEnd == std::string_view::npos) {
      return text::concat({path, query});
    }
    return text::concat({path.substr(0, idEnd + 1), "\u2026"});
  }
  // Elsewhere the last path segment, a trailing slash or not.
  std::string_view rest = path;
  while (rest.ends_with('/')) {
    rest.remove_suffix(1);
  }
  const auto slash = rest.rfind('/');
  if (slash == std::string_view::npos || slash + 1 >= rest.size() || rest.substr(0, slash).ends_with('/')) {
    return text::concat({path, query}); // no path: nothing secret in it
  }
  return text::concat({rest.substr(0, slash + 1), "\u2026"});
}

} // namespace cuewire::chat
