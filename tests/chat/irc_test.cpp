/*
 * Checks the Twitch chat side from single lines up to a session: reading an IRC line into tags,
 * nick, command and parameters, building the lines that are sent, and finding a chat command in a
 * message. IrcSession is tested without a connection: take() gets one received line and returns an
 * event, the lines to send back and any notice or problem. It keeps state between calls, so the
 * order of the lines in the session tests matters. Text from titles and viewers is treated as
 * hostile throughout: it must not add a line, a tag or a command.
 */
#include <gtest/gtest.h>

#include "chat/irc.hpp"
#include "chat/track_line.hpp"

#include <string>
#include <vector>

namespace cuewire::chat {
namespace {

TEST(IrcLine, AChatMessageWithTagsIsReadIntoItsParts) {
  // In a tag value "\s" stands for a blank, "\:" for a semicolon and a doubled backslash for one,
  // so msg comes out as a;b\c followed by CR and LF. The escaped form is what lets a value hold
  // characters that would end the tag or the line.
  const auto m = parseIrcLine("@badge-info=;display-name=DJ\\sFan;id=885196de-cb67-427a-baa8-82f9b0fcd05f;"
                              "msg=a\\:b\\\\c\\r\\n;flag :djfan!djfan@djfan.tmi.twitch.tv PRIVMSG #moonfold :!song please\r\n");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->command, "PRIVMSG");
  EXPECT_EQ(m->nick, "djfan");
  ASSERT_EQ(m->params.size(), 2U);
  EXPECT_EQ(m->params[0], "#moonfold");
  EXPECT_EQ(m->params[1], "!song please");
  EXPECT_EQ(m->tag("display-name"), "DJ Fan");
  EXPECT_EQ(m->tag("id"), "885196de-cb67-427a-baa8-82f9b0fcd05f");
  EXPECT_EQ(m->tag("msg"), "a;b\\c\r\n");
  // An empty tag, a tag without "=" and an absent tag all read as empty, so tag() cannot tell them
  // apart.
  EXPECT_EQ(m->tag("badge-info"), "");
  EXPECT_EQ(m->tag("flag"), "");
  EXPECT_EQ(m->tag("absent"), "");

  const auto ping = parseIrcLine("PING :tmi.twitch.tv");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->command, "PING");
  EXPECT_EQ(ping->nick, "");
  EXPECT_EQ(ping->param(0), "tmi.twitch.tv");

  const auto welcome = parseIrcLine(":tmi.twitch.tv 001 moonbot :Welcome, GLHF!");
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->command, "001");
  // The prefix has no "!" and names a server, so there is no nick.
  EXPECT_EQ(welcome->nick, "");
  EXPECT_EQ(welcome->params, (std::vector<std::string>{"moonbot", "Welcome, GLHF!"}));
}

TEST(IrcLine, TagValuesEscapeBothWays) {
  for (const std::string& v : std::vector<std::string>{"", "plain", "a b;c\\d\r\ne", "\\s literally", ";;  \\\\"}) {
    EXPECT_EQ(unescapeTagValue(escapeTagValue(v)), v);
    // A raw blank or semicolon would end the value early, and a line break would end the whole
    // line.
    EXPECT_EQ(escapeTagValue(v).find_first_of(" ;\r\n"), std::string::npos) << v;
  }
  // A backslash at the very end is dropped; before a character with no special meaning, only the
  // backslash goes.
  EXPECT_EQ(unescapeTagValue("end\\"), "end");
  EXPECT_EQ(unescapeTagValue("\\q"), "q");
}

TEST(IrcLine, WhatIsNoLineIsNamedNeverTaken) {
  struct Case {
    std::string line;
    std::string problem;
  };
  std::string manyTags = "@";
  // One tag more than the 64 allowed.
  for (int i = 0; i < 65; ++i) {
    manyTags.append("k").append(std::to_string(i)).append("=v;");
  }
  // The messages are compared exactly. A command has to be upper-case letters or a full numeric:
  // "001" is read above, while "12" is refused. Control characters are written out as \x01 in the
  // message, so a bad line cannot disturb the log. The NUL case needs its length of 15, or the
  // string would end at the NUL.
  const std::vector<Case> cases{
      {"", "no command"},
      {"@a=b", "no command"},
      {":prefix.only", "no command"},
      {"@=v :n!n@n PRIVMSG #c :x", "a tag without a name"},
      {manyTags + " PING :x", "more than 64 tags"},
      {"privmsg #c :lower case", "no command: \"privmsg\""},
      {"PRIV\x01MSG #c :x", "no command: \"PRIV\\x01MSG\""},
      {"12 #c", "no command: \"12\""},
      {"PRIVMSG #c :a\rb", "a NUL or line break inside"},
      {std::string("PRIVMSG #c :a\0b", 15), "a NUL or line break inside"},
      {"PRIVMSG " + std::string(8800, 'x'), "longer than 8704 bytes"},
      {"X 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16", "too many parameters"},
  };
  for (const Case& c : cases) {
    const auto m = parseIrcLine(c.line);
    ASSERT_FALSE(m) << c.line;
    EXPECT_EQ(m.error(), c.problem) << c.line.substr(0, 80);
  }
}

