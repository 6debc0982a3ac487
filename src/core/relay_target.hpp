// A radio server the source's stream is passed on to (the `relays` setting): its record as
// the file holds it, the URL's parts, and what makes a target unusable.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cuewire {

struct RelayTarget {
  std::string name;     // how the log, the page and the guide call it
  std::string url;      // http(s)://host:port/mount
  std::string user = "source";
  std::string password; // a secret: never shown, logged or sent to the page
  bool operator==(const RelayTarget&) const = default;
};

// Targets one Cuewire relays to at most: every one is a connection and a thread of its own.
inline constexpr std::size_t kMaxRelayTargets = 8;
inline constexpr std::size_t kMaxRelayNameBytes = 60;

struct RelayUrl {
  bool tls = false;
  std::string host;   // a name, an IPv4 address, or an IPv6 address without its brackets
  std::uint16_t port = 0;
  std::string mount;  // "/" at least, as written (Icecast's mount names are the raw path)
  std::string hostPort() const; // "host:port", an IPv6 address in brackets
};

// http://host[:port]/mount or https://…; the port is the scheme's when none is written. No user
// and password in the URL (they have fields of their own), no query, no fragment. The error
// says what is wrong, in English.
std::expected<RelayUrl, std::string> parseRelayUrl(std::string_view url);

// True when `host` is this machine by its text alone: localhost, 127/8, ::1, the unspecified
// addresses, or one of `ownAddresses` (this machine's LAN addresses).
bool isThisMachine(std::string_view host, std::span<const std::string> ownAddresses);

// True when a request for `path` reaches the mount `configured` (a leading "/" added when it
// lacks one): "/" takes every path; another compares without regard to letter case.
bool mountMatches(std::string_view path, std::string_view configured);

// Why `target` cannot be relayed to (English; nothing when it can): no name, a name or user with
// control characters, a user with ":", no password, a URL that is none, or Cuewire itself
// (this machine at Cuewire's own port and mount: the stream would come back as a source).
struct RelayProblem {
  enum Kind { invalid, loop } kind = invalid;
  std::string reason;   // English, for the log: "is Cuewire itself (…)", "a target needs a password …"
  std::string reasonDe; // the same for the German page
};
std::optional<RelayProblem> relayProblem(const RelayTarget& target, std::int64_t ownPort, std::string_view ownMount,
                                         std::span<const std::string> ownAddresses);

// Each target that cannot be relayed to, by its place in `targets`: relayProblem's reasons, and
// a name an earlier target has already.
struct TargetProblem {
  std::size_t index = 0;
  RelayProblem problem;
};
std::vector<TargetProblem> relayProblems(std::span<const RelayTarget> targets, std::int64_t ownPort,
                                         std::string_view ownMount, std::span<const std::string> ownAddresses);

} // namespace cuewire
