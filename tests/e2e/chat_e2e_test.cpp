// The real binary in a stream's chat: a stand-in of Twitch's chat server over TLS with a test
// authority, a stand-in of Twitch's sign-in server, tracks arriving as admin updates.
#include <gtest/gtest.h>

#include <thread>

#include "e2e/https_search.hpp"
#include "e2e/twitch_stubs.hpp"
#include "e2e/running.hpp"
#include "support/event_page.hpp"
#include "support/loopback.hpp"
#include "support/stub_http.hpp"

namespace cuewire::test {
namespace {

// How often `what` stands in `text`.
int occurrences(const std::string& text, std::string_view what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

class ChatE2E : public ::testing::Test {
protected:
  ChatE2E() {
    setEnv("CUEWIRE_TEST_CA_FILE", certs.ca.string());
    setEnv("CUEWIRE_TWITCH_IRC", "localhost:" + std::to_string(irc.port));
    setEnv("CUEWIRE_ITUNES_URL", search.baseURL());
    setEnv("CUEWIRE_DEEZER_URL", search.baseURL());
  }
  ~ChatE2E() override {
    setEnv("CUEWIRE_TEST_CA_FILE", "");
    setEnv("CUEWIRE_TWITCH_IRC", "127.0.0.1:9");
    setEnv("CUEWIRE_ITUNES_URL", "http://127.0.0.1:9");
    setEnv("CUEWIRE_DEEZER_URL", "http://127.0.0.1:9");
  }
  void send(const std::string& line) { irc.command("send " + line); }
  // Logs the client in once it sent its NICK: the welcome, then its JOIN echoed.
  void welcome(int connection) {
    ASSERT_TRUE(irc.saw("connected " + std::to_string(connection), 10s)) << irc.output();
    ASSERT_TRUE(irc.saw("< NICK moonbot")) << irc.output();
    send(":tmi.twitch.tv 001 moonbot :Welcome, GLHF!");
    send(":moonbot!moonbot@moonbot.tmi.twitch.tv JOIN #moonfold");
  }
  void ask(const std::string& id, const std::string& text) {
    send("@id=" + id + " :fan!fan@fan.tmi.twitch.tv PRIVMSG #moonfold :" + text);
  }
  std::string reply(const std::string& id, const std::string& text) {
    return "< @reply-parent-msg-id=" + id + " PRIVMSG #moonfold :" + text;
  }
  void play(std::uint16_t port, const std::string& song) {
    const std::string answer =
        roundTrip(port, "GET /admin/metadata?mode=updinfo&mount=/traktor&song=" + song +
                            " HTTP/1.0\r\nAuthorization: Basic c291cmNlOnBsdW1iYXg=\r\n\r\n"); // source:plumbax
    ASSERT_NE(answer.find("Metadata update successful"), std::string::npos) << answer;
  }
  // Everything the client sent between the stand-in's PING of `mark` and its PONG comes
  // before this returns.
  void drain(const std::string& mark) {
    send("PING :" + mark);
    ASSERT_TRUE(irc.saw("< PONG :" + mark)) << irc.output();
  }

  Certificates certs;
  IrcStub irc{certs.signedCert, certs.signedKey, certs.dir.path()};
  TwitchId twitch;
  StubHttpServer search{[](const RecordedRequest&) { return httpAnswer("200 OK", R"({"resultCount":0,"results":[]})"); }};
};

// A pasted token: !song answered in the asker's thread with what the audience sees (the delay
// holds), once per cooldown; every shown track announced once it stayed, a skipped one never;
// a dropped line joined again; the token never in the log.
TEST_F(ChatE2E, AnswersAnnouncesAndComesBackAfterALoss) {
  Running app({}, R"("announceDelay": 2, "twitchChannel": "#Moonfold", "twitchToken": "pasted-tok-123",
                     "twitchAnnounce": true)");
  ASSERT_NO_FATAL_FAILURE(welcome(1));
  EXPECT_TRUE(irc.saw("< PASS oauth:pasted-tok-123")) << irc.output();
  ASSERT_TRUE(app.proc->waitForOutput("] [+] Twitch chat: #moonfold as moonbot\n", 10s)) << app.proc->output();
  EXPECT_NE(app.proc->output().find("    Twitch:     #moonfold, answers !song !np !track, announces every track\n"),
            std::string::npos)
      << app.proc->output();

  ask("m1", "!song");
  EXPECT_TRUE(irc.saw(reply("m1", "No track is playing yet."))) << irc.output();
  ASSERT_NO_FATAL_FAILURE(play(app.port, "Bonobo+-+Kerala"));
  ask("m2", "!NP"); // within the delay: the audience does not see it yet
  EXPECT_TRUE(irc.saw(reply("m2", "No track is playing yet."))) << irc.output();
  std::this_thread::sleep_for(2500ms);
  ask("m3", "!track");
  EXPECT_TRUE(irc.saw(reply("m3", "Now playing: Bonobo - Kerala"))) << irc.output();
  ask("m4", "!track"); // the same command within ten seconds
  ASSERT_NO_FATAL_FAILURE(drain("after-m4"));
  EXPECT_EQ(irc.output().find("reply-parent-msg-id=m4"), std::string::npos) << irc.output();

  // Kerala stays: announced once. Skipped is replaced at once: never. Third stays.
  EXPECT_TRUE(irc.saw("< PRIVMSG #moonfold :Now playing: Bonobo - Kerala", 15s)) << irc.output();
  ASSERT_NO_FATAL_FAILURE(play(app.port, "Skipped+-+Track"));
  std::this_thread::sleep_for(3s);
  ASSERT_NO_FATAL_FAILURE(play(app.port, "Third+-+Track"));
  EXPECT_TRUE(irc.saw("< PRIVMSG #moonfold :Now playing: Third - Track", 20s)) << irc.output();
  EXPECT_EQ(irc.output().find("Skipped"), std::string::npos) << irc.output();

  irc.command("drop");
  ASSERT_NO_FATAL_FAILURE(welcome(2));
  ASSERT_TRUE(app.proc->waitForOutput("trying again in the background\n", 5s)) << app.proc->output();
  const auto joins = [&] { return occurrences(app.proc->output(), "] [+] Twitch chat: #moonfold as moonbot"); };
  for (int i = 0; i < 100 && joins() < 2; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(joins(), 2) << app.proc->output();
  ask("m5", "!np");
  EXPECT_TRUE(irc.saw(reply("m5", "Now playing: Third - Track"))) << irc.output();
  EXPECT_EQ(app.proc->output().find("pasted-tok-123"), std::string::npos) << "no token in the log";
}

// With a delay, what OBS puts into the picture (the page's events, /nowplaying.json, the
// now-playing file) follows the update at once, since the platform delays it with the sound;
// the chat, which viewers read outside the picture, follows when they hear the track: a !song
// asked in between names what they hear, the announcement comes after the delay.
TEST_F(ChatE2E, ThePictureFollowsAtOnceTheChatWhenViewersHearTheTrack) {
  Running app({}, R"("announceDelay": 3, "twitchChannel": "#Moonfold", "twitchToken": "pasted-tok-123",
                     "twitchAnnounce": true, "nowPlayingFile": "np.txt")");
  ASSERT_NO_FATAL_FAILURE(welcome(1));
  ASSERT_TRUE(app.proc->waitForOutput("] [+] Twitch chat: #moonfold as moonbot\n", 10s)) << app.proc->output();
  Page page(app.port);
  ASSERT_FALSE(page.connected(10s).empty());
  const auto nowPlaying = [&] { return roundTrip(app.port, "GET /nowplaying.json HTTP/1.0\r\n\r\n"); };

  const auto changed = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(play(app.port, "Bonobo+-+Kerala"));
  const auto since = [&] { return std::chrono::steady_clock::now() - changed; };
  EXPECT_NE(page.nextEvent(1500ms).find(R"("title":"Kerala")"), std::string::npos) << "the page at once";
  EXPECT_NE(nowPlaying().find(R"("title":"Kerala")"), std::string::npos);
  bool written = false;
  while (!written && since() < 1500ms) {
    written = slurp(app.installed.dir() / "np.txt") == "Bonobo - Kerala";
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(written) << "the now-playing file at once";
  EXPECT_LT(since(), 3s) << "all of the picture before the chat's delay ended";

  std::this_thread::sleep_for(1s - std::min<std::chrono::nanoseconds>(since(), 1s));
  ask("m1", "!song"); // a second after the change: the viewers still hear what played before
  EXPECT_TRUE(irc.saw(reply("m1", "No track is playing yet."))) << irc.output();
  EXPECT_LT(since(), 3s) << "answered at once, with the track as heard";
  EXPECT_TRUE(irc.saw("< PRIVMSG #moonfold :Now playing: Bonobo - Kerala", 15s)) << irc.output();
  EXPECT_GE(since(), 3s) << "announced when the viewers hear it";
  ask("m2", "!song");
  EXPECT_TRUE(irc.saw(reply("m2", "Now playing: Bonobo - Kerala"))) << irc.output();
}

// The sign-in's token pair from twitch-token.json: one Twitch calls invalid (401) at the start is
// renewed before the chat logs in, and a login the chat refuses renews it once more; each new
// pair is on disk, owner-only, before it is used.
TEST_F(ChatE2E, AnInvalidTokenAndARefusedLoginRenewTheTokenPairKeptOnDisk) {
  twitch.invalid("acc-1");
  twitch.refreshGives(R"({"access_token":"acc-2","refresh_token":"ref-2","expires_in":14000,"token_type":"bearer"})");
  twitch.refreshGives(R"({"access_token":"acc-3","refresh_token":"ref-3","expires_in":14000,"token_type":"bearer"})");
  Installed installed;
  const std::uint16_t port = freePort();
  writeFile(installed.dir() / "config.json",
            configFor(port, R"("twitchChannel": "moonfold", "twitchClientId": "client-1")"));
  const auto tokenFile = installed.dir() / "twitch-token.json";
  writeFile(tokenFile, R"({"accessToken":"acc-1","refreshToken":"ref-1","expiresAt":4102444800,"login":"moonbot"})");
  auto proc = installed.start({"-d"}); // debug logging: every request dumped, and still no secret
  ASSERT_TRUE(irc.saw("< PASS oauth:acc-2", 10s)) << irc.output() << proc->output();
  EXPECT_EQ(irc.output().find("acc-1"), std::string::npos) << "the invalid token is never sent";
  send(":tmi.twitch.tv NOTICE * :Login authentication failed");
  ASSERT_NO_FATAL_FAILURE(welcome(2));
  EXPECT_TRUE(irc.saw("< PASS oauth:acc-3")) << irc.output();
  ASSERT_TRUE(proc->waitForOutput("] [+] Twitch chat: #moonfold as moonbot\n", 10s)) << proc->output();
  const std::string kept = slurp(tokenFile);
  EXPECT_NE(kept.find("\"refreshToken\": \"ref-3\""), std::string::npos) << kept;
  EXPECT_EQ(std::filesystem::status(tokenFile).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::vector<std::string> refreshes;
  for (const RecordedRequest& r : twitch.server.requests()) {
    if (r.target() == "/oauth2/token") {
      refreshes.push_back(r.body);
    }
  }
  EXPECT_EQ(refreshes, (std::vector<std::string>{"grant_type=refresh_token&refresh_token=ref-1&client_id=client-1",
                                                 "grant_type=refresh_token&refresh_token=ref-2&client_id=client-1"}));
  for (const std::string secret : {"acc-1", "acc-2", "acc-3", "ref-1", "ref-2", "ref-3"}) {
    EXPECT_EQ(proc->output().find(secret), std::string::npos) << secret << " in the log";
  }
}

// Twitch's sign-in server hanging never holds up what the audience sees: the track reaches
// /nowplaying.json and the settings page's state answers at once.
TEST_F(ChatE2E, AHangingTwitchHoldsUpNothingElse) {
  twitch.server.setDelay(8s);
  Running app({}, R"("twitchChannel": "moonfold", "twitchToken": "pasted-tok-123", "nowPlayingFile": "np.txt")");
  ASSERT_TRUE(twitch.server.waitForRequests(1, 10s)); // the validation hangs from here on
  const auto start = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(play(app.port, "Bonobo+-+Kerala"));
  const std::string np = roundTrip(app.port, "GET /nowplaying.json HTTP/1.0\r\n\r\n");
  EXPECT_NE(np.find("\"title\":\"Kerala\""), std::string::npos) << np;
  const std::string state =
      roundTrip(app.port, "GET /settings/state HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(app.port) + "\r\n" +
                              ownerCookie(app.installed.dir()) + "\r\n");
  EXPECT_NE(state.find("\"phase\":\"connecting\""), std::string::npos) << state;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  for (int i = 0; i < 100 && slurp(app.installed.dir() / "np.txt").empty(); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(slurp(app.installed.dir() / "np.txt"), "Bonobo - Kerala");
}

// Thirty different commands at once: the first twenty are answered at once (Twitch's limit for
// an account that is no moderator is 20 lines in 30 s); the rest wait or are dropped.
TEST_F(ChatE2E, NoMoreThanTwentyAnswersInThirtySeconds) {
  std::string commands;
  for (int i = 0; i < 30; ++i) {
    commands += (i == 0 ? "\"!c" : ", \"!c") + std::to_string(i) + "\"";
  }
  Running app({}, R"("twitchChannel": "moonfold", "twitchToken": "pasted-tok-123", "twitchCommands": [)" + commands + "]");
  ASSERT_NO_FATAL_FAILURE(welcome(1));
  ASSERT_TRUE(app.proc->waitForOutput("] [+] Twitch chat: #moonfold as moonbot\n", 10s)) << app.proc->output();
  for (int i = 0; i < 30; ++i) {
    ask("r" + std::to_string(i), "!c" + std::to_string(i));
  }
  EXPECT_TRUE(irc.saw(reply("r19", "No track is playing yet."))) << irc.output();
  std::this_thread::sleep_for(2s);
  ASSERT_NO_FATAL_FAILURE(drain("after-rate"));
  const std::string out = irc.output();
  EXPECT_EQ(occurrences(out, "< @reply-parent-msg-id="), 20) << out;
}

// A chat server that drops the link right after the join while three viewers ask: the
// cooldowns and the rate window are the account's, so over all connections each command is
// answered at most once in ten seconds; the backoff grows, so the connections are few; the
// losses are one warning. A server that says RECONNECT after each join is the same.
TEST_F(ChatE2E, AFlappingChatServerGetsFewConnectionsAndFewAnswers) {
  Running app({}, R"("twitchChannel": "moonfold", "twitchToken": "pasted-tok-123")");
  const auto start = std::chrono::steady_clock::now();
  int n = 0;
  while (std::chrono::steady_clock::now() - start < 15s) {
    if (!irc.saw("connected " + std::to_string(n + 1), 100ms)) {
      continue;
    }
    ++n;
    ASSERT_NO_FATAL_FAILURE(welcome(n));
    const std::string id = std::to_string(n);
    ask("s" + id, "!song");
    ask("n" + id, "!np");
    ask("t" + id, "!track");
    if (n % 2 == 1) {
      drain("before-drop-" + id);
      irc.command("drop");
    } else {
      send(":tmi.twitch.tv RECONNECT");
    }
  }
  const std::string out = irc.output();
  // 1 s, 2, 4, 8 (each drawn between half and all): at most six connections in 15 s.
  EXPECT_LE(n, 6) << out;
  EXPECT_GE(n, 3) << out;
  // Each of the three commands at most once in 10 s: twice each in 15 s.
  EXPECT_LE(occurrences(out, "< @reply-parent-msg-id="), 6) << out;
  const std::string log = app.proc->output();
  EXPECT_LE(occurrences(log, "] [!] Twitch chat:"), 2) << "one per cause (a loss, the RECONNECTs): " << log;
}

} // namespace
} // namespace cuewire::test
