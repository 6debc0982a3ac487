/*
 * Tests the way of a setting from the settings page into the config file: the table that describes
 * the keys, the check of the values sent, and the save into the JSON text. withValues lays a JSON
 * object over a base Config and gives either the new Config or a list of errors that name their
 * key. keepRelayPasswords works on the JSON before that check, because the page may leave a
 * target's password out. saveValues works on the file itself and needs the version that
 * checkConfigFile gave when the file was read, so a change in between is noticed.
 */
#include "core/config_keys.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "core/relay_target.hpp"
#include "platform/system.hpp"
#include "support/temp_dir.hpp"

namespace cuewire {
namespace {

using Json = nlohmann::ordered_json;

// Binary mode keeps line ends as they are on disk, so the comparisons below are byte for byte. A
// file that cannot be opened gives an empty string, not an error.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every member the reader takes is described once, and described members are the reader's.
TEST(ConfigKeys, EveryKeyOfTheFileIsDescribedOnce) {
  std::set<std::string_view> seen;
  for (const ConfigKey& k : configKeys()) {
    // insert reports false in second when the key is in the set already, which is how a key
    // described twice shows up.
    EXPECT_TRUE(seen.insert(k.key).second) << k.key;
    EXPECT_FALSE(k.labelDe.empty() || k.labelEn.empty() || k.helpDe.empty() || k.helpEn.empty()) << k.key;
    EXPECT_FALSE(k.defaultDe.empty() || k.defaultEn.empty()) << k.key;
    Config c = defaultCfg();
    // The key is one the reader knows: a value for it changes what it reads.
    const Json value = configValue(c, k.key);
    // traktorCollection may be null here because it is optional and unset in the defaults; for
    // another key null would mean that configValue does not know it.
    EXPECT_FALSE(value.is_null() && k.key != "traktorCollection") << k.key;
  }
  Config full = defaultCfg();
  // Optional members are written only when set, so without this the loop below would not meet
  // traktorCollection. The text then holds the six basic members and this one.
  full.TraktorCollection = "x";
  const Json file = Json::parse(encodeConfig(full));
  for (const auto& [key, value] : file.items()) {
    EXPECT_NE(findConfigKey(key), nullptr) << key << " is written to the file but not described";
  }
  EXPECT_EQ(seen.size(), 36U) << "a new key needs its description here and on the settings page";
}

// The page's values pass the reader's rules, or each wrong one is named, and nothing is taken.
TEST(ConfigKeys, WrongValuesAreNamedEachAndNothingIsTaken) {
  // Each row is wrong by itself, often just past a limit: port 65536, a delay of 600.5,
  // overlayHide 3601 where 3600 is taken further down. The JSON library reads a brace list of
  // pairs that begin with a string as an object and other lists as an array, so {{"C:", 1}} is an
  // object and {1} an array.
  const struct {
    const char* key;
    Json value;
  } wrong[] = {
      {"broadcastPort", 0},       {"broadcastPort", 65536},   {"broadcastPort", 80.5},
      {"broadcastPort", "8000"},  {"announceDelay", -1},      {"announceDelay", 600.5},
      {"announceDelay", "5"},     {"broadcastPass", ""},      {"broadcastPass", "a\nb"},
      {"broadcastPass", 1234},    {"broadcastMount", "  "},   {"apiUrl", ""},
      {"coverHost", "a/b"},       {"coverHost", "x@evil"},    {"debug", "true"},
      {"tracklist", 1},           {"nowPlayingFile", 5},      {"nowPlayingFile", "a\tb"},
      {"traktorCollection", 7},   {"traktorVolumes", "C:"},   {"traktorVolumes", {{"C:", 1}}},
      {"traktorVolumes", {{"", "/mnt/c"}}}, {"traktorVolumes", {{"C:", ""}}}, {"noSuchKey", 1},
      {"twitchChannel", "two words"},       {"twitchChannel", "#"},     {"twitchChannel", std::string(26, 'a')},
      {"twitchCommands", "!song"},          {"twitchCommands", Json::array()}, {"twitchCommands", {"!song", ""}},
      {"twitchCommands", {"!song now"}},    {"twitchCommands", {"!s\x01"}},   {"twitchCommands", {1}},
      {"twitchToken", nullptr},             {"twitchToken", "a\rb"},          {"discordWebhook", 5},
      {"twitchAnnounce", "yes"},            {"overlayAlign", "middle"},       {"overlayAlign", "Right"},
      {"overlayCover", "off"},              {"overlayHide", -1},              {"overlayHide", 3601},
      {"overlayHide", 2.5},                 {"overlayDetails", "album"},      {"overlayDetails", {"album", "album"}},
      {"overlayDetails", {"colour"}},       {"overlayDetails", {1}},          {"overlayDesign", "../config"},
      {"overlayDesign", ".hidden"},         {"overlayDesign", "Card"},        {"overlayDesign", ""},
      {"overlayAccent", "#12345"},          {"overlayAccent", "red"},         {"overlayRadius", 41},
      {"overlaySize", 49},                  {"overlayHistory", 0},            {"overlayFont", "Arial"},
      {"overlayBackground", "glass"},       {"overlayTransition", "spin"},
      {"relays", "http://radio:8000/live"}, {"relays", {{{"name", "a"}}}},
      {"relays", {{{"name", "a"}, {"url", "http://radio:8000/"}, {"password", 5}}}},
      {"relays", {{{"name", "a"}, {"url", "ftp://radio/"}, {"password", "p"}}}},
      {"relays", {{{"name", "a"}, {"url", "http://u:p@radio/"}, {"password", "p"}}}},
      {"relays", {{{"name", "a"}, {"url", "http://radio:0/"}, {"password", "p"}}}},
      {"relays", {{{"name", "a"}, {"url", "http://radio/a b"}, {"password", "p"}}}},
      {"relays", {{{"name", "a"}, {"url", "http://radio/"}, {"user", "a:b"}, {"password", "p"}}}},
      {"relays", {{{"name", ""}, {"url", "http://radio/"}, {"password", "p"}}}},
      {"relays", {{{"name", "a"}, {"url", "http://radio/"}, {"password", ""}}}},
      {"relays", {{{"name", "a"}, {"url", "http://radio/"}, {"password", "p"}, {"extra", "x"}}}},
      {"relays", {{{"name", "a"}, {"url", "http://radio/"}, {"password", "p"}},
                  {{"name", "a"}, {"url", "http://other/"}, {"password", "p"}}}},
      {"recordSets", "yes"},
  };
  for (const auto& [key, value] : wrong) {
    // With postDetails right, exactly one error must come back and it must carry the wrong key.
    // The missing result also shows that the right value is not taken alone.
    const Json values = {{"postDetails", true}, {key, value}}; // a right value beside it
    const auto taken = withValues(defaultCfg(), values);
    ASSERT_FALSE(taken.has_value()) << key << " = " << value.dump();
    ASSERT_EQ(taken.error().size(), 1U) << key;
    EXPECT_EQ(taken.error()[0].key, key);
    EXPECT_FALSE(taken.error()[0].de.empty() || taken.error()[0].en.empty());
  }
  // Port 0, a slash in the host and 900 seconds, which is over the limit of 600, must give three
  // errors in one answer.
  const Json three = {{"broadcastPort", 0}, {"coverHost", "a/b"}, {"announceDelay", 900}};
  const auto named = withValues(defaultCfg(), three);
  ASSERT_FALSE(named.has_value());
  EXPECT_EQ(named.error().size(), 3U) << "every wrong field at once, not the first alone";
}

// Cuewire itself as a target would feed its own stream back as a source: refused, by every
// name of this machine, also when the port moves onto a target's.
TEST(ConfigKeys, ARelayToCuewireItselfIsRefusedAndTheOthersAreTaken) {
  // Builds a list with one target and no user. The comparison further down expects "source" there,
  // so that is the user a target gets when none is named.
  const auto relay = [](std::string url) {
    return Json::array({{{"name", "Radio"}, {"url", std::move(url)}, {"password", "p"}}});
  };
  for (const std::string url : {"http://127.0.0.1:8000/traktor", "http://localhost:8000/TRAKTOR", "http://[::1]:8000/traktor",
                                "http://127.0.0.2:8000/traktor"}) {
    const auto taken = withValues(defaultCfg(), {{"relays", relay(url)}});
    ASSERT_FALSE(taken.has_value()) << url;
    EXPECT_NE(taken.error()[0].en.find("is Cuewire itself"), std::string::npos) << taken.error()[0].en;
  }
  // Each URL differs from Cuewire's own address in one part, the port, the mount or the host, and
  // one difference is enough for it to be taken.
  for (const std::string url : {"http://127.0.0.1:8001/traktor", "http://127.0.0.1:8000/other", "http://radio.example.org:8000/traktor"}) {
    const auto taken = withValues(defaultCfg(), {{"relays", relay(url)}});
    ASSERT_TRUE(taken.has_value()) << url << ": " << taken.error()[0].en;
    EXPECT_EQ(taken->Relays, (std::vector<RelayTarget>{{"Radio", url, "source", "p"}}));
  }
  // The same target was taken above while Cuewire listened on 8000. It must now be held against
  // the port sent along with it, 8001, and not against the one in the base.
  const auto moved = withValues(defaultCfg(), {{"relays", relay("http://127.0.0.1:8001/traktor")}, {"broadcastPort", 8001}});
  EXPECT_FALSE(moved.has_value()) << "the port moved onto the target's";
}

// https on both builds (Linux: OpenSSL; the .exe: Schannel).
TEST(ConfigKeys, AnHttpsTargetIsTaken) {
  const Json values = {{"relays", Json::array({{{"name", "Radio"}, {"url", "https://radio.example.org:8443/live"},
                                                {"password", "p"}}})}};
  const auto taken = withValues(defaultCfg(), values);
  ASSERT_TRUE(taken.has_value()) << taken.error()[0].en;
  EXPECT_TRUE(parseRelayUrl(taken->Relays.at(0).url)->tls);
}

// The page can send a target without its password. keepRelayPasswords then fills it in from the
// running configuration, changing the JSON in place, before withValues checks it.
TEST(ConfigKeys, ATargetThePageSendsWithoutAPasswordKeepsItsOwn) {
  Config current = defaultCfg();
  current.Relays = {{"Radio", "http://radio:8000/live", "source", "secret1"}, {"Other", "http://other/", "dj", "secret2"}};
  // Three cases: a renamed target that gives its former name in "from", one that brings a new
  // password of its own, and one that the running configuration does not have.
  Json values = {{"relays", Json::array({{{"name", "Radio FM"}, {"url", "http://radio:8000/live"}, {"user", "source"}, {"from", "Radio"}},
                                         {{"name", "Other"}, {"url", "http://other/"}, {"user", "dj"}, {"password", "new"}},
                                         {{"name", "New"}, {"url", "http://new/"}, {"user", "source"}}})}};
  keepRelayPasswords(values, current);
  EXPECT_EQ(values["relays"][0]["password"], "secret1") << "renamed: its password by the name it had";
  // "from" is just a hint for finding the password and must be gone before the check, which
  // refuses members it does not know, as the row with "extra" shows.
  EXPECT_FALSE(values["relays"][0].contains("from"));
  EXPECT_EQ(values["relays"][1]["password"], "new");
  EXPECT_FALSE(values["relays"][2].contains("password")) << "a new target needs one: the check names it";
  // The third target still has no password, and that one gap is enough to refuse the whole list.
  EXPECT_FALSE(withValues(current, values).has_value());
}

// The base holds values that differ from the defaults, so the test can tell a key that was kept
// from one that was reset, and a null or empty value from one that was not sent.
TEST(ConfigKeys, RightValuesAreTakenOverTheBase) {
  Config base = defaultCfg();
  base.APIURL = "http://kept:1";
  base.TraktorCollection = "/music/collection.nml";
  const Json values = {{"broadcastPort", 9000},
                       {"announceDelay", 7.5},
                       {"nowPlayingFormat", ""},
                       {"postDetails", true},
                       {"coverHost", "[fe80::1]"},
                       {"traktorVolumes", {{"C:", "/mnt/c"}, {"Macintosh HD", "/mnt/mac"}}},
                       {"traktorCollection", nullptr},
                       {"twitchChannel", "#Moonfold_Live"},
                       {"twitchClientId", ""},
                       {"twitchCommands", {"!song", "!ID"}},
                       {"twitchToken", ""},
                       {"overlayAlign", "right"},
                       {"overlayHide", 3600},
                       {"overlayDetails", {"key", "album"}}};
  // Gives the empty twitchToken in the values something to remove; with the token unset the check
  // below would prove nothing.
  base.TwitchToken = "oauth-secret";
  const auto c = withValues(base, values);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->BroadcastPort, 9000);
  EXPECT_EQ(c->AnnounceDelay, 7.5);
  EXPECT_TRUE(c->PostDetails);
  EXPECT_EQ(c->CoverHost, "[fe80::1]");
  EXPECT_EQ(c->TraktorVolumes.at("Macintosh HD"), "/mnt/mac");
  EXPECT_FALSE(c->TraktorCollection.has_value()) << "null: Traktor's own collection again";
  EXPECT_EQ(c->APIURL, "http://kept:1") << "a key the page did not send stays";
  EXPECT_EQ(c->TwitchChannel, "#Moonfold_Live");
  EXPECT_EQ(c->TwitchCommands, (std::vector<std::string>{"!song", "!ID"}));
  EXPECT_EQ(c->TwitchToken, "") << "an empty secret takes it out";
  EXPECT_EQ(c->OverlayAlign, "right");
  EXPECT_EQ(c->OverlayHide, 3600);
  EXPECT_EQ(c->OverlayDetails, (std::vector<std::string>{"key", "album"})) << "as the page sent them";
  // The two commands sent replaced these three defaults as a whole; lists are not merged.
  EXPECT_EQ(defaultCfg().TwitchCommands, (std::vector<std::string>{"!song", "!np", "!track"}));
}

// Gives each save test a folder of its own. dir must stay declared before file, since members are
// initialized in that order and file is built from dir's path.
struct SaveFile : ::testing::Test {
  test::TempDir dir;
  std::filesystem::path file = dir.path() / "config.json";
  // An ASSERT needs a function that returns void, and its failure leaves this helper, not the test
  // that called it.
  void write(const std::string& text) { ASSERT_TRUE(platform::replaceFile(file, text, platform::FileAccess::ownerOnly)); }
  // Reads the version anew from the disk on each call, so a test that wants to play the page with
  // an old view must keep the string it got earlier.
  std::string version() { return checkConfigFile(file).version; }
};

// A save replaces the members it names (in any spelling the reader takes), adds the ones the
// file lacks unless they hold their default, takes a null one out, and keeps everything else
// as it was, unknown members and their order included.
TEST_F(SaveFile, KeepsEveryOtherMemberAndItsPlace) {
  write("{\n  \"BroadcastPort\": 8000,\n  \"streamDeck\": {\"page\": 2},\n  \"traktorCollection\": \"old.nml\",\n"
        "  \"apiUrl\": \"http://x:1\"\n}");
  // Traced through the file above: the port changes under the file's own spelling,
  // traktorCollection goes, and apiUrl is the same. tracklist false and the empty traktorVolumes
  // are defaults the file lacks, so they are not added, while announceDelay 2.5 is put at the end.
  const Json values = {{"broadcastPort", 9100},   {"traktorCollection", nullptr}, {"tracklist", false},
                       {"announceDelay", 2.5},    {"apiUrl", "http://x:1"},        {"traktorVolumes", Json::object()}};
  const auto saved = saveValues(file, values, version(), defaultCfg());
  ASSERT_TRUE(saved.has_value());
  // Members and order are kept but the layout is not: the text is written anew with two spaces of
  // indent, so the one-line streamDeck object now takes three lines.
  EXPECT_EQ(slurp(file), "{\n  \"BroadcastPort\": 9100,\n  \"streamDeck\": {\n    \"page\": 2\n  },\n"
                         "  \"apiUrl\": \"http://x:1\",\n  \"announceDelay\": 2.5\n}");
  // The caller can use the returned version for its next save without reading the file again.
  EXPECT_EQ(*saved, version()) << "the new version is the file's";
}

// A file changed since the page read it, or one that cannot be read whole, is never written.
TEST_F(SaveFile, RefusesAChangeMadeElsewhereAndABrokenFile) {
  write("{\n  \"apiUrl\": \"http://a:1\"\n}");
  const std::string seen = version();
  write("{\n  \"apiUrl\": \"http://b:2\"\n}"); // an editor saved meanwhile
  // seen belongs to the first text, so the save is refused although announceDelay itself was not
  // touched by the other change.
  const auto late = saveValues(file, Json{{"announceDelay", 3}}, seen, defaultCfg());
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind, SaveRefusal::changedElsewhere);
  EXPECT_EQ(slurp(file), "{\n  \"apiUrl\": \"http://b:2\"\n}");