TEST(IrcLine, ChannelNamesAndTheLinesSent) {
  EXPECT_EQ(channelName("#MoonFold"), "moonfold");
  EXPECT_EQ(channelName("  dj_mix_01 "), "dj_mix_01");
  // Refused rather than repaired: the name goes into the JOIN line, where a line break would start
  // a second command. 26 letters are too many.
  for (const std::string& bad : std::vector<std::string>{"", "#", "moon fold", "moon\r\nJOIN #other", "a-b", std::string(26, 'a'), "müller"}) {
    EXPECT_EQ(channelName(bad), std::nullopt) << bad;
  }

  EXPECT_EQ(privmsgLine("moonfold", "Now playing: A - B", "885196de-cb67-427a-baa8-82f9b0fcd05f"),
            "@reply-parent-msg-id=885196de-cb67-427a-baa8-82f9b0fcd05f PRIVMSG #moonfold :Now playing: A - B");
  // An ID that could carry other tags or a line is left out; the answer still goes out.
  EXPECT_EQ(privmsgLine("moonfold", "x", "a;client-nonce=1"), "PRIVMSG #moonfold :x");
  EXPECT_EQ(privmsgLine("moonfold", "x", "a b"), "PRIVMSG #moonfold :x");
  // A title can never end the line or start another command.
  EXPECT_EQ(privmsgLine("moonfold", "A\r\nPRIVMSG #other :spam"), "PRIVMSG #moonfold :A  PRIVMSG #other :spam");
}

// A title or artist that begins with "/" or "." never becomes a chat command of the DJ's
// account: an invisible character stands in front; a line that begins otherwise is as it was.
TEST(IrcLine, ATitleNeverSpeaksForTheDJ) {
  const std::string guard(kCommandGuard);
  // The finished line decides, not the title alone: "/A" as the artist needs the guard when the
  // format starts with it, and "/ban" after "Now playing: " does not. The year is left unset
  // below, so "({year})" vanishes together with its brackets.
  const struct {
    std::string format, title, said;
  } cases[] = {
      {"{title}", "/ban someviewer", guard + "/ban someviewer"},
      {"{title}", ".ban someviewer", guard + ".ban someviewer"},
      {"{title}", "/me dances", guard + "/me dances"},
      {"{title}", ".me dances", guard + ".me dances"},
      {"{title}", "/// Intro", guard + "/// Intro"},
      {"{title}", "...Baby One More Time", guard + "...Baby One More Time"},
      {"{title}", "  /timeout someviewer 600", guard + "/timeout someviewer 600"}, // blanks go first
      {"{title}", "\t\n.announce hi", guard + ".announce hi"},
      {"{artist} - {title}", "x", guard + "/A - x"}, // the artist's "/A"
      {"{title} ({year})", "/Intro", guard + "/Intro"},
      {"Now playing: {title}", "/ban someviewer", "Now playing: /ban someviewer"},
      {"{title}", "Kerala", "Kerala"},
  };
  for (const auto& c : cases) {
    ChatTrack track;
    track.artist = "/A";
    track.title = c.title;
    const std::string text = trackLine(c.format, track);
    EXPECT_EQ(privmsgLine("moonfold", text), "PRIVMSG #moonfold :" + c.said) << c.title;
  }
  // The guard counts against the 500 characters; nothing is cut in half.
  const std::string longTitle = "/" + std::string(600, 'x');
  const std::string said = privmsgLine("moonfold", longTitle).substr(std::string("PRIVMSG #moonfold :").size());
  // The guard is one character and the slash another, which leaves 498 of the 500 for the rest.
  EXPECT_EQ(said, guard + "/" + std::string(498, 'x'));
}

TEST(IrcLine, ChatTextIsOneLineOfAtMostFiveHundredCharacters) {
  EXPECT_EQ(chatText("  Bonobo\t- Kerala\n"), "Bonobo - Kerala");
  const std::string longText(600, 'x');
  EXPECT_EQ(chatText(longText), std::string(500, 'x'));
  std::string umlauts;
  for (int i = 0; i < 600; ++i) {
    // Two bytes for each character, so a cut at 500 bytes would keep only 250 of them.
    umlauts += "\xc3\xa4"; // ä
  }
  const std::string cut = chatText(umlauts);
  EXPECT_EQ(cut.size(), 1000U); // 500 characters, none cut in half
  // 0xff cannot occur in UTF-8; it is replaced by U+FFFD, which takes three bytes.
  EXPECT_EQ(chatText("bad \xff byte"), "bad \xef\xbf\xbd byte");
}

