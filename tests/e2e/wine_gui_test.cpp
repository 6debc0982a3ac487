// The real .exe's window under Wine, in a virtual desktop on Xvfb, worked through a small
// Win32 helper of ours (gui_probe.exe). Runs when the test command names both programs and a
// display: CUEWIRE_WINDOWS_EXE, CUEWIRE_GUI_PROBE and DISPLAY.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "e2e/process.hpp"
#include "e2e/settings_owner.hpp"
#include "support/event_page.hpp"
#include "support/loopback.hpp"
#include "support/media.hpp"
#include "support/publish_fixture.hpp"
#include "support/required.hpp"

namespace cuewire::test {
namespace {

using namespace std::chrono_literals;

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

class WineGui : public ::testing::Test {
protected:
  void SetUp() override {
    CUEWIRE_REQUIRE(env("CUEWIRE_WINDOWS_EXE") && env("CUEWIRE_GUI_PROBE") && env("DISPLAY"),
                    "needs CUEWIRE_WINDOWS_EXE, CUEWIRE_GUI_PROBE and DISPLAY");
    freshWineServer(); // a desktop on this display, whatever ran before
    std::filesystem::copy_file(env("CUEWIRE_WINDOWS_EXE"), dir.path() / "cuewire.exe");
    std::filesystem::copy_file(env("CUEWIRE_GUI_PROBE"), dir.path() / "gui_probe.exe");
  }

  // `more`: further members of config.json, each with its comma before it.
  void start(bool minimized, const std::string& apiUrl = "", const std::string& more = "") {
    std::ofstream(dir.path() / "config.json") << "{\"apiUrl\": \"" << (apiUrl.empty() ? overlay.baseURL() : apiUrl)
                                              << "\", \"broadcastPort\": " << port << ", \"autoStartMinimized\": "
                                              << (minimized ? "true" : "false") << more << "}";
    app = std::make_unique<Process>(std::vector<std::string>{"wine", (dir.path() / "cuewire.exe").string()}, dir.path());
    ASSERT_EQ(probe({"wait", "60"}), "Cuewire v0.5.3  \u2014  Moonfold\n") << app->output();
  }

  // Runs the helper and returns what it printed.
  std::string probe(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"wine", (dir.path() / "gui_probe.exe").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    TempDir scratch;
    Process p(argv, scratch.path());
    const auto status = p.waitExit(90s);
    EXPECT_EQ(status, 0) << args[0] << ": " << p.output();
    return p.output();
  }

  // The control texts in creation order.
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    std::istringstream lines(probe({"texts"}));
    for (std::string line; std::getline(lines, line);) {
      out.push_back(line.substr(line.find('|', line.find('|') + 1) + 1));
    }
    return out;
  }

  std::vector<unsigned long> styles() {
    std::vector<unsigned long> out;
    std::istringstream lines(probe({"styles"}));
    for (std::string line; std::getline(lines, line);) {
      out.push_back(std::stoul(line, nullptr, 16));
    }
    return out;
  }

