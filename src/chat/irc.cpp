/*
 * Reads IRC lines into IrcMessage values and works out the client's answers, without a socket or a
 * clock. The caller sends greeting() first, then gives each received line to IrcSession::take(),
 * which parses it with parseIrcLine() and returns an event and the lines to send. For a chat
 * message, commandOf() finds the command in its text and privmsgLine() builds a reply. Lines are
 * returned without the CR LF that IRC needs on the wire. A session changes only joined_ and takes
 * no lock.
 */
#include "chat/irc.hpp"

#include "core/text.hpp"

#include <algorithm>

namespace cuewire::chat {
namespace {

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Spaces and ";" are excluded, so an ID that passes cannot end the tag section or add a tag to the
// line privmsgLine() builds.
bool isMessageId(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Takes "001" or "PING", but not "0012" or "Ping": either exactly three digits or capitals alone.
bool isCommandWord(std::string_view c) {
  if (c.empty() || c.size() > 32) {
    return false;
  }
  const bool digits = c.size() == 3 && std::all_of(c.begin(), c.end(), [](char x) { return x >= '0' && x <= '9'; });
  return digits || std::all_of(c.begin(), c.end(), [](char x) { return x >= 'A' && x <= 'Z'; });
}

// Cuts the first word off `rest` and skips the whole run of blanks behind it. If `rest` begins
// with a blank, the word is empty and only the blanks are consumed.
std::string_view nextWord(std::string_view& rest) {
  const auto end = rest.find(' ');
  const std::string_view word = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  while (!rest.empty() && rest.front() == ' ') {
    rest.remove_prefix(1);
  }
  return word;
}

} // namespace

// The first of several tags with the same key wins. The view points into this message and must not
// outlive it.
std::string_view IrcMessage::tag(std::string_view key) const {
  for (const IrcTag& t : tags) {
    if (t.key == key) {
      return t.value;
    }
  }
  return {};
}

std::string unescapeTagValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\') {
      out += v[i];
      continue;
    }
    // Steps onto the character behind the backslash, so `a\sb` becomes "a b" and the "s" is not
    // read twice.
    if (++i == v.size()) {
      break; // a lone backslash at the end is dropped
    }
    switch (v[i]) {
    case ':': out += ';'; break;
    case 's': out += ' '; break;
    case 'r': out += '\r'; break;
    case 'n': out += '\n'; break;
    default: out += v[i]; break; // "\\" and any other escaped character: the character
    }
  }
  return out;
}

std::string escapeTagValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (const char c : v) {
    switch (c) {
    case ';': out += "\\:"; break;
    case ' ': out += "\\s"; break;
    case '\\': out += "\\\\"; break;
    case '\r': out += "\\r"; break;
    case '\n': out += "\\n"; break;
    default: out += c; break;
    }
  }
  return out;
}

// Reads the parts in their fixed order: tags, prefix, command, parameters. For example,
// ":anna!a@host PRIVMSG #x :hi there" gives the nick "anna" and the parameters "#x" and "hi
// there". The first error discards the whole line.
std::expected<IrcMessage, std::string> parseIrcLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  if (line.size() > kMaxIrcLine) {
    return std::unexpected("longer than " + std::to_string(kMaxIrcLine) + " bytes");
  }
  // The length is given because the literal begins with a NUL, which would otherwise end it at
  // once. Line ends at the back are already gone, so any found here are inside.
  if (line.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return std::unexpected(std::string("a NUL or line break inside"));
  }
  IrcMessage m;
  std::string_view rest = line;
  if (!rest.empty() && rest.front() == '@') {
    std::string_view tags = nextWord(rest).substr(1);
    while (!tags.empty()) {
      const auto end = tags.find(';');
      const std::string_view one = tags.substr(0, end);
      tags = end == std::string_view::npos ? std::string_view{} : tags.substr(end + 1);
      // Empty pieces, as in "a=1;;b=2", are skipped and do not count towards the limit.
      if (one.empty()) {
        continue;
      }
      if (m.tags.size() == kMaxIrcTags) {
        return std::unexpected("more than " + std::to_string(kMaxIrcTags) + " tags");
      }
      const auto eq = one.find('=');
      if (eq == 0) {
        return std::unexpected(std::string("a tag without a name"));
      }
      // Without "=", `eq` is npos: the whole piece becomes the key and the value stays empty.
      m.tags.push_back({std::string(one.substr(0, eq)),
                        eq == std::string_view::npos ? std::string() : unescapeTagValue(one.substr(eq + 1))});
    }
  }
  if (!rest.empty() && rest.front() == ':') {
    const std::string_view prefix = nextWord(rest).substr(1);
    // A prefix without "!", such as a server's name, leaves the nick empty.
    if (const auto bang = prefix.find('!'); bang != std::string_view::npos) {
      m.nick = std::string(prefix.substr(0, bang));
    }
  }
  const std::string_view command = nextWord(rest);
  if (!isCommandWord(command)) {
    return std::unexpected(command.empty() ? std::string("no command") : "no command: " + text::quote(command.substr(0, 32)));
  }
  m.command = std::string(command);
  while (!rest.empty()) {
    if (m.params.size() == kMaxIrcParams) {
      return std::unexpected(std::string("too many parameters"));
    }
    // A leading ":" makes the rest one parameter, blanks included, even when nothing follows it.
    if (rest.front() == ':') {
      m.params.emplace_back(rest.substr(1));
      break;
    }
    m.params.emplace_back(nextWord(rest));
  }
  return m;
}