TEST(IrcSession, LogsInJoinsAndAnswersTheServer) {
  IrcSession s("tok123", "moonbot", "moonfold");
  // The tags are requested before the login; without them a message would carry no id to reply to.
  EXPECT_EQ(s.greeting(),
            (std::vector<std::string>{"CAP REQ :twitch.tv/tags twitch.tv/commands", "PASS oauth:tok123", "NICK moonbot"}));

  auto step = s.take(":tmi.twitch.tv CAP * ACK :twitch.tv/tags twitch.tv/commands");
  EXPECT_EQ(step.event, IrcSession::Event::none);
  EXPECT_TRUE(step.send.empty());

  // The 001 reply is what confirms the login, so JOIN is sent only now.
  step = s.take(":tmi.twitch.tv 001 moonbot :Welcome, GLHF!");
  EXPECT_EQ(step.event, IrcSession::Event::loggedIn);
  EXPECT_EQ(step.send, std::vector<std::string>{"JOIN #moonfold"});
  EXPECT_FALSE(s.joined());

  // Other people's JOIN lines arrive for the same channel; only the bot's own nick means that the
  // bot is in.
  EXPECT_EQ(s.take(":someone!someone@someone.tmi.twitch.tv JOIN #moonfold").event, IrcSession::Event::none);
  step = s.take(":moonbot!moonbot@moonbot.tmi.twitch.tv JOIN #moonfold");
  EXPECT_EQ(step.event, IrcSession::Event::joined);
  EXPECT_TRUE(s.joined());

  // The PONG has to return the server's own text, or Twitch drops the connection.
  step = s.take("PING :tmi.twitch.tv");
  EXPECT_EQ(step.send, std::vector<std::string>{"PONG :tmi.twitch.tv"});

  step = s.take("@id=abc-1;display-name=Fan :fan!fan@fan.tmi.twitch.tv PRIVMSG #moonfold :!SONG");
  ASSERT_EQ(step.event, IrcSession::Event::message);
  EXPECT_EQ(step.message.tag("id"), "abc-1");
  // The text is passed on as typed; matching it in any letter case is left to commandOf.
  EXPECT_EQ(step.message.params.back(), "!SONG");
  // Another channel's message is none of ours.
  EXPECT_EQ(s.take(":fan!fan@fan.tmi.twitch.tv PRIVMSG #other :!song").event, IrcSession::Event::none);

  EXPECT_EQ(s.take(":tmi.twitch.tv RECONNECT").event, IrcSession::Event::reconnectAsked);
}

TEST(IrcSession, ARefusedLoginAndAHostileLineAreSaidOnce) {
  IrcSession s("expired", "moonbot", "moonfold");
  // The target "*" marks a notice to the connection itself. The same command sent to "#moonfold"
  // further down yields no event.
  auto step = s.take(":tmi.twitch.tv NOTICE * :Login authentication failed");
  EXPECT_EQ(step.event, IrcSession::Event::loginFailed);
  EXPECT_EQ(step.notice, "Login authentication failed");
  step = s.take(":tmi.twitch.tv NOTICE * :Improperly formatted auth");
  EXPECT_EQ(step.event, IrcSession::Event::loginFailed);
  // A channel's notice (slow mode, a ban elsewhere) is no failed login.
  EXPECT_EQ(s.take("@msg-id=slow_on :tmi.twitch.tv NOTICE #moonfold :This room is now in slow mode.").event,
            IrcSession::Event::none);

  // A line that cannot be read is reported in problem and otherwise ignored, so one oversized
  // message does not end the session.
  step = s.take("@" + std::string(9000, 'a') + " PRIVMSG #moonfold :!song");
  EXPECT_EQ(step.event, IrcSession::Event::none);
  EXPECT_TRUE(step.send.empty());
  EXPECT_EQ(step.problem, "longer than 8704 bytes");
}

TEST(ChatCommand, TheFirstWordInAnyLetterCaseAndNothingElse) {
  const std::vector<std::string> commands{"!song", "!np", "!track"};
  struct Case {
    std::string text;
    std::optional<std::string> command;
  };
  // The first word must match as a whole and start the text, so "!songs" and " !song" are no
  // command. A control character anywhere also rules the text out, which covers the \x01 frame of
  // a "/me" message. That literal is split in two because the A and C of ACTION would be read as
  // further hex digits.
  const std::vector<Case> cases{
      {"!song", "!song"},
      {"!SONG", "!song"},
      {"!Np what is this", "!np"},
      {"!track", "!track"},
      {"what is !song", std::nullopt},
      {"!songs", std::nullopt},
      {"", std::nullopt},
      {" !song", std::nullopt},
      {"!song\x01", std::nullopt},
      {"\x01" "ACTION !song\x01", std::nullopt},
      {"!so\x7fng", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(commandOf(c.text, commands), c.command) << c.text;
  }
  // The result is the command as configured, neither as typed nor in lower case, so a caller can
  // compare it with its own list.
  EXPECT_EQ(commandOf("!SONG", {"!Song"}), "!Song");
}

} // namespace
} // namespace cuewire::chat
