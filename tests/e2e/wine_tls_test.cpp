// The .exe under Wine checks certificates as Windows does: a search service whose certificate no
// trusted authority signed costs the track its cover; once the test's own authority is among
// the machine's trusted roots, the cover comes, and the chat connects. (The Linux side:
// tls_e2e_test.cpp and chat_e2e_test.cpp.)
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/https_search.hpp"
#include "e2e/twitch_stubs.hpp"
#include "support/loopback.hpp"
#include "support/required.hpp"

namespace cuewire::test {
namespace {

// The test's authority among the machine's trusted roots (in the Wine prefix) while it lives.
class TrustedByWindows {
public:
  TrustedByWindows(const std::filesystem::path& caPem, const std::filesystem::path& dir) : der_(dir / "ca.der") {
    run({"openssl", "x509", "-in", caPem.string(), "-outform", "der", "-out", der_.string()}, dir);
    probe("trust");
  }
  TrustedByWindows(const TrustedByWindows&) = delete;
  TrustedByWindows& operator=(const TrustedByWindows&) = delete;
  ~TrustedByWindows() { probe("distrust"); }

private:
  void probe(const std::string& command) {
    Process p({"env", "-u", "DISPLAY", "wine", std::getenv("CUEWIRE_GUI_PROBE"), command, der_.string()},
              der_.parent_path());
    EXPECT_EQ(p.waitExit(60s), 0) << command << ": " << p.output();
  }
  std::filesystem::path der_;
};

// The .exe under test, when the test command named it and the helper that adds the test
// authority to what Windows trusts; nothing otherwise.
const char* windowsExeAndProbe() {
  const char* exe = std::getenv("CUEWIRE_WINDOWS_EXE");
  const char* probe = std::getenv("CUEWIRE_GUI_PROBE");
  return exe != nullptr && *exe != '\0' && probe != nullptr && *probe != '\0' ? exe : nullptr;
}

TEST(WindowsCertificateChecks, TheWindowsBuildTrustsOnlyCertificatesATrustedAuthoritySigned) {
  const char* exe = windowsExeAndProbe();
  CUEWIRE_REQUIRE(exe != nullptr, "CUEWIRE_WINDOWS_EXE and CUEWIRE_GUI_PROBE are not set");
  Certificates certs;
  freshWineServer(); // headless
  struct Case {
    std::string name;
    std::filesystem::path cert;
    std::filesystem::path key;
    bool trustTestAuthority;
    std::string_view post;
  };
  const std::vector<Case> cases = {
      {"self-signed", certs.selfCert, certs.selfKey, false, kWithoutCover},
      {"signed by an authority nobody trusts", certs.signedCert, certs.signedKey, false, kWithoutCover},
      {"signed by the test authority, which Windows trusts", certs.signedCert, certs.signedKey, true, kWithCover},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<TrustedByWindows> trusted;
    if (c.trustTestAuthority) {
      trusted.emplace(certs.ca, certs.dir.path());
    }
    // Wine 8's WinHTTP matches the host only against the certificate's DNS names, never its IP
    // addresses (Windows matches both): the stand-in is asked for as localhost.
    HttpsSearch search(c.cert, c.key, certs.dir.path(), "localhost");
    StubHttpServer overlay([](const RecordedRequest&) { return std::string("HTTP/1.0 200 OK\r\n\r\n"); });
    TempDir dir;
    std::filesystem::copy_file(exe, dir.path() / "cuewire.exe");
    const std::uint16_t port = freePort();
    std::ofstream(dir.path() / "config.json")
        << "{\"apiUrl\": \"" << overlay.baseURL() << "\", \"broadcastPort\": " << port << "}";
    // Wine's own warnings say why its WinHTTP refused: the certificate, not a want of TLS.
    Process app({"env", "-u", "DISPLAY", "wine", (dir.path() / "cuewire.exe").string(), "-d"}, dir.path(),
                {.terminalInput = false, .environment = {"WINEDEBUG=warn+winhttp"}});
    ASSERT_TRUE(app.waitForOutput("Waiting for Traktor to connect...", 120s)) << app.output();
    EXPECT_EQ(publishedAfterUpdate(port, overlay, app), c.post);
    const bool refused = c.post == kWithoutCover;
    EXPECT_EQ(search.answered(), refused ? 0U : 1U) << "no request is sent over a refused handshake";
    const auto logged = [&](std::string_view text) { return app.output().find(text) != std::string::npos; };
    EXPECT_EQ(logged("[COVER] iTunes request error: WinHttpSendRequest failed"), refused) << app.output();
    EXPECT_EQ(logged("cert verify failed: 12045"), refused) << app.output(); // ERROR_WINHTTP_SECURE_INVALID_CA
  }
}

// The .exe in a chat: the test authority among what Windows trusts, a stand-in of Twitch's
// irc-ws with `cert` reached as localhost (Wine's WinHTTP matches only the certificate's DNS
// names, as for the search above), and the .exe in a folder with a config for the channel and a
// pasted token.
struct ExeInAChat {
  ExeInAChat(const char* exe, bool certificateForAnotherName)
      : irc(certificateForAnotherName ? certs.otherCert : certs.signedCert,
            certificateForAnotherName ? certs.otherKey : certs.signedKey, certs.dir.path(), /*websocket=*/true) {
    setEnv("CUEWIRE_TWITCH_WS", "wss://localhost:" + std::to_string(irc.port));
    std::filesystem::copy_file(exe, dir.path() / "cuewire.exe");
    std::ofstream(dir.path() / "config.json")
        << "{\"apiUrl\": \"http://127.0.0.1:9\", \"broadcastPort\": " << port
        << R"(, "twitchChannel": "moonfold", "twitchToken": "pasted-wine-tok"})";
  }
  ~ExeInAChat() { setEnv("CUEWIRE_TWITCH_WS", "ws://127.0.0.1:9"); }
  ExeInAChat(const ExeInAChat&) = delete;
  ExeInAChat& operator=(const ExeInAChat&) = delete;
  std::unique_ptr<Process> start() const {
    return std::make_unique<Process>(
        std::vector<std::string>{"env", "-u", "DISPLAY", "wine", (dir.path() / "cuewire.exe").string()}, dir.path());
  }