// "#Some_DJ" gives "some_dj". At most one "#" is removed; a second one fails the character check.
std::optional<std::string> channelName(std::string_view name) {
  name = text::trimSpace(name);
  if (!name.empty() && name.front() == '#') {
    name.remove_prefix(1);
  }
  if (name.empty() || name.size() > 25 || !std::all_of(name.begin(), name.end(), isNameChar)) {
    return std::nullopt;
  }
  std::string out(name);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return out;
}

std::string chatText(std::string_view in) {
  const std::string one = text::controlsToSpaces(text::validUtf8(in));
  const std::string_view trimmed = text::trimSpace(one);
  std::size_t pos = 0;
  // Steps by whole characters, so the cut never splits one. The second trim is needed because the
  // cut can leave a blank at the end.
  for (std::size_t chars = 0; pos < trimmed.size() && chars < kMaxChatChars; ++chars) {
    pos += text::decodeUtf8(trimmed, pos).len;
  }
  return std::string(text::trimSpace(trimmed.substr(0, pos)));
}

std::string privmsgLine(std::string_view channel, std::string_view text, std::string_view replyTo) {
  std::string line;
  if (isMessageId(replyTo)) {
    line = text::concat({"@reply-parent-msg-id=", replyTo, " "});
  }
  std::string said = chatText(text);
  // Twitch reads a line that begins with "/" or "." as a command (/me, /ban): a title that
  // begins so must not speak for the DJ, so an invisible character goes in front of it.
  if (said.starts_with('/') || said.starts_with('.')) {
    said = chatText(text::concat({kCommandGuard, said}));
  }
  line += text::concat({"PRIVMSG #", channel, " :", said});
  return line;
}

// The nick and channel are compared exactly with the server's lines, so they must already be in
// lower case, the channel without "#".
IrcSession::IrcSession(std::string token, std::string nick, std::string channel)
    : token_(std::move(token)), nick_(std::move(nick)), channel_(std::move(channel)) {}

std::vector<std::string> IrcSession::greeting() const {
  return {"CAP REQ :twitch.tv/tags twitch.tv/commands", "PASS oauth:" + token_, "NICK " + nick_};
}

// Gives at most one event per line. A line that cannot be parsed only sets `problem` and leaves
// the session as it was.
IrcSession::Step IrcSession::take(std::string_view line) {
  Step step;
  auto parsed = parseIrcLine(line);
  if (!parsed) {
    step.problem = parsed.error();
    return step;
  }
  IrcMessage& m = *parsed;
  if (m.command == "PING") {
    step.send.push_back(m.params.empty() ? std::string("PONG") : "PONG :" + m.params.back());
  } else if (m.command == "001") {
    step.event = Event::loggedIn;
    step.send.push_back("JOIN #" + channel_);
  } else if (m.command == "JOIN" && m.nick == nick_ && m.param(0) == "#" + channel_) {
    joined_ = true;
    step.event = Event::joined;
  } else if (m.command == "RECONNECT") {
    step.event = Event::reconnectAsked;
  } else if (m.command == "NOTICE" && m.param(0) == "*") {
    // Before the login only the login itself is NOTICEd: "Login authentication failed",
    // "Improperly formatted auth".
    step.event = Event::loginFailed;
    step.notice = chatText(m.param(1));
  } else if (m.command == "PRIVMSG" && m.params.size() == 2 && m.params[0] == "#" + channel_) {
    step.event = Event::message;
    step.message = std::move(m);
  }
  return step;
}

// Returns the spelling from `commands`, not the one typed, so all letter cases of a command give
// the same string.
std::optional<std::string> commandOf(std::string_view text, const std::vector<std::string>& commands) {
  std::string_view rest = text;
  const std::string_view word = nextWord(rest);
  // Without the cast, bytes of UTF-8 letters could be negative and pass for control characters.
  if (word.empty() || std::any_of(word.begin(), word.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return std::nullopt;
  }
  for (const std::string& c : commands) {
    if (text::equalFold(word, c)) {
      return c;
    }
  }
  return std::nullopt;
}

} // namespace cuewire::chat
