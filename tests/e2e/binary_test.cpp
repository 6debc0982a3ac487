// The real cuewire binary in a temporary folder, config.json beside it, driven over loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <random>
#include <sstream>
#include <unistd.h>

#include "core/settings_key.hpp"
#include "e2e/process.hpp"
#include "e2e/running.hpp"
#include "support/loopback.hpp"

namespace cuewire::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDefaultFile = "{\n"
                                          "  \"apiUrl\": \"http://overlay.local:3000\",\n"
                                          "  \"broadcastPort\": 8000,\n"
                                          "  \"broadcastMount\": \"/traktor\",\n"
                                          "  \"broadcastPass\": \"plumbax\",\n"
                                          "  \"debug\": false,\n"
                                          "  \"autoStartMinimized\": false\n"
                                          "}";

TEST(Binary, FirstRunWritesTheDefaultConfigBesideTheExecutable) {
  Installed installed;
  TempDir elsewhere;
  // Started from another working directory: the file still lands beside the executable.
  auto proc = std::make_unique<Process>(std::vector<std::string>{(installed.dir() / "cuewire").string()},
                                        elsewhere.path());
  ASSERT_TRUE(proc->waitForOutput("Overlay API:  http://overlay.local:3000", 10s)) << proc->output();
  EXPECT_EQ(slurp(installed.dir() / "config.json"), kDefaultFile);
  EXPECT_FALSE(std::filesystem::exists(elsewhere.path() / "config.json"));
  // Port 8000 may be taken on this machine; either way the guide or the failure names it.
  EXPECT_TRUE(proc->waitForOutput("8000", 10s));
}

// The output without the guide's lines for other machines: which addresses this machine has
// changes while tests run beside it (the LAN tests add interfaces). Lan.* checks those lines.
std::string withoutLanLines(const std::string& out) {
  std::string kept;
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t end = std::min(out.find('\n', at), out.size() - 1);
    const std::string_view line(out.data() + at, end + 1 - at);
    if (line.find("on another machine)") == std::string_view::npos) {
      kept += line;
    }
    at = end + 1;
  }
  return kept;
}

TEST(Binary, BannerAndSetupGuide) {
  Running app({}, R"("broadcastMount": "live", "broadcastPass": "abc")");
  std::string out = withoutLanLines(app.proc->output());
  std::string sep;
  for (int i = 0; i < 58; ++i) {
    sep += "\u2500";
  }
  const std::string banner = "\n" + sep + "\n  Moonfold  \u2014  Cuewire  v0.5.3\n" + sep +
                             "\n  Overlay API:  http://127.0.0.1:9\n" + sep + "\n\n";
  EXPECT_EQ(out.substr(0, banner.size()), banner);
  // Nothing listens on the discard port: the startup probe says so, then a blank line.
  EXPECT_NE(out.find("]     Checking overlay API connection...\n"), std::string::npos) << out;
  EXPECT_NE(out.find("] [!] Overlay API NOT reachable \u2014 will retry every 30s\n"), std::string::npos);
  EXPECT_NE(out.find("]     Check that http://127.0.0.1:9 is online.\n\n"), std::string::npos);
  const std::string guide = "  Traktor Preferences > Broadcasting:\n"
                            "    Address:    127.0.0.1\n"
                            "    Port:       " + std::to_string(app.port) + "\n"
                            "    Mount:      /live\n"
                            "    Password:   ***\n"
                            "    Format:     Ogg Vorbis  (MP3 if available)\n\n"
                            "  OBS browser source (the built-in overlay):\n"
                            "    http://127.0.0.1:" + std::to_string(app.port) + "/overlay\n\n"
                            "  Settings (in a browser on this machine):\n"
                            "    http://127.0.0.1:" + std::to_string(app.port) + "/settings\n"
                            "    opened with its key by the link that cuewire --settings-link prints\n"
                            "    from another machine through a tunnel: ssh -L " + std::to_string(app.port) + ":127.0.0.1:" +
                            std::to_string(app.port) + " THIS-MACHINE\n\n";
  EXPECT_NE(out.find("] [+] Broadcast listener active on  0.0.0.0:" + std::to_string(app.port) + "\n\n" + guide),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("]     Waiting for Traktor to connect...\n\n"), std::string::npos);
}

