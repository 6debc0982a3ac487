/*
 * Plays the chat server by hand against a running TwitchChat and reads what the client sends and
 * logs. start() builds the client with short waits. A test then waits for a connection, takes it
 * through login and join with welcome(), and sends lines or breaks the link. The client works in
 * the background, so each step waits for a connection, a received line or a log entry before the
 * next. Token and track come from fixture members that both sides use under mu.
 */
#include <gtest/gtest.h>

#include "chat/twitch_chat.hpp"
#include "support/log_capture.hpp"
#include "support/memory_lines.hpp"

#include <mutex>
#include <thread>

namespace cuewire::chat {
namespace {

using namespace std::chrono_literals;

// A client on a chat server in memory, with waits in milliseconds and a token source that
// hands out "tok1", then "tok2" when asked to refresh.
class TwitchChatTest : public ::testing::Test {
protected:
  std::unique_ptr<TwitchChat> start(std::function<void(TwitchChatOptions&)> adjust = {}) {
    TwitchChatOptions o;
    o.channel = "moonfold";
    o.connect = server.connector();
    o.login = [this](bool refresh) -> std::expected<ChatLogin, std::string> {
      std::lock_guard lock(mu);
      // The count stays up, so after one refresh a plain login also hands out "tok2", as a renewed
      // token would.
      refreshes += refresh ? 1 : 0;
      if (!loginProblem.empty()) {
        return std::unexpected(loginProblem);
      }
      return ChatLogin{"tok" + std::to_string(1 + refreshes), "MoonBot"};
    };
    o.nowPlaying = [this]() -> std::optional<ChatTrack> {
      std::lock_guard lock(mu);
      return playing;
    };
    o.poll = 5ms;
    // A draw of 0 picks the shortest wait each time. The backoff tests below use 1.0, which gives
    // the longest.
    o.jitter = [] { return 0.0; };
    o.backoffFirst = 40ms;
    o.backoffLongest = 200ms;
    // Runs after the defaults are set, so a test can replace any of them.
    if (adjust) {
      adjust(o);
    }
    return std::make_unique<TwitchChat>(std::move(o));
  }
  void play(ChatTrack t) {
    std::lock_guard lock(mu);
    playing = std::move(t);
  }

