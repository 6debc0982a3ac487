// The settings page's routes on the program's own front door, with the save put in effect by
// the program's own live settings.
#include "app/live_settings.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "app/chat_links.hpp"
#include "core/config_keys.hpp"
#include "core/settings_key.hpp"
#include "core/state.hpp"
#include "platform/system.hpp"
#include "publish/now_playing.hpp"
#include "server/overlay_page.hpp"
#include "server/settings_page.hpp"
#include "support/event_page.hpp"
#include "support/gate.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/publish_fixture.hpp"
#include "support/temp_dir.hpp"

namespace cuewire {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Only 127.0.0.1 counts as this machine here; 127.0.0.2 stands for another computer.
bool onlyFirstLoopback(const asio::ip::address& a) { return a == asio::ip::make_address("127.0.0.1"); }

constexpr std::string_view kFile = "{\n  \"apiUrl\": \"http://127.0.0.1:9\",\n  \"broadcastPass\": \"old-secret\",\n"
                                   "  \"streamDeck\": {\n    \"page\": 2\n  }\n}";

struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};

Answer parse(const std::string& raw) {
  Answer a;
  if (raw.size() > 12 && raw.starts_with("HTTP/1.0 ")) {
    a.status = std::stoi(raw.substr(9, 3));
  }
  if (const auto end = raw.find("\r\n\r\n"); end != std::string::npos) {
    a.head = raw.substr(0, end + 2);
    a.body = raw.substr(end + 4);
  }
  return a;
}

// The value of the answer's Set-Cookie header, or nothing.
std::string setCookieOf(const Answer& a) {
  const auto at = a.head.find("\r\nSet-Cookie: ");
  if (at == std::string::npos) {
    return "";
  }
  const auto from = at + 14;
  return a.head.substr(from, a.head.find("\r\n", from) - from);
}

