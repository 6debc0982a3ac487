// A chat server's lines over arbitrary bytes: every line, split at LF, goes through the
// session as a connection reads it; what a message asks for goes through the command match
// and, as a reply, back into a line, which must be one line the server can read again.
#include "chat/irc.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cuewire::chat;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  IrcSession session("token", "moonbot", "moonfold");
  const std::vector<std::string> commands{"!song", "!np", "!track"};
  while (!input.empty()) {
    const auto end = input.find('\n');
    const std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);
    const auto step = session.take(line);
    if (step.event != IrcSession::Event::message) {
      continue;
    }
    const std::string_view text = step.message.params.back();
    commandOf(text, commands);
    const std::string reply = privmsgLine(session.channel(), text, step.message.tag("id"));
    const auto again = parseIrcLine(reply);
    if (!again || again->command != "PRIVMSG" || again->params.size() != 2 ||
        reply.find_first_of("\r\n") != std::string::npos) {
      std::abort();
    }
  }
  return 0;
}