TEST(Binary, DebugSwitchAddsTheModeLineAndDumps) {
  Running app({"-V"});
  EXPECT_NE(app.proc->output().find("  Overlay API:  http://127.0.0.1:9\n  Mode:         DEBUG (full request/response "
                                    "logging)\n"),
            std::string::npos);
  roundTrip(app.port, "GET /nothing HTTP/1.1\r\nAuthorization: Basic c2VjcmV0\r\nX-Cuewire-Token: 7e57c0de\r\n\r\n");
  EXPECT_TRUE(app.proc->waitForOutput("  Authorization: ***\n", 5s)) << app.proc->output();
  EXPECT_TRUE(app.proc->waitForOutput("  X-Cuewire-Token: ***\n", 5s)) << app.proc->output();
  EXPECT_EQ(app.proc->output().find("c2VjcmV0"), std::string::npos);
  EXPECT_EQ(app.proc->output().find("7e57c0de"), std::string::npos) << "the settings page's token stays out of the log";
  // The settings page's state, asked for every second, is not dumped; the requests around it are.
  roundTrip(app.port, "GET /settings/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(app.port) + "\r\n\r\n");
  roundTrip(app.port, "GET /after-the-state HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(app.proc->waitForOutput("  GET /after-the-state HTTP/1.1\n", 5s)) << app.proc->output();
  EXPECT_EQ(app.proc->output().find("/settings/state"), std::string::npos) << app.proc->output();
}

TEST(Binary, PortInUseAtATerminalWaitsForEnterThenExitsWithStatusOne) {
  auto blocker = net::Listener::open("0.0.0.0", 0);
  ASSERT_TRUE(blocker);
  Installed installed;
  writeFile(installed.dir() / "config.json", configFor(blocker->port()));
  auto proc = installed.start({}, {.terminalInput = true, .environment = {}});
  ASSERT_TRUE(proc->waitForOutput("Press Enter to exit...\n", 10s)) << proc->output();
  const std::string out = proc->output();
  const std::string port = std::to_string(blocker->port());
  const auto warn = out.find("] [!] Cannot listen on port " + port + ": ");
  ASSERT_NE(warn, std::string::npos) << out;
  EXPECT_NE(out.find("] [!] Is another process using this port?\n\nPress Enter to exit...\n", warn), std::string::npos)
      << out;
  EXPECT_FALSE(proc->waitExit(300ms)) << "waits for the user";
  proc->type("\n");
  EXPECT_EQ(proc->waitExit(5s), 1);
}

// A service manager restarts on the exit status: without a terminal nobody could answer.
TEST(Binary, PortInUseWithoutATerminalExitsAtOnce) {
  auto blocker = net::Listener::open("0.0.0.0", 0);
  ASSERT_TRUE(blocker);
  Installed installed;
  writeFile(installed.dir() / "config.json", configFor(blocker->port()));
  auto proc = installed.start(); // input is an open pipe that nobody writes to
  ASSERT_EQ(proc->waitExit(5s), 1) << proc->output();
  const std::string out = proc->output();
  EXPECT_NE(out.find("] [!] Cannot listen on port " + std::to_string(blocker->port()) + ": "), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("] [!] Is another process using this port?\n")) << out;
  EXPECT_EQ(out.find("Press Enter"), std::string::npos);
}

TEST(Binary, UnusablePortIsReportedLikeABusyOne) {
  Installed installed;
  writeFile(installed.dir() / "config.json", R"({"broadcastPort": 70000})");
  auto proc = installed.start();
  ASSERT_EQ(proc->waitExit(5s), 1) << proc->output();
  EXPECT_NE(proc->output().find("Cannot listen on port 70000: "), std::string::npos);
  EXPECT_NE(proc->output().find("Is another process using this port?"), std::string::npos);
}

// Where the configuration comes from: a switch, the environment, or beside the executable.
TEST(Binary, ConfigSwitchAndVariableNameTheFile) {
  struct Case {
    std::string name;
    std::vector<std::string> args; // FILE stands for the named file, OTHER for a second one
    std::string variable;          // CUEWIRE_CONFIG, same placeholders; empty: not set
  };
  const std::vector<Case> cases = {
      {"switch and path", {"--config", "FILE"}, ""},
      {"switch=path", {"--config=FILE"}, ""},
      {"variable", {}, "FILE"},
      {"switch wins over variable", {"--config", "FILE"}, "OTHER"},
      {"beside debug switches", {"-d", "--config", "FILE", "--VERBOSE"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installed installed;
    TempDir etc;
    const auto file = etc.path() / "named.json";
    const auto other = etc.path() / "other.json";
    const std::uint16_t port = freePort();
    writeFile(file, configFor(port));
    writeFile(other, configFor(freePort()));
    const auto fill = [&](std::string s) {
      if (s == "FILE") return file.string();
      if (s == "OTHER") return other.string();
      if (s.starts_with("--config=")) return "--config=" + file.string();
      return s;
    };
    std::vector<std::string> args;
    for (const auto& a : c.args) {
      args.push_back(fill(a));
    }
    Process::Options options;
    if (!c.variable.empty()) {
      options.environment.push_back("CUEWIRE_CONFIG=" + fill(c.variable));
    }
    auto proc = installed.start(args, options);
    ASSERT_TRUE(proc->waitForOutput("Waiting for Traktor to connect...", 10s)) << proc->output();
    EXPECT_NE(proc->output().find("Broadcast listener active on  0.0.0.0:" + std::to_string(port) + "\n"),
              std::string::npos)
        << proc->output();
    EXPECT_EQ(roundTrip(port, "GET /status HTTP/1.0\r\n\r\n").substr(0, 17), "HTTP/1.0 200 OK\r\n");
    EXPECT_FALSE(std::filesystem::exists(installed.dir() / "config.json")) << "nothing written beside the program";
    EXPECT_EQ(proc->output().find("Unknown switch"), std::string::npos) << proc->output();
  }
}

TEST(Binary, NamedConfigFileThatIsMissingIsCreatedOwnerOnly) {
  Installed installed;
  TempDir etc;
  const auto file = etc.path() / "cuewire.json";
  auto proc = installed.start({"--config", file.string()});
  ASSERT_TRUE(proc->waitForOutput("Overlay API:  http://overlay.local:3000", 10s)) << proc->output();
  EXPECT_EQ(slurp(file), kDefaultFile);
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_FALSE(std::filesystem::exists(installed.dir() / "config.json"));
}

TEST(Binary, NamedConfigFileThatCannotBeReadOrCreatedEndsTheStart) {
  TempDir etc;
  writeFile(etc.path() / "plain-file", "x");
  std::filesystem::create_directory(etc.path() / "locked");
  std::filesystem::permissions(etc.path() / "locked", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  struct Case {
    std::filesystem::path file;
    std::string verb;    // before the path
    std::string message; // after it
  };
  std::vector<Case> cases = {
      {etc.path() / "no-such-folder" / "config.json", "Cannot create config file ", ": No such file or directory"},
      {etc.path() / "plain-file" / "config.json", "Cannot read config file ", ": Not a directory"},
      {etc.path(), "Cannot read config file ", ": Is a directory"},
  };
  if (::geteuid() != 0) { // the superuser may write into any folder
    cases.push_back(
        {etc.path() / "locked" / "config.json", "Cannot create config file ", ": Permission denied"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    Installed installed;
    auto proc = installed.start({"--config=" + c.file.string()});
    ASSERT_EQ(proc->waitExit(5s), 1) << proc->output();
    const std::string out = proc->output();
    EXPECT_NE(out.find("] [!] " + c.verb + c.file.string() + c.message + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Overlay API"), std::string::npos) << "nothing started on the defaults";
    EXPECT_FALSE(std::filesystem::exists(installed.dir() / "config.json"));
  }
}

// A config file with a typo: the service (a named file, by switch or by CUEWIRE_CONFIG) never
// comes up on the defaults, and the program beside its file says why and runs on them, the
// file left byte for byte as it was.
TEST(Binary, AConfigFileThatCannotBeUsedIsNamedAndKept) {
  TempDir etc;
  const std::uint16_t port = freePort();
  struct Case {
    std::string name, json, reason;
  };
  const std::vector<Case> cases = {
      {"trailing comma", "{\n  \"broadcastPort\": " + std::to_string(port) + ",\n  \"broadcastPass\": \"geheim\",\n}",
       "line 4, column 1: syntax error while parsing object key - unexpected '}'; expected string literal"},
      {"a password that is no text", "{\"broadcastPort\": " + std::to_string(port) + ", \"broadcastPass\": 4711}",
       "broadcastPass is not a text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = etc.path() / "config.json";
    writeFile(file, c.json);
    for (const bool byVariable : {false, true}) {
      Installed installed;
      Process::Options options;
      std::vector<std::string> args;
      if (byVariable) {
        options.environment.push_back("CUEWIRE_CONFIG=" + file.string());
      } else {
        args = {"--config", file.string()};
      }
      auto proc = installed.start(args, options);
      ASSERT_EQ(proc->waitExit(5s), 1) << proc->output();
      EXPECT_NE(proc->output().find("] [!] Config file " + file.string() + " cannot be used: " + c.reason + "\n"),
                std::string::npos)
          << proc->output();
      EXPECT_EQ(proc->output().find("Overlay API"), std::string::npos) << "nothing started on the defaults";
      EXPECT_EQ(slurp(file), c.json);
    }
    Installed beside;
    writeFile(beside.dir() / "config.json", c.json);
    auto proc = beside.start();
    // It runs on the defaults (port 8000, which another program may hold: not waited for).
    ASSERT_TRUE(proc->waitForOutput("  Overlay API:  http://overlay.local:3000\n", 10s)) << proc->output();
    EXPECT_NE(proc->output().find("] [!] Config file " + (beside.dir() / "config.json").string() + " cannot be used: " +
                                  c.reason + " \u2014 running on the defaults, the file is left as it is\n"),
              std::string::npos)
        << proc->output();
    EXPECT_EQ(slurp(beside.dir() / "config.json"), c.json);
  }
}

TEST(Binary, UnknownSwitchIsNamedOnceAndIgnored) {
  Running app({"--frobnicate", "-d", "later"});
  const std::string out = app.proc->output();
  EXPECT_NE(out.find("] [!] Unknown switch ignored: --frobnicate\n"), std::string::npos) << out;
  EXPECT_NE(out.find("] [!] Unknown switch ignored: later\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Unknown switch ignored: -d"), std::string::npos);
  EXPECT_NE(out.find("  Mode:         DEBUG"), std::string::npos) << "the debug switch still counts";
}

// What a command prints to standard output and standard error, once it has ended.
std::string outputOf(const std::vector<std::string>& argv, const std::filesystem::path& dir) {
  Process p(argv, dir);
  EXPECT_TRUE(p.waitExit(20s).has_value()) << argv.front();
  return p.output();
}

// Everything after the last line break: curl's -w "\n%{http_code}".
std::string lastLine(const std::string& text) { return text.substr(text.rfind('\n') + 1); }

// The settings page is its owner's: another account on the machine and a program of the same
// account without the key get 403 and nothing of the settings; the link that --settings-link
// prints opens it and a save works; a new key (--new-settings-key) ends that session.
TEST(Binary, TheSettingsPageIsItsOwnersOnly) {
  constexpr std::string_view kPassword = "pw-of-my-own-4711";
  Running app({}, "\"broadcastPass\": \"" + std::string(kPassword) + "\"");
  const std::filesystem::path dir = app.installed.dir();
  const std::string config = (dir / "config.json").string();
  const std::string base = "http://127.0.0.1:" + std::to_string(app.port);
  const std::vector<std::string> curl = {"curl", "-s", "-w", "\n%{http_code}"};
  const auto fetch = [&](std::vector<std::string> prefix, std::vector<std::string> args) {
    prefix.insert(prefix.end(), curl.begin(), curl.end());
    prefix.insert(prefix.end(), args.begin(), args.end());
    return outputOf(prefix, dir);
  };
  const auto nothingGivenAway = [&](const std::string& answer) {
    EXPECT_EQ(lastLine(answer), "403") << answer;
    EXPECT_EQ(answer.find(kPassword), std::string::npos) << answer;
    EXPECT_EQ(answer.find("\"token\""), std::string::npos) << answer;
    EXPECT_NE(answer.find("cuewire --settings-link"), std::string::npos) << answer;
  };
  std::vector<std::vector<std::string>> strangers = {{}};
  if (::geteuid() == 0) {
    strangers.push_back({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}); // nobody
  }
  for (const auto& who : strangers) {
    SCOPED_TRACE(who.empty() ? "the same account" : "another account");
    nothingGivenAway(fetch(who, {base + "/settings"}));
    nothingGivenAway(fetch(who, {base + "/settings/state"}));
    nothingGivenAway(fetch(who, {"-H", "Origin: " + base, "-H", "Content-Type: application/json", "--data",
                                 R"({"version":"","values":{"nowPlayingFile":"/tmp/x"}})", base + "/settings"}));
  }
  if (::geteuid() == 0) {
    const std::string read = outputOf({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "cat",
                                       (dir / "settings-key").string()},
                                      dir);
    EXPECT_NE(read.find("Permission denied"), std::string::npos) << "the key is the account's alone: " << read;
  }

  const std::string link = outputOf({app.installed.exe().string(), "--config", config, "--settings-link"}, dir);
  ASSERT_TRUE(link.starts_with(base + "/settings?key=")) << link;
  ASSERT_TRUE(link.ends_with("\n"));
  const std::string jar = (dir / "cookies.txt").string();
  const std::string page = fetch({}, {"-L", "-c", jar, "-b", jar, link.substr(0, link.size() - 1)});
  ASSERT_EQ(lastLine(page), "200") << page;
  EXPECT_NE(page.find(kPassword), std::string::npos) << "the owner sees the password to type into Traktor";
  const auto token = page.find("\"token\":\"");
  const auto version = page.find("\"version\":\"");
  ASSERT_NE(token, std::string::npos);
  ASSERT_NE(version, std::string::npos);
  const std::string tokenText = page.substr(token + 9, page.find('"', token + 9) - token - 9);
  const std::string versionText = page.substr(version + 11, page.find('"', version + 11) - version - 11);
  const std::string saved =
      fetch({}, {"-b", jar, "-H", "Origin: " + base, "-H", "X-Cuewire-Token: " + tokenText, "-H",
                 "Content-Type: application/json", "--data",
                 R"({"version":")" + versionText + R"(","values":{"announceDelay":2}})", base + "/settings"});
  EXPECT_EQ(lastLine(saved), "200") << saved;
  EXPECT_NE(slurp(dir / "config.json").find("\"announceDelay\": 2"), std::string::npos) << slurp(dir / "config.json");

  const std::string renewed = outputOf({app.installed.exe().string(), "--config", config, "--new-settings-key"}, dir);
  ASSERT_TRUE(renewed.starts_with(base + "/settings?key=")) << renewed;
  EXPECT_NE(renewed, link);
  nothingGivenAway(fetch({}, {"-b", jar, base + "/settings"}));
  const std::string log = app.proc->output();
  EXPECT_EQ(log.find(link.substr(link.find("key=") + 4, kSettingsKeyDigits)), std::string::npos) << log;
  EXPECT_EQ(log.find(renewed.substr(renewed.find("key=") + 4, kSettingsKeyDigits)), std::string::npos) << log;
}

TEST(Binary, HelpVersionAndAMissingValue) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output; // all of it, or its start when it ends with "..."
  };
  const std::vector<Case> cases = {
      {{"--version"}, 0, "Cuewire 0.5.3\n"},
      {{"-d", "--help"}, 0, "Usage: cuewire [--config PATH] [-d] [--settings-link | --new-settings-key]\n\n..."},
      {{"-h"}, 0, "Usage: cuewire [--config PATH] [-d] [--settings-link | --new-settings-key]\n\n..."},
      {{"--config"}, 2, "..."},
      {{"--config="}, 2, "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    Installed installed;
    auto proc = installed.start(c.args);
    ASSERT_EQ(proc->waitExit(5s), c.status) << proc->output();
    const std::string out = proc->output();
    if (c.output.ends_with("...")) {
      EXPECT_TRUE(out.starts_with(c.output.substr(0, c.output.size() - 3))) << out;
    } else {
      EXPECT_EQ(out, c.output);
    }
    if (c.status == 2) {
      EXPECT_NE(out.find("] [!] --config needs the path of a config file\n"), std::string::npos) << out;
    }
    EXPECT_FALSE(std::filesystem::exists(installed.dir() / "config.json")) << "nothing started";
  }
}

TEST(Binary, StatusAnd404Answers) {
  Running app;
  for (std::string_view path : {"/", "/status", "/health"}) {
    EXPECT_EQ(roundTrip(app.port, "GET " + std::string(path) + " HTTP/1.1\r\n\r\n"),
              "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n"
              R"({"status":"ok","version":"0.5.3","traktorConnected":false,"lastTrack":{"artist":"","title":""}})");
  }
  EXPECT_EQ(roundTrip(app.port, "GET /favicon.ico HTTP/1.1\r\n\r\n"), "HTTP/1.0 404 Not Found\r\n\r\n");
}

TEST(Binary, SilentClientsAreClosedAfterFifteenSeconds) {
  Running app;
  net::TcpConn silent = connectLoopback(app.port);
  net::TcpConn lineOnly = connectLoopback(app.port);
  ASSERT_TRUE(lineOnly.writeAll("GET / HTTP/1.1\r\n"));
  const auto start = std::chrono::steady_clock::now();
  const ReadAll nothing = readUntilClosed(silent, 25s);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(nothing.closedByPeer);
  EXPECT_EQ(nothing.bytes, "");
  EXPECT_GE(waited, 14s);
  EXPECT_LE(waited, 20s);
  // The request line came in time; the header read fails at the deadline and routing goes on.
  const ReadAll late = readUntilClosed(lineOnly, 10s);
  EXPECT_EQ(late.bytes.substr(0, 17), "HTTP/1.0 200 OK\r\n");
}

TEST(Binary, BadInputNeverEndsTheServer) {
  Running app;
  std::mt19937 rng(42);
  const auto token = [&](std::size_t n) { // printable, no white space
    std::string t(n, 'x');
    for (auto& c : t) {
      c = static_cast<char>(0x21 + rng() % 94);
    }
    return t;
  };
  const auto bytes = [&](std::size_t n) { // anything but a line feed
    std::string b(n, 'x');
    for (auto& c : b) {
      c = static_cast<char>(rng() % 255 + 1);
      c = c == '\n' ? 'n' : c;
    }
    return b;
  };
  for (int round = 0; round < 10; ++round) {
    // One field on the request line: closed without an answer.
    EXPECT_EQ(roundTrip(app.port, token(1 + rng() % 3000) + "\r\n\r\n", 20s), "") << round;
    // A method nobody routes, then header lines of any bytes: the 404.
    const std::string junk = token(1 + rng() % 20) + " /" + token(rng() % 200) + " HTTP/1.1\r\n" +
                             bytes(rng() % 300) + "\r\nX: " + bytes(rng() % 300) + "\r\n\r\n";
    EXPECT_EQ(roundTrip(app.port, junk, 20s), "HTTP/1.0 404 Not Found\r\n\r\n") << round;
  }
  EXPECT_EQ(roundTrip(app.port, "GET /" + std::string(64 * 1024, 'A') + " HTTP/1.1\r\n\r\n"), "");
  std::string headerFlood = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 5000; ++i) {
    headerFlood += "X: y\r\n";
  }
  EXPECT_EQ(roundTrip(app.port, headerFlood + "\r\n"), "");

  // A flood of idle connections: served side by side, the status route keeps answering.
  std::vector<net::TcpConn> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(connectLoopback(app.port));
  }
  EXPECT_EQ(roundTrip(app.port, "GET /status HTTP/1.0\r\n\r\n").substr(0, 15), "HTTP/1.0 200 OK");
  idle.clear();
  EXPECT_FALSE(app.proc->waitExit(100ms)) << app.proc->output();
  EXPECT_EQ(roundTrip(app.port, "GET /status HTTP/1.0\r\n\r\n").substr(0, 15), "HTTP/1.0 200 OK");
}

TEST(Binary, SilentConnectionsNeverLockOutASource) {
  Running app;
  std::vector<net::TcpConn> idle;
  for (int i = 0; i < 600; ++i) { // more than any thread-per-connection server would hold
    idle.push_back(connectLoopback(app.port));
  }
  EXPECT_EQ(roundTrip(app.port, "GET /status HTTP/1.0\r\n\r\n").substr(0, 15), "HTTP/1.0 200 OK");
  net::TcpConn source = connectLoopback(app.port);
  ASSERT_TRUE(source.writeAll("SOURCE /traktor HTTP/1.0\r\nAuthorization: Basic c291cmNlOnBsdW1iYXg=\r\n"
                              "Content-Type: application/ogg\r\n\r\n"));
  source.setReadDeadline(net::Clock::now() + 5s);
  char buf[64];
  auto n = source.read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "HTTP/1.0 200 OK\r\n\r\n");
  EXPECT_TRUE(app.proc->waitForOutput("Traktor broadcast CONNECTED", 5s));
  idle.clear();
  EXPECT_FALSE(app.proc->waitExit(10ms));
}

TEST(Binary, InterruptEndsWithStatusZero) {
  for (int sig : {SIGINT, SIGTERM}) {
    Running app;
    app.proc->signal(sig);
    EXPECT_EQ(app.proc->waitExit(5s), 0) << sig;
  }
}

} // namespace
} // namespace cuewire::test
