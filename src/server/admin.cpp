#include "server/admin.hpp"

#include <array>

#include "core/config.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "publish/track.hpp"
#include "server/auth.hpp"

namespace cuewire {
std::map<std::string, std::string, std::less<>> parseQuery(std::string_view query) {
  std::map<std::string, std::string, std::less<>> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) {
      continue;
    }
    const auto eq = pair.find('=');
    auto key = text::percentDecode(pair.substr(0, eq), true);
    auto value = text::percentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (key && value) {
      out.try_emplace(std::move(*key), std::move(*value)); // the first value counts
    }
  }
  return out;
}

std::pair<std::string, std::string> splitSong(std::string_view song) {
  static constexpr std::array<std::string_view, 3> kSeparators = {" - ", " \u2013 ", " \u2014 "};
  for (std::string_view sep : kSeparators) {
    const auto at = song.find(sep);
    if (at != std::string_view::npos && at > 0) {
      return {std::string(text::trimSpace(song.substr(0, at))), std::string(text::trimSpace(song.substr(at + sep.size())))};
    }
  }
  return {std::string(), std::string(song)};
}

void logAuthFailure(std::string_view answer) {
  logWarn("Broadcast auth FAILED \u2014 check 'broadcastPass' in config.json");
  if (debugOn) {
    logRaw(boxRule(24) + " RESPONSE SENT " + boxRule(22));
    logRaw(answer);
  }
}

void handleAdminMetadata(net::TcpConn& conn, std::string_view rawPath, const Headers& headers) {
  if (!validateAuth(headerValue(headers, "authorization"), cfg.BroadcastPass)) {
    logAuthFailure(kUnauthorizedWithChallenge);
    (void)conn.writeAll(kUnauthorizedWithChallenge);
    return;
  }
  const auto q = rawPath.find('?');
  const auto params = parseQuery(q == std::string_view::npos ? std::string_view() : rawPath.substr(q + 1));
  const auto get = [&](std::string_view key) {
    const auto it = params.find(key);
    return it == params.end() ? std::string() : it->second;
  };
  const std::string artist(text::trimSpace(get("artist")));
  const std::string title(text::trimSpace(get("title")));
  const std::string song(text::trimSpace(get("song")));
  const std::string mount = get("mount");
  logDebug("Admin metadata: song=" + text::quote(song) + " artist=" + text::quote(artist) +
           " title=" + text::quote(title) + " mount=" + mount);
  if (!artist.empty() || !title.empty()) {
    onTrackDetected(artist, title, "admin");
  } else if (!song.empty()) {
    const auto [a, t] = splitSong(song);
    onTrackDetected(a, t, "admin");
  }
  (void)conn.writeAll(kAdminSuccessAnswer);
}

} // namespace cuewire