  const std::string broken = "{\n  \"apiUrl\": \"http://b:2\",\n  \"broadcastPass\": \"geheim\"\n  \"debug\": true\n}";
  write(broken);
  const ConfigFileCheck check = checkConfigFile(file);
  ASSERT_TRUE(check.problem.has_value());
  // Without a language argument the notice comes in German.
  EXPECT_EQ(configNoticeText(*check.problem), "config.json fehlerhaft (Zeile 4, Spalte 9)");
  EXPECT_EQ(configNoticeText(*check.problem, Language::en), "config.json is broken (line 4, column 9)");
  // The version is the current one here, so the refusal comes from the broken text and not from a
  // change elsewhere.
  const auto refused = saveValues(file, Json{{"announceDelay", 3}}, check.version, defaultCfg());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, SaveRefusal::unusable);
  EXPECT_EQ(refused.error().problem.line, 4);
  EXPECT_EQ(slurp(file), broken);
}

// An empty version stands for a file that does not exist. The new file must start from the values
// in use, or a password that differs from the default would be lost with the first save.
TEST_F(SaveFile, AMissingFileIsWrittenFromTheRunningValues) {
  Config running = defaultCfg();
  running.BroadcastPass = "mine";
  EXPECT_EQ(version(), "");
  ASSERT_TRUE(saveValues(file, Json{{"announceDelay", 4}}, "", running).has_value());
  // Decoding over the defaults means that "mine" and the delay of 4 can come from nowhere but the
  // file.
  Config back = defaultCfg();
  ASSERT_TRUE(decodeConfig(slurp(file), back).has_value());
  EXPECT_EQ(back.BroadcastPass, "mine");
  EXPECT_EQ(back.AnnounceDelay, 4);
}

} // namespace
} // namespace cuewire
