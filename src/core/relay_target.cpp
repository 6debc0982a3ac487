/*
 * Parses relay URLs and judges whether a target can be used. relayProblems calls relayProblem for
 * each target and adds the check for repeated names; relayProblem checks the plain fields first,
 * then parses the URL, and only with its parts in hand asks isThisMachine and mountMatches whether
 * the stream would return to Cuewire. The work is done on text alone: no name is resolved and no
 * connection opened. Nothing is shared between calls, and failures come back as values.
 */
#include "core/relay_target.hpp"

#include <algorithm>
#include <charconv>

#include "core/text.hpp"

namespace cuewire {
namespace {

// ASCII only: a host name with other letters passes only in its ASCII form.
bool isHostChar(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' || ch == '-' ||
         ch == '_';
}

// The characters a mount may have as it goes into the request line: no blank, no control, no
// query or fragment.
bool isMountChar(char ch) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and fail the
  // comparison; as it is, a mount in UTF-8 passes.
  const auto u = static_cast<unsigned char>(ch);
  return u > 0x20 && u != 0x7f && ch != '?' && ch != '#';
}

} // namespace

std::string RelayUrl::hostPort() const {
  // A colon marks an IPv6 address, since parseRelayUrl lets none into another kind of host. "::1"
  // with port 8000 gives "[::1]:8000"; without brackets the port could not be told from the
  // address.
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::expected<RelayUrl, std::string> parseRelayUrl(std::string_view url) {
  RelayUrl out;
  const std::string lower = text::toLower(url.substr(0, std::min<std::size_t>(url.size(), 8)));
  if (lower.starts_with("http://")) {
    url.remove_prefix(7);
  } else if (lower.starts_with("https://")) {
    out.tls = true;
    url.remove_prefix(8);
  } else {
    return std::unexpected("the URL must begin with http:// or https://");
  }
  const auto slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  // Without a slash the authority is the whole rest and the mount becomes "/", so the mount is not
  // empty on success.
  const std::string_view path = slash == std::string_view::npos ? std::string_view("/") : url.substr(slash);
  // Looked for in the authority only, so a mount may contain "@".
  if (authority.find('@') != std::string_view::npos) {
    return std::unexpected("the URL must not hold a user or password (they have fields of their own)");
  }
  std::string_view portText;
  // Brackets are handled first because the colons inside an address would otherwise be taken for
  // the start of the port.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) {
      return std::unexpected("the URL's IPv6 address has no closing ]");
    }
    out.host = std::string(authority.substr(1, close - 1));
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) {
      return std::unexpected("the URL's host is followed by something that is no port");
    }
    portText = rest.empty() ? rest : rest.substr(1);
    // This tests the characters, not the form of the address. The dot is admitted for addresses
    // that end in IPv4 notation, such as ::ffff:10.0.0.1.
    if (out.host.empty() || !std::all_of(out.host.begin(), out.host.end(), [](char ch) {
          return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F') || ch == ':' ||
                 ch == '.';
        })) {
      return std::unexpected("the URL's IPv6 address is not one");
    }
  } else {
    // The first colon ends the host, so an IPv6 address without brackets is refused: "::1" leaves
    // an empty host, and "fe80::1" leaves ":1" as the port.
    const auto colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    portText = colon == std::string_view::npos ? std::string_view() : authority.substr(colon + 1);
    if (out.host.empty() || !std::all_of(out.host.begin(), out.host.end(), isHostChar)) {
      return std::unexpected("the URL has no host name or address");
    }
    if (colon != std::string_view::npos && portText.empty()) {
      return std::unexpected("the URL's port is empty");
    }
  }
  if (portText.empty()) {
    out.port = out.tls ? 443 : 80;
  } else {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
    // The comparison with the end refuses trailing text such as "80a". The range is checked while
    // the value is still an unsigned int: 65536 cast to 16 bits would become 0.
    if (error != std::errc() || end != portText.data() + portText.size() || value < 1 || value > 65535) {
      return std::unexpected("the URL's port is no number from 1 to 65535");
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  if (!std::all_of(path.begin(), path.end(), isMountChar)) {
    return std::unexpected("the URL's mount may hold no blank, control character, query or fragment");
  }
  out.mount = std::string(path);
  return out;
}

bool isThisMachine(std::string_view host, std::span<const std::string> ownAddresses) {
  // Only the host is lowered, so an IPv6 entry in ownAddresses has to be in lower case, and in the
  // same spelling, to match.
  const std::string h = text::toLower(host);
  if (h == "localhost" || h.ends_with(".localhost") || h == "::1" || h == "::" || h == "0.0.0.0" ||
      h == "0:0:0:0:0:0:0:1" || h.starts_with("127.") || h.starts_with("::ffff:127.")) {
    return true;
  }
  return std::find(ownAddresses.begin(), ownAddresses.end(), h) != ownAddresses.end();
}

bool mountMatches(std::string_view path, std::string_view configured) {
  std::string mount(configured);
  if (mount.empty() || mount.front() != '/') {
    mount.insert(mount.begin(), '/');
  }
  // The query is cut off before the comparison: "/Live?x=1" matches the configured "live", which
  // has become "/live". An empty setting becomes "/" and so takes every path.
  return mount == "/" || text::equalFold(path.substr(0, path.find('?')), mount);
}

// Returns the first problem found, so a target with several faults reports one at a time. The loop
// test stands last because it needs the parsed URL.
std::optional<RelayProblem> relayProblem(const RelayTarget& target, std::int64_t ownPort, std::string_view ownMount,
                                         std::span<const std::string> ownAddresses) {
  const auto invalid = [](std::string en, std::string de) {
    return RelayProblem{RelayProblem::invalid, std::move(en), std::move(de)};
  };
  // Trimming serves only to refuse a name of nothing but blanks; the length counts the bytes of
  // the name as given, blanks at its ends included.
  if (text::trimSpace(target.name).empty() || target.name.size() > kMaxRelayNameBytes || text::hasControl(target.name)) {
    return invalid("a target needs a name of 1 to " + std::to_string(kMaxRelayNameBytes) +
                       " bytes without control characters",
                   "ein Ziel braucht einen Namen (1 bis " + std::to_string(kMaxRelayNameBytes) +
                       " Bytes, ohne Steuerzeichen)");
  }
  if (target.user.empty() || text::hasControl(target.user) || target.user.find(':') != std::string::npos) {
    return invalid("the user must be a name without \":\" or control characters",
                   "der Benutzer muss ein Name ohne \u201e:\u201c und Steuerzeichen sein");
  }
  if (target.password.empty() || text::hasControl(target.password)) {
    return invalid("a target needs a password without control characters",
                   "ein Ziel braucht ein Passwort ohne Steuerzeichen");
  }
  const auto url = parseRelayUrl(target.url);
  if (!url) {
    // The parser's reason exists in English only, so the German text names the expected form
    // instead. quote escapes control characters, which keeps the message on one line.
    return invalid(text::quote(target.url) + " is no relay URL: " + url.error(),
                   text::quote(target.url) + " ist keine URL der Form http://Host:Port/Mount");
  }
  // All three must hold: with Cuewire on port 8000, a server on this machine at port 8001 is a
  // valid target.
  if (url->port == ownPort && isThisMachine(url->host, ownAddresses) && mountMatches(url->mount, ownMount)) {
    return RelayProblem{RelayProblem::loop,
                        "is Cuewire itself (this machine, port " + std::to_string(ownPort) + ", mount " + url->mount +
                            "): the stream would come back as a source",
                        "ist Cuewire selbst (dieser Rechner, Port " + std::to_string(ownPort) + ", Mount " +
                            url->mount + "): der Stream käme als Quelle zurück"};
  }
  return std::nullopt;
}

std::vector<TargetProblem> relayProblems(std::span<const RelayTarget> targets, std::int64_t ownPort,
                                         std::string_view ownMount, std::span<const std::string> ownAddresses) {
  std::vector<TargetProblem> out;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    std::optional<RelayProblem> problem = relayProblem(targets[i], ownPort, ownMount, ownAddresses);
    const auto named = [&](const RelayTarget& t) { return t.name == targets[i].name; };
    // Only earlier targets are searched, so the first holder of a name keeps it: three targets
    // named "A" give problems at indexes 1 and 2. An earlier target counts even if it is unusable
    // itself, and names are compared exactly, letter case included. A problem of the target's own
    // takes precedence.
    if (!problem && std::any_of(targets.begin(), targets.begin() + static_cast<std::ptrdiff_t>(i), named)) {
      problem = RelayProblem{RelayProblem::invalid, "another target has that name", "ein anderes Ziel hat diesen Namen"};
    }
    if (problem) {
      out.push_back({i, std::move(*problem)});
    }
  }
  return out;
}

} // namespace cuewire