  Certificates certs;
  struct FreshWine {
    FreshWine() { freshWineServer(); } // headless
  } wine;
  TrustedByWindows trusted{certs.ca, certs.dir.path()};
  IrcStub irc;
  TwitchId twitch;
  TempDir dir;
  std::uint16_t port = freePort();
};

// The .exe's chat: WinHTTP's WebSocket over the system's TLS to a stand-in of Twitch's irc-ws
// whose certificate the test authority signed, trusted by Windows. Logs in with the pasted
// token, answers !song with the track, joins again after the stand-in dropped it.
TEST(WindowsChat, TheExeAnswersInTheChatOverASecureWebSocket) {
  const char* exe = windowsExeAndProbe();
  CUEWIRE_REQUIRE(exe != nullptr, "CUEWIRE_WINDOWS_EXE and CUEWIRE_GUI_PROBE are not set");
  ExeInAChat chat(exe, false);
  auto& irc = chat.irc;
  const auto app = chat.start();
  ASSERT_TRUE(app->waitForOutput("Waiting for Traktor to connect...", 120s)) << app->output();
  const auto send = [&](const std::string& line) { irc.command("send " + line); };
  ASSERT_TRUE(irc.saw("< PASS oauth:pasted-wine-tok", 60s)) << irc.output() << app->output();
  ASSERT_TRUE(irc.saw("< NICK moonbot")) << irc.output();
  send(":tmi.twitch.tv 001 moonbot :Welcome, GLHF!");
  send(":moonbot!moonbot@moonbot.tmi.twitch.tv JOIN #moonfold");
  EXPECT_TRUE(app->waitForOutput("] [+] Twitch chat: #moonfold as moonbot", 30s)) << app->output();
  send("@id=w1 :fan!fan@fan.tmi.twitch.tv PRIVMSG #moonfold :!song");
  EXPECT_TRUE(irc.saw("< @reply-parent-msg-id=w1 PRIVMSG #moonfold :No track is playing yet.", 10s)) << irc.output();
  const std::string update = roundTrip(chat.port, "GET /admin/metadata?song=Bonobo+-+Kerala HTTP/1.0\r\n"
                                                  "Authorization: Basic c291cmNlOnBsdW1iYXg=\r\n\r\n"); // source:plumbax
  EXPECT_NE(update.find("Metadata update successful"), std::string::npos) << update;
  send("@id=w2 :fan!fan@fan.tmi.twitch.tv PRIVMSG #moonfold :!np");
  EXPECT_TRUE(irc.saw("< @reply-parent-msg-id=w2 PRIVMSG #moonfold :Now playing: Bonobo - Kerala", 10s))
      << irc.output();
  irc.command("drop");
  EXPECT_TRUE(irc.saw("connected 2", 30s)) << irc.output() << app->output();
  EXPECT_EQ(app->output().find("pasted-wine-tok"), std::string::npos) << "no token in the log";
}

// The .exe's chat refuses a certificate of the trusted authority that names another host:
// the stand-in is reached as localhost, its certificate is for other.example.
TEST(WindowsChat, TheExeRefusesACertificateForAnotherName) {
  const char* exe = windowsExeAndProbe();
  CUEWIRE_REQUIRE(exe != nullptr, "CUEWIRE_WINDOWS_EXE and CUEWIRE_GUI_PROBE are not set");
  ExeInAChat chat(exe, true);
  const auto app = chat.start();
  ASSERT_TRUE(app->waitForOutput("[!] Twitch chat: no connection to the chat: ", 120s)) << app->output();
  // Windows says "the certificate was refused" (ERROR_WINHTTP_SECURE_FAILURE); Wine's schannel
  // ends the same refusal as a secure channel error (12157).
  const std::string out = app->output();
  EXPECT_TRUE(out.find("the server's certificate was refused (not one a trusted authority signed for this name)") !=
                  std::string::npos ||
              out.find("WinHttpSendRequest failed: error 12157") != std::string::npos)
      << out;
  EXPECT_TRUE(chat.irc.saw("handshake failed", 10s)) << "the handshake reached the stand-in: " << chat.irc.output();
  EXPECT_EQ(chat.irc.output().find("connected"), std::string::npos) << chat.irc.output();
  EXPECT_EQ(chat.irc.output().find("pasted-wine-tok"), std::string::npos);
}

} // namespace
} // namespace cuewire::test