class SettingsPageTest : public test::PublishTest {
protected:
  SettingsPageTest() {
    debugOn = false;
    EXPECT_TRUE(platform::replaceFile(file, std::string(kFile), platform::FileAccess::ownerOnly));
    useConfigFile(file);
    auto loaded = loadNamedConfig(file);
    EXPECT_TRUE(loaded.has_value());
    loaded->APIURL = cfg->APIURL; // the fixture's stand-in overlay server
    cfg = *loaded;
    auto door = FrontDoor::open("127.0.0.1", 0, limits);
    EXPECT_TRUE(door.has_value());
    port = (*door)->port();
    cfg.edit([&](Config& c) { c.BroadcastPort = port; });
    live.emplace(limits, false);
    live->run(std::move(*door));
    setSettingsSaver([this](const Json& values, std::string_view version) { return live->save(values, version); });
    const auto key = settingsKey();
    EXPECT_TRUE(key.has_value());
    ownerCookie = "Cookie: " + settingsCookieName(key.value_or("")) + "=" + key.value_or("") + "\r\n";
  }
  ~SettingsPageTest() override {
    setSettingsSaver({});
    startChat(defaultCfg()); // what a save of the chat's keys started ends with the test
    EXPECT_TRUE(waitForRetiredChats(30s)) << "the replaced chats ended";
    live.reset(); // its listeners' handlers, the saves among them, end first
    useConfigFile(savedPath);
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port); }

  Answer request(std::string_view method, std::string_view path, std::string_view headers, std::string_view body = "",
                 std::string_view from = "127.0.0.1", std::uint16_t to = 0) {
    net::TcpConn conn = test::connectFrom(from, to != 0 ? to : port);
    std::string text = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n" + std::string(headers) + ownerCookie;
    if (!body.empty()) {
      text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    text += "\r\n";
    text += body;
    EXPECT_TRUE(conn.writeAll(text));
    return parse(test::readUntilClosed(conn, 5s).bytes);
  }
  // A post as the served page makes it.
  Answer post(std::string_view path, const Json& body, std::string_view token = settingsToken()) {
    return request("POST", path,
                   "Host: " + host() + "\r\nOrigin: http://" + host() + "\r\nX-Cuewire-Token: " + std::string(token) +
                       "\r\n",
                   body.dump());
  }
  Json save(const Json& values) {
    const Answer a = post("/settings", {{"version", checkConfigFile(file).version}, {"values", values}});
    return a.body.empty() ? Json() : Json::parse(a.body);
  }
  std::string slurp() {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  test::TempDir dir;
  std::filesystem::path file = dir.path() / "config.json";
  std::filesystem::path savedPath = cfgPath();
  FrontDoorLimits limits{.isLocalPeer = onlyFirstLoopback};
  std::optional<LiveSettings> live;
  std::uint16_t port = 0;
  std::string ownerCookie; // what the link left in the owner's browser; empty: a stranger
};

// The page and its state answer a browser on this machine that reached it by a loopback name,
// with any port (an SSH tunnel's); a page elsewhere, through DNS rebinding or from another
// computer, gets 403 and a page that says how to reach the settings.
TEST_F(SettingsPageTest, OnlyABrowserOnThisMachineByALoopbackNameSeesIt) {
  const std::string p = std::to_string(port);
  const struct {
    std::string from, host;
    int status;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1:" + p, 200}, {"127.0.0.1", "localhost:" + p, 200}, {"127.0.0.1", "LOCALHOST:" + p, 200},
      {"127.0.0.1", "[::1]:" + p, 200},     {"127.0.0.1", "", 403},               {"127.0.0.1", "127.0.0.1", 200},
      {"127.0.0.1", "evil.example:" + p, 403}, {"127.0.0.1", "127.0.0.1:18000", 200}, // an SSH tunnel's port
      {"127.0.0.1", "localhost:18000", 200},  {"127.0.0.1", "127.0.0.1.evil.example:" + p, 403},
      {"127.0.0.1", "127.0.0.1:x", 403},      {"127.0.0.1", "[::1]x", 403},
      {"127.0.0.2", "127.0.0.1:" + p, 403},
  };
  for (const auto& c : cases) {
    const std::string headers = c.host.empty() ? "" : "Host: " + c.host + "\r\n";
    const Answer page = request("GET", "/settings", headers, "", c.from);
    EXPECT_EQ(page.status, c.status) << c.from << " " << c.host;
    EXPECT_EQ(request("GET", "/settings/state", headers, "", c.from).status, c.status) << c.from << " " << c.host;
    if (c.status == 200) {
      EXPECT_NE(page.body.find(settingsToken()), std::string::npos) << "the served page carries the token";
    } else {
      EXPECT_EQ(page.body.find(settingsToken()), std::string::npos);
    }
  }
  const Answer elsewhere = request("GET", "/settings", "Host: " + host() + "\r\n", "", "127.0.0.2");
  EXPECT_NE(elsewhere.body.find("Von einem anderen Rechner aus den Port zuerst weiterleiten: <code>ssh -L " +
                                std::to_string(cfg->BroadcastPort) + ":127.0.0.1:" + std::to_string(cfg->BroadcastPort) +
                                " SERVER</code>"),
            std::string::npos)
      << elsewhere.body;
  const Answer english = request("GET", "/settings", "Host: " + host() + "\r\nAccept-Language: en-GB,en;q=0.9,de;q=0.5\r\n");
  EXPECT_NE(english.body.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(english.body.find("\"label\":\"Tracklist folder\""), std::string::npos);
  // The folder an empty value means here, not a general rule: beside this config, or a
  // service's state folder.
  EXPECT_NE(english.body.find("\"default\":" + Json(platform::pathText(dir.path() / "tracklists")).dump()),
            std::string::npos)
      << english.body.substr(0, 300);
  const Answer german = request("GET", "/settings", "Host: " + host() + "\r\nAccept-Language: de-AT,en;q=0.8\r\n");
  EXPECT_NE(german.body.find("<html lang=\"de\">"), std::string::npos);
  EXPECT_NE(german.body.find("\"label\":\"Ordner der Tracklisten\""), std::string::npos);
}

// Without the key (another account, a program, a page that guessed) every route answers 403
// with a short page that says how to open the settings, and gives nothing away.
TEST_F(SettingsPageTest, WithoutTheKeyEveryRouteAnswers403AndGivesNothingAway) {
  const std::string key = settingsKey().value_or("");
  const std::string owner = ownerCookie;
  const std::string h = "Host: " + host() + "\r\n";
  const std::string change = h + "Origin: http://" + host() + "\r\nX-Cuewire-Token: " + settingsToken() + "\r\n";
  const Json body = {{"version", checkConfigFile(file).version}, {"values", {{"broadcastPass", "evil"}}}};
  const std::string strangers[] = {
      "",                                                                         // no cookie
      "Cookie: " + settingsCookieName(key) + "=" + std::string(key.size(), '0') + "\r\n", // a guess
      "Cookie: " + settingsCookieName(key) + "=" + key.substr(1) + "\r\n",
      "Cookie: cuewire-000000000000=" + key + "\r\n", // another Cuewire's name
      "Cookie: " + settingsCookieName("old") + "=old\r\n",
  };
  for (const std::string& cookie : strangers) {
    ownerCookie = cookie;
    for (const Answer& a : {request("GET", "/settings", h), request("GET", "/settings/state", h),
                            request("GET", "/settings?key=" + std::string(key.size(), 'a'), h),
                            request("POST", "/settings", change, body.dump()),
                            request("POST", "/settings/test", change, "{}"),
                            request("POST", "/settings/new-key", change, "{}"),
                            request("POST", "/settings/twitch", change, "{}"),
                            request("POST", "/settings/chat-test", change, "{}")}) {
      EXPECT_EQ(a.status, 403) << cookie;
#ifdef _WIN32
      EXPECT_NE(a.body.find("<b>Einstellungen\u2026</b>"), std::string::npos) << a.body; // how to open it
#else
      EXPECT_NE(a.body.find("cuewire --settings-link"), std::string::npos) << a.body;
#endif
      for (const std::string& secret : {std::string("old-secret"), settingsToken(), key}) {
        EXPECT_EQ(a.body.find(secret), std::string::npos) << secret;
        EXPECT_EQ(a.head.find(secret), std::string::npos) << secret;
      }
    }
  }
  const Answer english = request("GET", "/settings", h + "Accept-Language: en-GB,en;q=0.9\r\n");
  EXPECT_NE(english.body.find("These settings open only for the person who runs this Cuewire."), std::string::npos)
      << english.body;
  const Answer german = request("GET", "/settings", h);
  EXPECT_NE(german.body.find("Diese Einstellungen \u00f6ffnen sich nur f\u00fcr den, der dieses Cuewire betreibt."),
            std::string::npos)
      << german.body;
  ownerCookie = owner;
  EXPECT_EQ(slurp(), kFile);
  EXPECT_EQ(cfg->BroadcastPass, "old-secret");
  EXPECT_EQ(request("GET", "/settings", h).status, 200);
}

// The link's key goes into the page's own cookie (HttpOnly, SameSite=Strict, /settings only)
// and out of the address bar; the key is the same at every start and in a file of the
// account's alone.
TEST_F(SettingsPageTest, TheLinkHandsTheKeyToACookieAndLeavesTheAddressBar) {
  const std::string key = settingsKey().value_or("");
  ASSERT_EQ(key.size(), kSettingsKeyDigits);
  EXPECT_EQ(settingsKey().value_or(""), key) << "stable";
  EXPECT_EQ(settingsLink(port, key), "http://127.0.0.1:" + std::to_string(port) + "/settings?key=" + key);
  ownerCookie.clear();
  const Answer welcome = request("GET", "/settings?key=" + key, "Host: " + host() + "\r\n");
  EXPECT_EQ(welcome.status, 303);
  EXPECT_NE(welcome.head.find("\r\nLocation: /settings\r\n"), std::string::npos) << welcome.head;
  const std::string cookie = setCookieOf(welcome);
  EXPECT_EQ(cookie, settingsCookieName(key) + "=" + key + "; Path=/settings; HttpOnly; SameSite=Strict");
  ownerCookie = "Cookie: theme=dark; " + cookie.substr(0, cookie.find(';')) + "\r\n";
  EXPECT_EQ(request("GET", "/settings", "Host: " + host() + "\r\n").status, 200);
  EXPECT_EQ(request("GET", "/settings/state", "Host: " + host() + "\r\n").status, 200);
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(settingsKeyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U) << "the account's alone";
#endif
  EXPECT_EQ(settingsKeyFile(), dir.path() / "settings-key");
}

// "Neuer Schlüssel": a new key in the file, this page's cookie carries it, and every session
// with the old key (another browser, an old link) is refused from then on.
TEST_F(SettingsPageTest, ANewKeyEndsEverySessionThatHadTheOld) {
  const std::string old = settingsKey().value_or("");
  const Answer renewed = post("/settings/new-key", Json::object());
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  EXPECT_EQ(Json::parse(renewed.body), (Json{{"ok", true}}));
  const std::string fresh = settingsKey().value_or("");
  EXPECT_NE(fresh, old);
  EXPECT_EQ(setCookieOf(renewed), settingsCookieName(fresh) + "=" + fresh + "; Path=/settings; HttpOnly; SameSite=Strict");
  EXPECT_EQ(request("GET", "/settings", "Host: " + host() + "\r\n").status, 403) << "the old cookie";
  ownerCookie.clear();
  EXPECT_EQ(request("GET", "/settings?key=" + old, "Host: " + host() + "\r\n").status, 403) << "the old link";
  ownerCookie = "Cookie: " + settingsCookieName(fresh) + "=" + fresh + "\r\n";
  EXPECT_EQ(request("GET", "/settings", "Host: " + host() + "\r\n").status, 200);
  ASSERT_TRUE(log.waitFor("[+] A new settings key was made", 2s)) << log.all();
  EXPECT_EQ(log.all().find(fresh), std::string::npos) << "the key never reaches the log";
  EXPECT_EQ(log.all().find(old), std::string::npos);
}

// A save or a test card needs the served page's token and its own origin: a page elsewhere in
// the DJ's browser can change nothing. The file stays as it was.
TEST_F(SettingsPageTest, AChangeNeedsTheTokenAndThePagesOwnOrigin) {
  const Json body = {{"version", checkConfigFile(file).version}, {"values", {{"broadcastPass", "evil"}}}};
  const std::string wrongToken(settingsToken().size(), '0');
  const std::string h = "Host: " + host() + "\r\n";
  const std::string token = "X-Cuewire-Token: " + settingsToken() + "\r\n";
  const std::string refusals[] = {
      h + "Origin: http://" + host() + "\r\n",                               // no token
      h + "Origin: http://" + host() + "\r\nX-Cuewire-Token: " + wrongToken + "\r\n",
      h + "Origin: http://" + host() + "\r\nX-Cuewire-Token: " + settingsToken().substr(1) + "\r\n",
      h + token,                                                            // no origin
      h + "Origin: http://evil.example\r\n" + token,                        // another page
      h + "Origin: null\r\n" + token,                                       // a sandboxed frame
      h + "Origin: http://localhost:" + std::to_string(port) + "\r\n" + token, // not the host it named
      "Host: evil.example:" + std::to_string(port) + "\r\nOrigin: http://evil.example:" + std::to_string(port) +
          "\r\n" + token, // DNS rebinding
  };
  for (const std::string& headers : refusals) {
    EXPECT_EQ(request("POST", "/settings", headers, body.dump()).status, 403) << headers;
    EXPECT_EQ(request("POST", "/settings/test", headers, "{}").status, 403) << headers;
    EXPECT_EQ(request("POST", "/settings/twitch", headers, "{}").status, 403) << headers;
    EXPECT_EQ(request("POST", "/settings/chat-test", headers, "{}").status, 403) << headers;
  }
  EXPECT_EQ(request("POST", "/settings", h + "Origin: http://" + host() + "\r\n" + token, body.dump(), "127.0.0.2").status,
            403)
      << "another computer";
  EXPECT_EQ(slurp(), kFile);
  EXPECT_EQ(cfg->BroadcastPass, "old-secret");
}

// A save writes what the page sent, keeps every other member (unknown ones included), puts the
// values in effect at once and names what applies when; the password never reaches the log.
TEST_F(SettingsPageTest, ASaveIsWrittenWholeAndAppliedAtOnce) {
  const Json answer = save({{"broadcastPass", "n3w-Secret-xyz"},
                            {"announceDelay", 4.5},
                            {"postDetails", true},
                            {"nowPlayingFormat", "{title} by {artist}"},
                            {"traktorVolumes", {{"C:", "/mnt/dj"}}},
                            {"debug", false}});
  ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
  EXPECT_EQ(answer["now"], Json({"announceDelay", "postDetails", "nowPlayingFormat", "traktorVolumes"}));
  EXPECT_EQ(answer["later"], Json({"broadcastPass"}));
  EXPECT_EQ(answer["version"], checkConfigFile(file).version);
  EXPECT_EQ(slurp(), "{\n  \"apiUrl\": \"http://127.0.0.1:9\",\n  \"broadcastPass\": \"n3w-Secret-xyz\",\n"
                     "  \"streamDeck\": {\n    \"page\": 2\n  },\n  \"announceDelay\": 4.5,\n  \"postDetails\": true,\n"
                     "  \"nowPlayingFormat\": \"{title} by {artist}\",\n  \"traktorVolumes\": {\n    \"C:\": \"/mnt/dj\"\n"
                     "  }\n}");
  EXPECT_EQ(cfg->BroadcastPass, "n3w-Secret-xyz");
  EXPECT_EQ(announceDelay(*cfg.get()), 4500ms);
  EXPECT_TRUE(cfg->PostDetails);
  ASSERT_TRUE(log.waitFor("[+] Settings saved to " + platform::pathText(file) +
                              ": announceDelay, postDetails, nowPlayingFormat, traktorVolumes, broadcastPass",
                          2s))
      << log.all();
  const Answer state = request("GET", "/settings/state", "Host: " + host() + "\r\n");
  EXPECT_NE(state.body.find("Settings saved to"), std::string::npos) << "the log reaches the page";
  EXPECT_EQ(Json::parse(state.body)["overlay"]["setUp"], true) << "an overlay server of the DJ's own";
  cfg.edit([](Config& c) { c.APIURL = defaultCfg().APIURL; });
  EXPECT_EQ(Json::parse(request("GET", "/settings/state", "Host: " + host() + "\r\n").body)["overlay"]["setUp"], false)
      << "the built-in default: none set up";
  EXPECT_EQ(state.body.find("n3w-Secret-xyz"), std::string::npos);
  EXPECT_EQ(log.all().find("n3w-Secret-xyz"), std::string::npos);

  // Nothing changed: nothing applies, and the file's bytes stay.
  const std::string before = slurp();
  const Json again = save({{"announceDelay", 4.5}});
  EXPECT_EQ(again["now"], Json::array());
  EXPECT_EQ(slurp(), before);
}

// The chat's secrets go into the file and never come back out: the page learns only whether
// each is set, the state and the log never hold one. The chat's buttons reach the panel the
// program set, and say why they could not be done.
TEST_F(SettingsPageTest, SecretsAreWrittenAndNeverShownAndTheChatsButtonsAnswer) {
  const Json answer = save({{"twitchToken", "tok-very-secret"},
                            {"discordWebhook", "http://127.0.0.1:9/api/webhooks/1/hook-secret"},
                            {"twitchCommands", {"!song", "!id"}}});
  ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
  EXPECT_NE(slurp().find("\"twitchToken\": \"tok-very-secret\""), std::string::npos) << slurp();
  EXPECT_EQ(cfg->DiscordWebhook, "http://127.0.0.1:9/api/webhooks/1/hook-secret");
  const std::string h = "Host: " + host() + "\r\n";
  const Answer page = request("GET", "/settings", h);
  EXPECT_EQ(page.body.find("tok-very-secret"), std::string::npos);
  EXPECT_EQ(page.body.find("hook-secret"), std::string::npos);
  EXPECT_NE(page.body.find(R"("twitchToken":true)"), std::string::npos);
  EXPECT_NE(page.body.find(R"("twitchChannel":"")"), std::string::npos);
  EXPECT_NE(page.body.find(R"("twitchCommands":["!song","!id"])"), std::string::npos);
  EXPECT_EQ(log.all().find("secret"), std::string::npos) << log.all();

  // An empty value takes a secret out; one left out of a save stays.
  ASSERT_TRUE(save({{"twitchToken", ""}, {"twitchAnnounce", true}}).value("ok", false));
  EXPECT_EQ(cfg->TwitchToken, "");
  EXPECT_EQ(cfg->DiscordWebhook, "http://127.0.0.1:9/api/webhooks/1/hook-secret");
  EXPECT_EQ(slurp().find("tok-very-secret"), std::string::npos) << slurp();

  const Json none = Json::parse(post("/settings/chat-test", Json::object()).body);
  EXPECT_EQ(none, (Json{{"ok", false}, {"problem", "the chat is not running"}}));
  EXPECT_TRUE(Json::parse(request("GET", "/settings/state", h).body)["chat"].is_null());
  int tests = 0;
  setChatPanel({.state = [] { return nlohmann::json{{"twitch", {{"on", true}}}}; },
                .connectTwitch = [] { return std::expected<void, std::string>(std::unexpect, "twitchClientId is not set"); },
                .sayTest = [&tests] {
                  ++tests;
                  return std::expected<void, std::string>();
                }});
  EXPECT_EQ(Json::parse(post("/settings/chat-test", Json::object()).body), (Json{{"ok", true}}));
  EXPECT_EQ(tests, 1);
  EXPECT_EQ(Json::parse(post("/settings/twitch", Json::object()).body),
            (Json{{"ok", false}, {"problem", "twitchClientId is not set"}}));
  EXPECT_EQ(Json::parse(request("GET", "/settings/state", h).body)["chat"], (Json{{"twitch", {{"on", true}}}}));
  setChatPanel({});
}

// Each of the chat's keys, changed by a save, builds the chat again: a new webhook posts from
// then on, without a restart.
TEST_F(SettingsPageTest, EveryChatKeyTakesEffectWhenSaved) {
  const Config base = *cfg.get();
  const std::vector<std::pair<std::string, std::function<void(Config&)>>> keys = {
      {"twitchChannel", [](Config& c) { c.TwitchChannel = "other"; }},
      {"twitchClientId", [](Config& c) { c.TwitchClientId = "client-2"; }},
      {"twitchToken", [](Config& c) { c.TwitchToken = "tok-2"; }},
      {"twitchCommands", [](Config& c) { c.TwitchCommands = {"!id"}; }},
      {"twitchFormat", [](Config& c) { c.TwitchFormat = "{title}"; }},
      {"twitchAnnounce", [](Config& c) { c.TwitchAnnounce = !c.TwitchAnnounce; }},
      {"discordWebhook", [](Config& c) { c.DiscordWebhook = "http://127.0.0.1:9/api/webhooks/1/x"; }},
  };
  for (const auto& [key, change] : keys) {
    Config next = base;
    change(next);
    EXPECT_TRUE(chatSettingsDiffer(base, next)) << key;
  }
  EXPECT_FALSE(chatSettingsDiffer(base, base));
  ASSERT_TRUE(save({{"discordWebhook", "http://127.0.0.1:9/api/webhooks/1/hook"}}).value("ok", false));
  const auto chat = runningChat();
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->state()["discord"]["on"], true) << chat->state().dump();
}

// A save that changes the chat answers at once, even while the old chat's connection hangs in
// its TLS handshake: the old links are let go on a thread of their own.
TEST_F(SettingsPageTest, ASaveNeverWaitsForTheOldChatToEnd) {
  test::Gate connected;
  test::Gate released;
  test::LoopbackServer hanging([&](net::TcpConn) { // takes the connection, never says a word
    connected.open();
    released.wait(60s);
  });
  test::StubHttpServer twitchId([](const test::RecordedRequest&) {
    return test::httpAnswer("200 OK", R"({"client_id":"c","login":"moonbot","scopes":["chat:read","chat:edit"],)"
                                      R"("expires_in":14000})");
  });
  test::setEnv("CUEWIRE_TWITCH_ID_URL", twitchId.baseURL());
  test::setEnv("CUEWIRE_TWITCH_IRC", "127.0.0.1:" + std::to_string(hanging.port()));       // TLS (Linux)
  test::setEnv("CUEWIRE_TWITCH_WS", "ws://127.0.0.1:" + std::to_string(hanging.port()) + "/"); // the .exe
  ASSERT_TRUE(save({{"twitchChannel", "moonfold"}, {"twitchToken", "tok-hang"}}).value("ok", false));
  ASSERT_TRUE(connected.wait(10s)) << "the chat never connected";
  const auto start = std::chrono::steady_clock::now();
  const Json answer = save({{"twitchChannel", "otherchannel"}});
  const auto took = std::chrono::steady_clock::now() - start;
  released.open();
  test::setEnv("CUEWIRE_TWITCH_IRC", "127.0.0.1:9");
  test::setEnv("CUEWIRE_TWITCH_WS", "ws://127.0.0.1:9");
  test::setEnv("CUEWIRE_TWITCH_ID_URL", "http://127.0.0.1:9");
  startChat(defaultCfg()); // the stand-ins go with this test: so does every chat that used them
  EXPECT_TRUE(waitForRetiredChats(30s));
  EXPECT_TRUE(answer.is_object() && answer.value("ok", false)) << answer.dump();
  EXPECT_LT(took, 1s);
}

// A wrong value is named beside its field and nothing is written; a file changed since the page
// read it is not written over; a broken file is never written over.
TEST_F(SettingsPageTest, WrongValuesAChangeElsewhereAndABrokenFileWriteNothing) {
  const Answer wrong = post("/settings", {{"version", checkConfigFile(file).version},
                                          {"values", {{"announceDelay", 601}, {"coverHost", "evil/x"}, {"debug", true}}}});
  EXPECT_EQ(wrong.status, 422);
  const Json problems = Json::parse(wrong.body)["problems"];
  EXPECT_EQ(problems.size(), 2U) << wrong.body;
  EXPECT_EQ(problems["announceDelay"]["de"], "Bitte eine Zahl von 0 bis 600 eingeben.");
  EXPECT_TRUE(problems.contains("coverHost"));
  EXPECT_EQ(slurp(), kFile);
  EXPECT_FALSE(debugOn) << "nothing of a refused save applies";

  const Answer stale = post("/settings", {{"version", "0123"}, {"values", {{"debug", true}}}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_TRUE(Json::parse(stale.body).value("changedElsewhere", false));
  EXPECT_EQ(slurp(), kFile);

  const std::string broken = "{\n  \"apiUrl\": \"http://127.0.0.1:9\"\n  \"broadcastPass\": \"old-secret\"\n}";
  ASSERT_TRUE(platform::replaceFile(file, broken, platform::FileAccess::ownerOnly));
  const Answer page = request("GET", "/settings", "Host: " + host() + "\r\n");
  EXPECT_NE(page.body.find("\"notice\":\"config.json fehlerhaft (Zeile 3, Spalte 17)\""), std::string::npos);
  const Answer refused = post("/settings", {{"version", checkConfigFile(file).version}, {"values", {{"debug", true}}}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(Json::parse(refused.body)["notice"]["de"], "config.json fehlerhaft (Zeile 3, Spalte 17)");
  EXPECT_EQ(slurp(), broken);
}

// A body that is no save is refused by its status, and a body cut short gets no answer; the
// file stays either way.
TEST_F(SettingsPageTest, ABodyThatIsNoSaveIsRefused) {
  const std::string head = "POST /settings HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: http://" + host() +
                           "\r\nX-Cuewire-Token: " + settingsToken() + "\r\n" + ownerCookie;
  const struct {
    std::string rest;
    int status;
  } cases[] = {
      {"\r\n", 411},
      {"Content-Length: 12x\r\n\r\n", 400},
      {"Content-Length: " + std::to_string(kMaxSettingsBody + 1) + "\r\n\r\n", 413},
      {"Content-Length: 8\r\n\r\nnot json", 400},
      {"Content-Length: 2\r\n\r\n[]", 400},
      {"Content-Length: 22\r\n\r\n{\"values\":{\"debug\":1}}", 400}, // no version
  };
  for (const auto& c : cases) {
    net::TcpConn conn = test::connectFrom("127.0.0.1", port);
    ASSERT_TRUE(conn.writeAll(head + c.rest));
    EXPECT_EQ(parse(test::readUntilClosed(conn, 5s).bytes).status, c.status) << c.rest;
  }
  net::TcpConn cut = test::connectFrom("127.0.0.1", port);
  ASSERT_TRUE(cut.writeAll(head + "Content-Length: 100\r\n\r\n{\"version\":\"\""));
  cut.shutdownWrite();
  EXPECT_EQ(test::readUntilClosed(cut, 5s).bytes, "");
  EXPECT_EQ(slurp(), kFile);
}

// The port moves to a free one: the new listener answers, the old one closes; a port that
// cannot be opened is named and the old one stays.
TEST_F(SettingsPageTest, ThePortMovesOnlyToAPortThatOpens) {
  auto taken = net::Listener::open("0.0.0.0", 0);
  ASSERT_TRUE(taken);
  const Answer refused = post("/settings", {{"version", checkConfigFile(file).version},
                                            {"values", {{"broadcastPort", taken->port()}}}});
  EXPECT_EQ(refused.status, 422);
  EXPECT_NE(refused.body.find("\"broadcastPort\""), std::string::npos) << refused.body;
  EXPECT_NE(refused.body.find("Port " + std::to_string(taken->port()) + " kann nicht"), std::string::npos);
  EXPECT_EQ(slurp(), kFile);
  EXPECT_EQ(request("GET", "/status", "").status, 200) << "the old port stays";

  std::uint16_t freePort = 0;
  {
    auto probe = net::Listener::open("0.0.0.0", 0);
    ASSERT_TRUE(probe);
    freePort = probe->port();
  }
  const Json moved = save({{"broadcastPort", freePort}});
  ASSERT_TRUE(moved.value("ok", false)) << moved.dump();
  EXPECT_EQ(moved["later"], Json({"broadcastPort"}));
  EXPECT_EQ(moved["port"], freePort);
  EXPECT_EQ(request("GET", "/status", "", "", "127.0.0.1", freePort).status, 200);
  EXPECT_EQ(cfg->BroadcastPort, freePort);
  // The old listener closes once the save that moved it is answered.
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    asio::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    closed = static_cast<bool>(ec);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(closed) << "the old port no longer listens";
}

// A saved look reaches every open overlay page at once, and only when it changed; a page that
// connects later, on a port the same save moved to, starts with it.
TEST_F(SettingsPageTest, ASavedLookReachesTheOpenPagesAtOnce) {
  const auto lookOf = [](void (*change)(Config&)) {
    Config c = defaultCfg();
    change(c);
    return overlayLookEvent(c);
  };
  test::Page page(port);
  const std::string opening = page.connected(5s);
  ASSERT_NE(opening.find(overlayLookEvent(defaultCfg())), std::string::npos) << opening;
  const Json saved = save({{"overlayCover", false}, {"overlayDetails", {"bpm", "album"}}, {"overlayDesign", "square"}});
  ASSERT_TRUE(saved.value("ok", false)) << saved.dump();
  EXPECT_EQ(saved["now"], Json({"overlayCover", "overlayDetails", "overlayDesign"})) << "in the order sent";
  const auto square = [](Config& c) {
    c.OverlayCover = false;
    c.OverlayDetails = {"album", "bpm"};
    c.OverlayDesign = "square";
  };
  EXPECT_EQ(page.nextEvent(5s), lookOf(square));
  ASSERT_TRUE(save({{"overlayCover", false}, {"debug", true}}).value("ok", false));
  EXPECT_EQ(page.nextEvent(300ms), "") << "the look did not change: nothing sent";
  EXPECT_NE(slurp().find("\"overlayDetails\": [\n    \"bpm\",\n    \"album\"\n  ]"), std::string::npos) << slurp();

  std::uint16_t freePort = 0;
  {
    auto probe = net::Listener::open("0.0.0.0", 0);
    ASSERT_TRUE(probe);
    freePort = probe->port();
  }
  ASSERT_TRUE(save({{"broadcastPort", freePort}, {"overlayAlign", "right"}}).value("ok", false));
  test::Page moved(freePort);
  EXPECT_NE(moved.connected(5s).find(lookOf([](Config& c) {
    c.OverlayCover = false;
    c.OverlayDetails = {"album", "bpm"};
    c.OverlayDesign = "square";
    c.OverlayAlign = "right";
  })),
            std::string::npos);
}

// The test card reaches every overlay page as an event of its own; what plays, /nowplaying.json
// and the window's state stay.
TEST_F(SettingsPageTest, TheTestCardReachesThePagesAndNothingElse) {
  test::Page page(port);
  ASSERT_NE(page.connected(5s).find("retry: 2000"), std::string::npos) << "what plays at connect";
  const std::string before = test::roundTrip(port, "GET /nowplaying.json HTTP/1.0\r\n\r\n");
  EXPECT_EQ(post("/settings/test", Json::object()).status, 200);
  EXPECT_EQ(page.nextEvent(5s),
            "event: test\ndata: {\"artist\":\"Moonfold\",\"title\":\"Test Signal\",\"coverUrl\":\"\",\"seconds\":6}\n\n");
  EXPECT_EQ(test::roundTrip(port, "GET /nowplaying.json HTTP/1.0\r\n\r\n"), before);
  std::lock_guard lock(state.mu);
  EXPECT_EQ(state.lastTitle, "");
}

} // namespace
} // namespace cuewire