  // Polls the helper until it prints `want`.
  bool waitForProbe(const std::vector<std::string>& args, const std::string& want) {
    for (int i = 0; i < 30; ++i) {
      if (probe(args) == want) {
        return true;
      }
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  // Waits until the control at `index` shows `want`.
  bool waitForText(std::size_t index, const std::string& want) {
    for (int i = 0; i < 30; ++i) {
      const auto t = texts();
      if (t.size() > index && t[index] == want) {
        return true;
      }
      std::this_thread::sleep_for(300ms);
    }
    return false;
  }

  TempDir dir;
  std::uint16_t port = freePort();
  StubHttpServer overlay{[](const RecordedRequest&) { return std::string("HTTP/1.0 200 OK\r\n\r\n"); }};
  // A test that stopped half-way must not leave its program behind: Wine starts it under the
  // virtual desktop, so killing the launcher would not end it, and the next test's start
  // would hand over to it.
  void TearDown() override {
    if (app && !app->waitExit(0ms)) {
      probe({"close"});
      if (!app->waitExit(15s)) {
        Process kill({"wine", "taskkill", "/F", "/IM", "cuewire.exe"}, dir.path());
        kill.waitExit(30s);
      }
    }
    if (touchedAutostart) { // no entry left behind to tick the next test's box
      wine({"reg", "delete", kRunKey, "/v", "MoonfoldCuewire", "/f"}, false);
      wine({"reg", "delete", kStartupApprovedKey, "/v", "MoonfoldCuewire", "/f"}, false);
    }
    if (scaled) { // back to 100 % for the tests after this one
      wine({"reg", "delete", "HKCU\\Control Panel\\Desktop", "/v", "LogPixels", "/f"}, false);
      freshWineServer();
    }
  }

  // Runs a Wine program and returns what it printed.
  std::string wine(std::vector<std::string> args, bool mustSucceed = true) {
    args.insert(args.begin(), "wine");
    Process p(args, dir.path());
    const auto status = p.waitExit(60s);
    if (mustSucceed) {
      EXPECT_EQ(status, 0) << args[1] << ": " << p.output();
    }
    return p.output();
  }
  static constexpr const char* kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  static constexpr const char* kStartupApprovedKey =
      "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
  bool touchedAutostart = false;

  // The display's scale as Wine takes it (96: 100 %), for the programs started after this.
  void setLogPixels(int dpi) {
    scaled = true;
    wine({"reg", "add", "HKCU\\Control Panel\\Desktop", "/v", "LogPixels", "/t", "REG_DWORD", "/d",
          std::to_string(dpi), "/f"});
    freshWineServer();
  }
  bool scaled = false;

  std::unique_ptr<Process> app;
};

// Control order: 2 Traktor, 4 API, 8 artist, 10 title, 12 cover, 14 sent at, 18 URL, 19 test button,
// 23 "Einstellungen…", 25 the line under the settings.
TEST_F(WineGui, WindowShowsTheLiveStateAndItsButtonsWork) {
  start(false);
  EXPECT_EQ(probe({"visible"}), "1\n");
  auto t = texts();
  ASSERT_EQ(t.size(), 26U);
  EXPECT_EQ(t[0], "VERBINDUNG");
  EXPECT_EQ(t[23], "Einstellungen\u2026");
  EXPECT_EQ(t[25], "") << "config.json was read: nothing to say under the settings";
  EXPECT_EQ(t[2], "Warte auf Traktor...");
  EXPECT_TRUE(t[4] == "Pruefe Verbindung..." || t[4] == "Erreichbar") << t[4];
  EXPECT_EQ(std::vector<std::string>(t.begin() + 8, t.begin() + 15),
            (std::vector<std::string>{"-", "Titel:", "-", "Cover:", "-", "Zuletzt gesendet:", "-"}));
  EXPECT_EQ(t[18], overlay.baseURL());
  // The values show outside text as typed, a long one on its line ending in "...":
  // SS_NOPREFIX (0x80) and SS_ENDELLIPSIS (0x4000) on each, not on the fixed labels.
  const auto style = styles();
  ASSERT_EQ(style.size(), 26U);
  for (const unsigned value : {2U, 4U, 8U, 10U, 12U, 14U, 25U}) {
    EXPECT_EQ(style[value] & 0x4080UL, 0x4080UL) << value;
  }
  for (const unsigned label : {1U, 3U, 7U, 9U, 11U, 13U}) {
    EXPECT_EQ(style[label] & 0x4080UL, 0UL) << label;
  }

  // A source connects and an admin update names the track.
  net::TcpConn source = connectLoopback(port);
  ASSERT_TRUE(source.writeAll("SOURCE /traktor ICE/1.0\r\nAuthorization: Basic c291cmNlOnBsdW1iYXg=\r\n"
                              "Content-Type: audio/mpeg\r\n\r\n"));
  EXPECT_EQ(roundTrip(port,
                      "GET /admin/metadata?song=Kiasmos+%26+Friends+-+Blurred HTTP/1.0\r\n"
                      "Authorization: Basic c291cmNlOnBsdW1iYXg=\r\n\r\n",
                      30s)
                .substr(0, 15),
            "HTTP/1.0 200 OK");
  EXPECT_TRUE(waitForText(2, "Verbunden"));
  EXPECT_TRUE(waitForText(8, "Kiasmos & Friends"));
  for (int i = 0; i < 30 && texts()[14] == "-"; ++i) { // the post is done; the next refresh shows it
    std::this_thread::sleep_for(300ms);
  }
  t = texts();
  EXPECT_EQ(t[10], "Blurred");
  EXPECT_EQ(t[12], "Nicht gefunden");
  const std::string sentAfterTrack = t[14];
  EXPECT_EQ(sentAfterTrack.size(), 8U) << sentAfterTrack;

  // "Test senden": the overlay gets the test track and the send time moves on.
  std::this_thread::sleep_for(1100ms);
  probe({"click", "101"});
  bool moved = false;
  for (int i = 0; i < 30 && !moved; ++i) {
    moved = texts()[14] != sentAfterTrack;
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_TRUE(moved);
  const auto requests = overlay.requests();
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const RecordedRequest& r) {
    return r.body == R"({"artist":"Moonfold","title":"Test Signal"})";
  }));
  EXPECT_TRUE(waitForText(19, "Test senden"));
  EXPECT_TRUE(waitForProbe({"enabled", "101"}, "1\n")) << "the button works again after the send";

