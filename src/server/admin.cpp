/*
 * Turns a metadata update's query string into a reported track. The query is split and
 * percent-decoded, the text is converted to UTF-8 by the charset the query names, and the
 * resulting artist and title go first to onTrackDetected and then to the relays. Credentials are
 * not looked at here: dispatchRequest checks them before it hands a connection on to
 * handleAdminMetadata.
 */
#include "server/admin.hpp"

#include "relay/relays.hpp"

#include "core/config.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "publish/track.hpp"
#include "stream/song.hpp"

namespace cuewire {
std::map<std::string, std::string, std::less<>> parseQuery(std::string_view query) {
  std::map<std::string, std::string, std::less<>> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // An empty pair comes from "&&" or an "&" at the end. Of "a=1&&b=2;c" only a is kept.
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

std::string decodeWithCharset(std::string_view value, std::string_view charset) {
  if (charset == "iso-8859-1" || charset == "iso8859-1" || charset == "latin1" || charset == "latin-1") {
    return text::latin1ToUtf8(value);
  }
  if (charset == "windows-1252" || charset == "cp1252") {
    return text::windows1252ToUtf8(value);
  }
  if (charset == "utf-8" || charset == "utf8") {
    return std::string(value);
  }
  return text::utf8OrWindows1252(value); // none given, or one we do not know
}

void logAuthFailure(std::string_view answer) {
  logWarn("Broadcast auth FAILED \u2014 check 'broadcastPass' in config.json");
  if (debugOn) {
    logRaw(boxRule(24) + " RESPONSE SENT " + boxRule(22));
    logRaw(answer);
  }
}

void handleAdminMetadata(net::TcpConn& conn, std::string_view rawPath) {
  const auto q = rawPath.find('?');
  const auto params = parseQuery(q == std::string_view::npos ? std::string_view() : rawPath.substr(q + 1));
  // A missing key reads as an empty string, so the tests below treat an absent parameter and an
  // empty one alike.
  const auto get = [&](std::string_view key) {
    const auto it = params.find(key);
    return it == params.end() ? std::string() : it->second;
  };
  const std::string charset = text::toLower(get("charset"));
  const auto decode = [&](const std::string& value) {
    return decodeWithCharset(value, charset);
  };
  // Conversion works on the percent-decoded bytes: "%E9" with charset=latin1 is the byte E9 and
  // becomes a UTF-8 "é". Trimming comes last, so a value of blanks alone counts as empty.
  const std::string artist(text::trimSpace(decode(get("artist"))));
  const std::string title(text::trimSpace(decode(get("title"))));
  const std::string song(text::trimSpace(decode(get("song"))));
  const std::string mount = get("mount");
  logDebug("Admin metadata: song=" + text::quote(song) + " artist=" + text::quote(artist) +
           " title=" + text::quote(title) + " mount=" + mount);
  // Separate fields win: song is split only when artist and title are both empty. With all three
  // empty nothing is reported, yet the success answer still goes out.
  if (!artist.empty() || !title.empty()) {
    onTrackDetected(artist, title, "admin");
    relay::relays().track(artist, title);
  } else if (!song.empty()) {
    const auto [a, t] = splitSong(song);
    onTrackDetected(a, t, "admin");
    relay::relays().track(a, t);
  }
  (void)conn.writeAll(kAdminSuccessAnswer);
}

} // namespace cuewire