  // The client is a local of each test, so it is gone before these members, which its callbacks
  // and its connection use.
  test::LogCapture log;
  test::MemoryChatServer server;
  std::mutex mu;
  int refreshes = 0;
  std::string loginProblem;
  std::optional<ChatTrack> playing;
};

TEST_F(TwitchChatTest, LogsInJoinsAndAnswersACommandInItsThreadOncePerCooldown) {
  auto chat = start();
  ASSERT_TRUE(server.waitForConnections(1));
  // Tags are asked for before the login, because the message id that a threaded reply needs comes
  // as a tag.
  EXPECT_EQ(server.received(), "CAP REQ :twitch.tv/tags twitch.tv/commands");
  EXPECT_EQ(server.received(), "PASS oauth:tok1");
  EXPECT_EQ(server.received(), "NICK moonbot");
  // The client joins only after this welcome: until 001 comes the login may still be refused.
  server.send(":tmi.twitch.tv 001 moonbot :Welcome, GLHF!");
  EXPECT_EQ(server.received(), "JOIN #moonfold");
  server.send(":moonbot!moonbot@moonbot.tmi.twitch.tv JOIN #moonfold");
  ASSERT_TRUE(log.waitFor("[+] Twitch chat: #moonfold as moonbot", 2s)) << log.all();
  EXPECT_EQ(chat->status().phase, TwitchChatStatus::Phase::connected);
  EXPECT_EQ(chat->status().login, "moonbot");

  server.send("PING :tmi.twitch.tv");
  EXPECT_EQ(server.received(), "PONG :tmi.twitch.tv");

  // Before the first track: an answer that says so.
  server.send("@id=aaa-1 :fan!fan@fan.tmi.twitch.tv PRIVMSG #moonfold :!song");
  // This answer starts the cooldown of !song as well, which is why aaa-2 below gets none, although
  // a track is playing by then.
  EXPECT_EQ(server.received(), "@reply-parent-msg-id=aaa-1 PRIVMSG #moonfold :No track is playing yet.");

  play({"Bonobo", "Kerala", "Migration", "", "2017", "", ""});
  server.send("@id=aaa-2 :fan!fan@fan.tmi.twitch.tv PRIVMSG #moonfold :!SONG what is this");
  server.send("@id=aaa-3 :fan!fan@fan.tmi.twitch.tv PRIVMSG #moonfold :!np");
  // !song again within 10 s is not answered; !np is another command.
  EXPECT_EQ(server.received(), "@reply-parent-msg-id=aaa-3 PRIVMSG #moonfold :Now playing: Bonobo - Kerala");
  server.send("@id=aaa-4 :fan!fan@fan.tmi.twitch.tv PRIVMSG #moonfold :nice track");
  // Lines are handled in order, so once the PONG is here, the remark before it has been dealt
  // with, and an empty pending() means that nothing was sent for it.
  server.send("PING :tmi.twitch.tv");
  EXPECT_EQ(server.received(), "PONG :tmi.twitch.tv");
  EXPECT_TRUE(server.pending().empty());
}

TEST_F(TwitchChatTest, TheFormatAndAnnouncementsWaitForTheJoin) {
  auto chat = start([](TwitchChatOptions& o) { o.format = "{artist} - {title} ({year})"; });
  // Announced before the join, possibly before there is a connection at all: the line has to be
  // kept and sent after welcome().
  chat->announce({"Bonobo", "Kerala", "", "", "", "", ""});
  ASSERT_TRUE(server.waitForConnections(1));
  server.welcome("moonbot", "moonfold");
  // The year is empty, so its brackets are gone. There is no reply tag in front, as an
  // announcement answers nobody.
  EXPECT_EQ(server.received(), "PRIVMSG #moonfold :Bonobo - Kerala");
  chat->say(std::string(kTestLine));
  EXPECT_EQ(server.received(), "PRIVMSG #moonfold :Cuewire is connected to this chat.");
}

TEST_F(TwitchChatTest, ALostConnectionIsWarnedOncePerCauseAndJoinedAgain) {
  auto chat = start();
  ASSERT_TRUE(server.waitForConnections(1));
  server.welcome("moonbot", "moonfold");
  ASSERT_TRUE(log.waitFor("[+] Twitch chat: #moonfold as moonbot", 2s));
  server.drop();
  ASSERT_TRUE(server.waitForConnections(2, 3s)) << log.all();
  // The same cause again, before a login in between: no second warning.
  server.drop();
  ASSERT_TRUE(server.waitForConnections(3, 3s)) << log.all();
  EXPECT_EQ(log.count("[!] Twitch chat: the connection to the chat was lost: Connection reset by peer"), 1) << log.all();
  server.welcome("moonbot", "moonfold");
  // waitFor() would be content with the line of the first join, so the count is polled instead,
  // for about 2 s.
  for (int i = 0; i < 200 && log.count("[+] Twitch chat: #moonfold as moonbot") < 2; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(log.count("[+] Twitch chat: #moonfold as moonbot"), 2) << log.all();

  // A server that cannot be reached: one warning, attempts going on behind it.
  server.refuse("Connection refused");
  server.drop("Connection reset by peer");
  ASSERT_TRUE(log.waitFor("no connection to the chat: Connection refused", 2s));
  // Waits are at most 200 ms here, so several attempts fail in this time and would each add a
  // warning if they were not held back.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(log.count("no connection to the chat"), 1) << log.all();
  EXPECT_EQ(chat->status().phase, TwitchChatStatus::Phase::waiting);
  EXPECT_EQ(chat->status().problem, "no connection to the chat: Connection refused");
}

TEST_F(TwitchChatTest, ARefusedLoginIsTriedOnceMoreWithARefreshedToken) {
  auto chat = start();
  ASSERT_TRUE(server.waitForConnections(1));
  // Takes the first connection's CAP, PASS and NICK off the record, so that welcome() below reads
  // the lines of the second.
  for (int i = 0; i < 3; ++i) {
    server.received();
  }
  server.send(":tmi.twitch.tv NOTICE * :Login authentication failed");
  ASSERT_TRUE(server.waitForConnections(2, 1s)); // at once, not after a pause
  // welcome() hands back the PASS line it read, which shows that the second attempt used the
  // refreshed token and not the refused one.
  EXPECT_EQ(server.welcome("moonbot", "moonfold"), "PASS oauth:tok2");
  ASSERT_TRUE(log.waitFor("[+] Twitch chat: #moonfold as moonbot", 2s));
  EXPECT_EQ(log.count("[!] Twitch chat: Twitch refused the login (Login authentication failed)"), 1) << log.all();
}

TEST_F(TwitchChatTest, RECONNECTIsANewConnectionWithoutAWarning) {
  auto chat = start();
  ASSERT_TRUE(server.waitForConnections(1));
  server.welcome("moonbot", "moonfold");
  ASSERT_TRUE(log.waitFor("as moonbot", 2s));
  server.send(":tmi.twitch.tv RECONNECT");
  ASSERT_TRUE(server.waitForConnections(2, 2s));
  server.welcome("moonbot", "moonfold");
  for (int i = 0; i < 200 && log.count("as moonbot") < 2; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(log.count("as moonbot"), 2);
  // One RECONNECT after a join is normal upkeep on the server's side, so not even one warning is
  // allowed.
  EXPECT_EQ(log.count("[!]"), 0) << log.all();
}

TEST_F(TwitchChatTest, AHostileLineIsOneDebugLineAndTheChatGoesOn) {
  // The [D] line counted below is a debug line, so debug output is switched on for this test.
  test::DebugScope debug(true);
  auto chat = start();
  ASSERT_TRUE(server.waitForConnections(1));
  server.welcome("moonbot", "moonfold");
  server.send("@" + std::string(9000, ';') + " PRIVMSG #moonfold :!song");
  // A control character sticks to the command and a stray CR follows; this must get no answer and
  // no warning.
  server.send("@id=x :fan!fan@fan.tmi.twitch.tv PRIVMSG #moonfold :!song\x01\r");
  server.send("PING :tmi.twitch.tv");
  // The PONG shows that the client is past both lines and still on the same connection.
  EXPECT_EQ(server.received(), "PONG :tmi.twitch.tv");
  EXPECT_EQ(log.count("[D] Twitch chat: a line that is no IRC (longer than 8704 bytes) was passed over"), 1) << log.all();
  EXPECT_EQ(log.count("[!]"), 0);
  EXPECT_TRUE(server.pending().empty());
}

TEST_F(TwitchChatTest, AQuietServerIsAskedAndLeftWhenItDoesNotAnswer) {
  auto chat = start([](TwitchChatOptions& o) {
    // 100 ms of silence bring the client's PING, and another 100 without an answer end the
    // connection. The warning names the sum, 200ms.
    o.quietBeforePing = 100ms;
    o.pingAnswer = 100ms;
  });
  ASSERT_TRUE(server.waitForConnections(1));
  server.welcome("moonbot", "moonfold");
  EXPECT_EQ(server.received(1s), "PING :tmi.twitch.tv");
  // This answer keeps the link, so the client is quiet again and asks a second time. That PING is
  // left unanswered, and only then does it connect anew.
  server.send("PONG :tmi.twitch.tv");
  EXPECT_EQ(server.received(1s), "PING :tmi.twitch.tv");
  ASSERT_TRUE(server.waitForConnections(2, 2s));
  EXPECT_TRUE(log.waitFor("[!] Twitch chat: the chat's server did not answer for 200ms", 1s)) << log.all();
}

// The rate window and each command's cooldown are the account's: a server that drops the
// link after the join starts neither over.
TEST_F(TwitchChatTest, TheLimitsOutliveAConnection) {
  auto chat = start([](TwitchChatOptions& o) {
    o.pacing.perWindow = 3;
    // Far longer than the test runs, so no place becomes free and what is held back stays back.
    o.pacing.window = 20s;
    o.commands = {"!a", "!b", "!c", "!d"};
  });
  const auto ask = [this](const std::string& c) {
    server.send("@id=" + c + " :fan!fan@fan.tmi.twitch.tv PRIVMSG #moonfold :!" + c);
  };
  const auto thread = [](const std::optional<std::string>& line) {
    // "@reply-parent-msg-id=" is 21 characters long, so this cuts out the message id up to the
    // first space, here the letter of the command. A missing line becomes "(none)", which also
    // avoids reading an empty optional.
    return line ? line->substr(21, line->find(' ') - 21) : std::string("(none)");
  };
  ASSERT_TRUE(server.waitForConnections(1));
  server.welcome("moonbot", "moonfold");
  ASSERT_TRUE(log.waitFor("as moonbot", 2s));
  ask("a");
  ask("b");
  EXPECT_EQ(thread(server.received()), "a");
  EXPECT_EQ(thread(server.received()), "b");
  server.drop();
  ASSERT_TRUE(server.waitForConnections(2, 3s));
  server.welcome("moonbot", "moonfold");
  for (int i = 0; i < 200 && log.count("as moonbot") < 2; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ask("a"); // answered on the last connection less than 10 s ago
  ask("c"); // the window's third
  ask("d"); // the window is full: it waits
  // Getting "c" first shows that "a" was passed over, since lines come in order. Places one and
  // two went to the last connection, so "c" takes the third and "d" finds none.
  EXPECT_EQ(thread(server.received()), "c");
  EXPECT_FALSE(server.received(300ms)) << "twenty in thirty seconds over all connections";
}

// The backoff starts over only after a connection stayed up a while: a server that drops each
// link right after the join is one outage, with one warning, and waits longer each time.
TEST_F(TwitchChatTest, TheBackoffStartsOverOnlyAfterAConnectionStayedUp) {
  auto chat = start([](TwitchChatOptions& o) {
    o.jitter = [] { return 1.0; }; // each wait its whole ceiling: 100 ms, 200, 400, 800
    o.backoffFirst = 100ms;
    o.backoffLongest = 20s;
    o.stableAfter = 400ms;
  });
  for (std::size_t n = 1; n <= 4; ++n) {
    ASSERT_TRUE(server.waitForConnections(n, 5s)) << n;
    server.welcome("moonbot", "moonfold");
    // The link is dropped only after the join is logged, because a loss after a successful join is
    // the case that could wrongly start the backoff over.
    for (int i = 0; i < 200 && log.count("as moonbot") < static_cast<int>(n); ++i) {
      std::this_thread::sleep_for(5ms);
    }
    server.drop();
  }
  // Four quick losses: the next wait is 800 ms.
  EXPECT_FALSE(server.waitForConnections(5, 500ms)) << "the backoff started over after a join";
  EXPECT_EQ(log.count("[!] Twitch chat: the connection to the chat was lost"), 1) << log.all();
  ASSERT_TRUE(server.waitForConnections(5, 5s));
  server.welcome("moonbot", "moonfold");
  std::this_thread::sleep_for(600ms); // stays up past stableAfter
  server.drop();
  // 300 ms lies above the first wait of 100 ms and far below the 1600 that would come next in the
  // old row.
  EXPECT_TRUE(server.waitForConnections(6, 300ms)) << "after a good connection the first wait again";
  EXPECT_EQ(log.count("[!] Twitch chat: the connection to the chat was lost"), 2) << "a new outage: " << log.all();
}

// A server that says RECONNECT right after every join gets few connections and one warning.
TEST_F(TwitchChatTest, ARECONNECTAfterEachJoinWaitsItsBackoff) {
  auto chat = start([](TwitchChatOptions& o) {
    o.jitter = [] { return 1.0; };
    o.backoffFirst = 100ms;
    o.backoffLongest = 20s;
  });
  for (std::size_t n = 1; n <= 4; ++n) {
    ASSERT_TRUE(server.waitForConnections(n, 5s)) << n;
    server.welcome("moonbot", "moonfold");
    server.send(":tmi.twitch.tv RECONNECT");
  }
  // Doubling from 100 ms, the fourth wait is 800 ms, so no fifth connection may come within 500.
  EXPECT_FALSE(server.waitForConnections(5, 500ms));
  EXPECT_EQ(log.count("[!] Twitch chat: the chat's server asks for a new connection right after each join"), 1)
      << log.all();
}

// Lines the connection had to drop (a server that floods the chat) are said once.
TEST_F(TwitchChatTest, DroppedLinesAreSaidOnce) {
  auto chat = start();
  ASSERT_TRUE(server.waitForConnections(1));
  server.welcome("moonbot", "moonfold");
  ASSERT_TRUE(log.waitFor("as moonbot", 2s));
  server.dropLines(40);
  ASSERT_TRUE(log.waitFor("[!] Twitch chat: the chat's server sent more lines than could be read; the oldest were dropped",
                          2s))
      << log.all();
  // The second batch has the same cause. The PING behind it gives the client time to get past it
  // before the warnings are counted.
  server.dropLines(40);
  server.send("PING :tmi.twitch.tv");
  EXPECT_EQ(server.received(), "PONG :tmi.twitch.tv");
  EXPECT_EQ(log.count("the oldest were dropped"), 1) << log.all();
}

TEST_F(TwitchChatTest, AnswersBeyondTheRateWaitAndTheOldestAreDropped) {
  auto chat = start([](TwitchChatOptions& o) {
    o.pacing.perWindow = 2;
    o.pacing.window = 400ms;
    o.pacing.maxWaiting = 2;
    // Five different commands, so no cooldown gets in the way and only the rate decides what is
    // sent.
    o.commands = {"!a", "!b", "!c", "!d", "!e"};
  });
  ASSERT_TRUE(server.waitForConnections(1));
  server.welcome("moonbot", "moonfold");
  ASSERT_TRUE(log.waitFor("as moonbot", 2s));
  // "a" and "b" use up the window, "c" and "d" fill the two waiting places, and "e" pushes out
  // "c".
  for (const std::string c : {"a", "b", "c", "d", "e"}) {
    server.send("@id=" + c + " :fan!fan@fan.tmi.twitch.tv PRIVMSG #moonfold :!" + c);
  }
  const auto thread = [](const std::optional<std::string>& line) {
    return line ? line->substr(21, line->find(' ') - 21) : std::string("(none)");
  };
  EXPECT_EQ(thread(server.received()), "a");
  EXPECT_EQ(thread(server.received()), "b");
  // Half the window's 400 ms: long enough to notice a line sent too early, and over before the
  // first place is free.
  EXPECT_FALSE(server.received(200ms)); // the window is full
  // Of the three waiting, the oldest (c) was dropped; the others come when the window has room.
  EXPECT_EQ(thread(server.received(1s)), "d");
  EXPECT_EQ(thread(server.received(1s)), "e");
  EXPECT_FALSE(server.received(300ms));
}

} // namespace
} // namespace cuewire::chat