  // The autostart box writes the Run value with the quoted path, and removes it again.
  probe({"click", "104"});
  EXPECT_EQ(probe({"checked", "104"}), "1\n");
  {
    TempDir scratch;
    Process query({"wine", "reg", "query", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v",
                   "MoonfoldCuewire"},
                  scratch.path());
    ASSERT_EQ(query.waitExit(60s), 0) << query.output();
    EXPECT_NE(query.output().find("REG_SZ"), std::string::npos) << query.output();
    EXPECT_NE(query.output().find("cuewire.exe\""), std::string::npos) << query.output();
  }
  probe({"click", "104"});
  {
    TempDir scratch;
    Process query({"wine", "reg", "query", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v",
                   "MoonfoldCuewire"},
                  scratch.path());
    EXPECT_NE(query.waitExit(60s), 0) << "the value is gone: " << query.output();
  }

  // Enter in the URL field saves it, as "Speichern" does.
  probe({"settext", "105", "http://127.0.0.1:9/"});
  probe({"enter", "105"});
  bool saved = false;
  for (int i = 0; i < 30 && !saved; ++i) {
    saved = fileBytes(dir.path() / "config.json").find("\"apiUrl\": \"http://127.0.0.1:9/\"") != std::string::npos;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(saved) << "Enter in the URL field saved it";

  probe({"close"});
  EXPECT_EQ(app->waitExit(30s), 0) << app->output();
}

TEST_F(WineGui, ASecondStartBringsTheHiddenWindowForwardAndEnds) {
  start(true);
  ASSERT_EQ(probe({"visible"}), "0\n");
  Process second({"wine", (dir.path() / "cuewire.exe").string()}, dir.path());
  EXPECT_EQ(second.waitExit(60s), 0) << second.output();
  EXPECT_NE(second.output().find("Cuewire is already running"), std::string::npos) << second.output();
  EXPECT_TRUE(waitForProbe({"visible"}, "1\n"));
  EXPECT_EQ(app->output().find("Cannot listen"), std::string::npos);
  probe({"close"});
  EXPECT_EQ(app->waitExit(30s), 0) << app->output();
}

// Turned off in Windows' own startup list, the entry shows unticked; ticking it turns it on
// there too, as Task Manager would.
TEST_F(WineGui, TheAutostartBoxAgreesWithWindowsOwnSwitch) {
  touchedAutostart = true;
  wine({"reg", "add", kRunKey, "/v", "MoonfoldCuewire", "/d", "\"C:\\cuewire.exe\"", "/f"});
  wine({"reg", "add", kStartupApprovedKey, "/v", "MoonfoldCuewire", "/t", "REG_BINARY", "/d",
        "03000000106e2b6ac56bdb01", "/f"});
  start(false);
  EXPECT_EQ(probe({"checked", "104"}), "0\n") << "Windows holds the entry off";
  probe({"click", "104"});
  EXPECT_EQ(probe({"checked", "104"}), "1\n");
  const std::string approved = wine({"reg", "query", kStartupApprovedKey, "/v", "MoonfoldCuewire"});
  EXPECT_NE(approved.find("020000000000000000000000"), std::string::npos) << approved;
  EXPECT_NE(wine({"reg", "query", kRunKey, "/v", "MoonfoldCuewire"}).find("cuewire.exe\""), std::string::npos);
  probe({"close"});
  EXPECT_EQ(app->waitExit(30s), 0) << app->output();
}

// The manifest makes the program DPI aware, so Windows does not blur it; at 150 % it lays
// itself out at its window's DPI: the window and every control half as large again.
TEST_F(WineGui, AtOneHundredFiftyPercentEverythingGrowsByHalf) {
  setLogPixels(144);
  start(false);
  EXPECT_EQ(probe({"dpi"}), "144\n");
  EXPECT_EQ(probe({"rect", "0"}), "711 690\n");
  EXPECT_EQ(probe({"rect", "105"}), "30 393 651 36\n"); // the URL field: 20 262 434 24 at 100 %
  EXPECT_EQ(probe({"rect", "101"}), "30 453 147 42\n"); // "Test senden": 20 302 98 28
  EXPECT_EQ(probe({"rect", "104"}), "30 522 651 36\n"); // the check box: 20 348 434 24
  probe({"close"});
  EXPECT_EQ(app->waitExit(30s), 0) << app->output();
}

// "Einstellungen…" and the tray's "Einstellungen" open the settings page the shell's way: Wine's
// shell hands a URL to the browser its registry names, here a stand-in that writes it down.
TEST_F(WineGui, TheSettingsButtonAndTrayItemOpenThePageInTheBrowser) {
  const auto opened = dir.path() / "opened.txt";
  const auto browser = dir.path() / "browser.sh";
  std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << opened.string() << "'\n";
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  wine({"reg", "add", "HKCU\\Software\\Wine\\WineBrowser", "/v", "Browsers", "/d", browser.string(), "/f"});
  start(false);
  const auto read = [&] { return fileBytes(opened); };
  probe({"click", "107"});
  // The link carries the key the program keeps beside its config.
  for (int i = 0; i < 100 && read().empty(); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/settings?key=" + keptSettingsKey(dir.path()) + "\n";
  EXPECT_EQ(keptSettingsKey(dir.path()).size(), kSettingsKeyDigits);
  for (int i = 0; i < 100 && read() != url; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(read(), url) << app->output();
  probe({"traymenu", "3"}); // Oeffnen, Test senden, Einstellungen
  for (int i = 0; i < 100 && read() != url + url; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(read(), url + url) << app->output();
  wine({"reg", "delete", "HKCU\\Software\\Wine\\WineBrowser", "/v", "Browsers", "/f"}, false);
  probe({"close"});
  EXPECT_EQ(app->waitExit(30s), 0) << app->output();
}

TEST_F(WineGui, StartsHiddenAndTheTrayBringsItBack) {
  start(true);
  EXPECT_EQ(probe({"visible"}), "0\n");
  probe({"traydblclick"});
  bool shown = false;
  for (int i = 0; i < 30 && !shown; ++i) {
    shown = probe({"visible"}) == "1\n";
  }
  EXPECT_TRUE(shown);
  // Minimised to the taskbar, the tray's double click restores it.
  probe({"minimize"});
  EXPECT_TRUE(waitForProbe({"iconic"}, "1\n"));
  probe({"traydblclick"});
  EXPECT_TRUE(waitForProbe({"iconic"}, "0\n"));
  EXPECT_EQ(probe({"visible"}), "1\n");
  probe({"click", "106"}); // "Beenden"
  EXPECT_EQ(app->waitExit(30s), 0) << app->output();
}

// "Beenden", the window's and the tray's, ends the process at once whatever is in flight: a test
// post to an overlay server that does not answer, a chat whose server never answers its
// handshake, a source streaming, an overlay page reading its events.
TEST_F(WineGui, BeendenEndsTheProcessAtOnceWhateverIsInFlight) {
  // Takes connections into its backlog and never answers one.
  auto silent = net::Listener::open("127.0.0.1", 0);
  ASSERT_TRUE(silent);
  const std::string nowhere = "127.0.0.1:" + std::to_string(silent->port());
  setEnv("CUEWIRE_TWITCH_WS", "ws://" + nowhere);
  for (const bool tray : {false, true}) {
    SCOPED_TRACE(tray ? "the tray's Beenden" : "the window's Beenden");
    start(false, "http://" + nowhere, R"(, "twitchChannel": "moonfold", "twitchToken": "pasted-wine-tok")");
    net::TcpConn source = connectLoopback(port);
    ASSERT_TRUE(source.writeAll("SOURCE /traktor ICE/1.0\r\nAuthorization: Basic c291cmNlOnBsdW1iYXg=\r\n"
                                "Content-Type: audio/mpeg\r\n\r\n"));
    ASSERT_TRUE(waitForText(2, "Verbunden"));
    Page page(port);
    ASSERT_FALSE(page.connected(30s).empty());
    probe({"click", "101"}); // "Test senden": its post waits for an answer that never comes
    ASSERT_TRUE(waitForText(19, "Sende..."));
    const std::string took = tray ? probe({"quit", "tray", "4"}) : probe({"quit", "button", "106"});
    ASSERT_NE(took, "timeout\n") << app->output();
    EXPECT_LT(std::stoi(took), 1000) << "ms from the click to the process's end";
    std::cout << (tray ? "tray" : "button") << ": the process ended " << took.substr(0, took.size() - 1)
              << " ms after Beenden\n";
    EXPECT_EQ(app->waitExit(30s), 0) << app->output();
  }
  setEnv("CUEWIRE_TWITCH_WS", "ws://127.0.0.1:9");
}

// The README's Windows quick start, from the download alone: the zip unpacked into a folder of
// its own, the program started as a double click starts it, and the addresses its guide names
// answering. The guide's port is the default one, so the test needs 8000 free.
TEST_F(WineGui, TheQuickStartFromTheZipAloneAnswersAtTheAddressesItsGuideNames) {
  CUEWIRE_REQUIRE(env("CUEWIRE_WINDOWS_ZIP"), "needs CUEWIRE_WINDOWS_ZIP (scripts/windows-release.sh)");
  const std::filesystem::path folder = dir.path() / "Documents" / "Cuewire";
  std::filesystem::create_directories(folder);
  Process unzip({"python3", "-c", "import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])",
                 env("CUEWIRE_WINDOWS_ZIP"), folder.string()},
                dir.path());
  ASSERT_EQ(unzip.waitExit(60s), 0) << unzip.output();
  const std::string guide = fileBytes(folder / "LIESMICH.txt");
  // Both languages name the built-in page, its size, the settings page, SmartScreen, the
  // firewall, and what "Nicht erreichbar" is about.
  const auto count = [&guide](std::string_view text) {
    std::size_t n = 0;
    for (auto at = guide.find(text); at != std::string::npos; at = guide.find(text, at + 1)) {
      ++n;
    }
    return n;
  };
  for (const std::string_view text : {"http://127.0.0.1:8000/overlay", "http://127.0.0.1:8000/settings", "800",
                                      "240", "SmartScreen", "Overlay API: Nicht erreichbar"}) {
    EXPECT_GE(count(text), 2U) << text << " in both languages:\n" << guide;
  }
  EXPECT_EQ(count("\r\n"), count("\n")) << "Notepad's line ends throughout";

  // Another test's Cuewire may still be leaving the port.
  for (int i = 0; i < 50; ++i) {
    try {
      roundTrip(8000, "GET /status HTTP/1.0\r\n\r\n", 1s);
      std::this_thread::sleep_for(200ms);
    } catch (const std::exception&) {
      break; // refused: free
    }
  }
  // A double click: no switch, the working folder the program's own.
  app = std::make_unique<Process>(std::vector<std::string>{"wine", (folder / "cuewire.exe").string()}, folder);
  ASSERT_EQ(probe({"wait", "60"}), "Cuewire v0.5.3  \u2014  Moonfold\n") << app->output();
  std::string overlayPage;
  for (int i = 0; i < 100 && overlayPage.empty(); ++i) {
    try {
      overlayPage = roundTrip(8000, "GET /overlay HTTP/1.0\r\nHost: 127.0.0.1:8000\r\n\r\n", 5s);
    } catch (const std::exception&) {
      std::this_thread::sleep_for(200ms);
    }
  }
  EXPECT_EQ(overlayPage.substr(0, 17), "HTTP/1.0 200 OK\r\n") << overlayPage.substr(0, 200);
  EXPECT_NE(overlayPage.find("text/html"), std::string::npos);
  const std::string settingsPage =
      roundTrip(8000, "GET /settings HTTP/1.0\r\nHost: 127.0.0.1:8000\r\n" + ownerCookie(folder) + "\r\n", 10s);
  EXPECT_EQ(settingsPage.substr(0, 17), "HTTP/1.0 200 OK\r\n") << settingsPage.substr(0, 200);
  // config.json beside the program, with the password the guide sends the DJ to.
  const std::string configText = fileBytes(folder / "config.json");
  EXPECT_NE(configText.find("\"broadcastPass\": \"plumbax\""), std::string::npos) << configText;
  // No overlay server of one's own: the window says so, and the built-in page shows the track.
  EXPECT_TRUE(waitForText(4, "Nicht erreichbar"));
  EXPECT_EQ(roundTrip(8000,
                      "GET /admin/metadata?song=Bonobo+-+Kerala HTTP/1.0\r\n"
                      "Authorization: Basic c291cmNlOnBsdW1iYXg=\r\n\r\n",
                      30s)
                .substr(0, 15),
            "HTTP/1.0 200 OK");
  std::string playing;
  for (int i = 0; i < 50 && playing.find("Kerala") == std::string::npos; ++i) {
    playing = roundTrip(8000, "GET /nowplaying.json HTTP/1.0\r\n\r\n", 5s);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(playing.find("\"artist\":\"Bonobo\",\"title\":\"Kerala\""), std::string::npos) << playing;
}

} // namespace
} // namespace cuewire::test
