// Twitch's chat speaks IRC with message tags. This is the transport-free core: a line read
// into its parts, the lines a client sends, and a session that answers the server (login,
// PING, RECONNECT, a failed login) and hands on the chat's commands. Lines come from outside:
// nothing here trusts their length, their tags or their text.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cuewire::chat {

// Twitch sends lines of up to 512 bytes plus up to 8 KiB of tags; anything longer is no line
// of its.
inline constexpr std::size_t kMaxIrcLine = 512 + 8192;
inline constexpr std::size_t kMaxIrcTags = 64;
inline constexpr std::size_t kMaxIrcParams = 15;
// Characters Twitch takes in one chat message.
inline constexpr std::size_t kMaxChatChars = 500;

struct IrcTag {
  std::string key;
  std::string value; // unescaped
};

struct IrcMessage {
  std::vector<IrcTag> tags;
  std::string nick;                // the prefix up to "!", "" without a prefix
  std::string command;             // as sent: "PRIVMSG", "001", "PING"
  std::vector<std::string> params; // the trailing one last, without its ":"

  // The tag's value, "" when absent.
  std::string_view tag(std::string_view key) const;
  std::string_view param(std::size_t i) const { return i < params.size() ? std::string_view(params[i]) : ""; }
};

// One line, without its CR LF. The error says in a few words what is wrong with it.
std::expected<IrcMessage, std::string> parseIrcLine(std::string_view line);

// Tag values escape ";", space, "\", CR and LF.
std::string unescapeTagValue(std::string_view v);
std::string escapeTagValue(std::string_view v);

// A channel's name as IRC wants it: lower case, without "#"; nothing for a name Twitch cannot
// have (letters, digits and "_", 1 to 25 of them).
std::optional<std::string> channelName(std::string_view name);

// Text for one chat message: control characters as blanks, white space at the ends gone, at
// most kMaxChatChars characters (cut at a character).
std::string chatText(std::string_view text);

// What goes in front of a message that would begin with "/" or ".": U+200B ZERO WIDTH SPACE,
// which shows nothing and is no white space that Twitch would trim.
inline constexpr std::string_view kCommandGuard = "\u200b";

// A message to the channel; with `replyTo` (a message's ID) in that message's thread. An ID
// that is not one Twitch gives (letters, digits and "-") is left out. A text that would begin
// with "/" or "." (a chat command) gets kCommandGuard in front.
std::string privmsgLine(std::string_view channel, std::string_view text, std::string_view replyTo = {});

// The client's side of one connection: the lines to log in, and what the server's lines mean.
class IrcSession {
public:
  IrcSession(std::string token, std::string nick, std::string channel);

  // What to send first, in this order: the capabilities, the password, the nick.
  std::vector<std::string> greeting() const;

  enum class Event {
    none,
    loggedIn,        // 001: JOIN sent
    joined,          // the server confirmed our JOIN
    loginFailed,     // a NOTICE that the token was refused
    reconnectAsked,  // RECONNECT: the server drops the line soon
    message,         // a chat message in our channel: `message`, its text last
  };
  struct Step {
    Event event = Event::none;
    std::vector<std::string> send; // lines to send at once
    IrcMessage message;             // the message read, for Event::message
    std::string notice;             // the server's words for loginFailed
    std::string problem;            // a line that is no IRC: one debug line's worth
  };
  Step take(std::string_view line);

  bool joined() const { return joined_; }
  const std::string& nick() const { return nick_; }
  const std::string& channel() const { return channel_; }

private:
  std::string token_;
  std::string nick_;
  std::string channel_;
  bool joined_ = false;
};

// The command a chat message asks for: its first word, when it is one of `commands` in any
// letter case. A word with control characters in it never is.
std::optional<std::string> commandOf(std::string_view text, const std::vector<std::string>& commands);

} // namespace cuewire::chat
