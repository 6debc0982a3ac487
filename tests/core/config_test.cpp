/*
 * Tests how the configuration is read from JSON, checked, written back and shared between threads.
 * loadConfigFrom gives a usable Config whatever the file holds: it fills gaps from the defaults
 * and logs what it cannot use, while loadNamedConfig turns an unusable file into an error.
 * decodeConfig and encodeConfig do the conversion, and several tests send values through both to
 * see that they survive. The config path, STATE_DIRECTORY and debugOn belong to the whole process,
 * so the tests that change them put them back at the end. The last test runs LiveConfig with a
 * writer beside a reader and with two editors at once.
 */
#include "core/config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <map>
#include <optional>

#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include "platform/system.hpp"
#include "support/log_capture.hpp"
#include "support/publish_fixture.hpp"
#include "support/temp_dir.hpp"

namespace cuewire {
namespace {

// The exact text of a fresh file: these six members in this order, two spaces of indent and no
// line end after the last brace. Optional members do not appear, so a change to the encoder's
// layout or order shows here first.
constexpr std::string_view kDefaultFile = "{\n"
                                          "  \"apiUrl\": \"http://overlay.local:3000\",\n"
                                          "  \"broadcastPort\": 8000,\n"
                                          "  \"broadcastMount\": \"/traktor\",\n"
                                          "  \"broadcastPass\": \"plumbax\",\n"
                                          "  \"debug\": false,\n"
                                          "  \"autoStartMinimized\": false\n"
                                          "}";

// The expected values start as the defaults, so a case names just the members that should differ:
// {.port = 9000} also demands that the other five stay as they are.
struct Fields {
  std::string api = "http://overlay.local:3000";
  std::int64_t port = 8000;
  std::string mount = "/traktor";
  std::string pass = "plumbax";
  bool debug = false;
  bool minimized = false;
};

using test::TempDir;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The checks are EXPECTs, so one wrong member does not hide the others, and context tells which
// case of a table failed.
void expectFields(const Config& c, const Fields& want, std::string_view context) {
  EXPECT_EQ(c.APIURL, want.api) << context;
  EXPECT_EQ(c.BroadcastPort, want.port) << context;
  EXPECT_EQ(c.BroadcastMount, want.mount) << context;
  EXPECT_EQ(c.BroadcastPass, want.pass) << context;
  EXPECT_EQ(c.Debug, want.debug) << context;
  EXPECT_EQ(c.AutoStartMinimized, want.minimized) << context;
}

TEST(Config, MissingFileIsCreatedWithTheDefaults) {
  TempDir dir;
  const auto file = dir.path() / "config.json";
  const Config c = loadConfigFrom(file);
  expectFields(c, {}, "defaults");
  EXPECT_EQ(slurp(file), kDefaultFile);
  EXPECT_EQ(encodeConfig(defaultCfg()), kDefaultFile);
#ifndef _WIN32
  // stat also reports the file type in st_mode; the mask 0777 leaves the permission bits, where
  // 0600 means that the owner alone can read and write.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U) << "the file holds the source password";
#endif
}

TEST(Config, FileContentsAreTakenMemberByMember) {
  struct Case {
    std::string_view name;
    std::string_view json;
    Fields want;
  };
  // Keys match in any letter case and the last match decides, so 1 followed by 2 gives port 2, and
  // a wrong type after "/a" gives the default again. Port 0 and an empty mount or password count
  // as gaps and are filled, but an empty apiUrl is a real value and stays. The twenty nines do not
  // fit into 64 bits, so the port stays 8000, whereas -1 fits and is passed on unchecked.
  const Case cases[] = {
      {"port only", R"({"broadcastPort": 9000})", {.port = 9000}},
      {"gaps filled",
       R"({"broadcastPort": 0, "broadcastMount": "", "broadcastPass": "", "apiUrl": ""})",
       {.api = ""}},
      {"port as text keeps the default, others still taken",
       R"({"broadcastPort": "9000", "broadcastPass": "s3cret"})",
       {.pass = "s3cret"}},
      {"not JSON", "port=9000", {}},
      {"top level not an object", "[1,2,3]", {}},
      {"trailing garbage", R"({"broadcastPort": 9000} x)", {}},
      {"key in capitals", R"({"BROADCASTPORT": 9001, "ApiUrl": "http://a:1"})", {.api = "http://a:1", .port = 9001}},
      {"exact key wins over a fold when it comes last", R"({"BroadcastPort": 1, "broadcastPort": 2})", {.port = 2}},
      {"null leaves the field", R"({"broadcastMount": null, "debug": true})", {.debug = true}},
      {"fraction is the wrong type", R"({"broadcastPort": 9000.5, "autoStartMinimized": true})",
       {.minimized = true}},
      {"number too large for the field", R"({"broadcastPort": 99999999999999999999})", {}},
      {"negative port is passed on", R"({"broadcastPort": -1})", {.port = -1}},
      {"unknown members ignored", R"({"volume": 11, "broadcastMount": "live"})", {.mount = "live"}},
      {"wrong type after a good value resets to the default",
       R"({"broadcastMount": "/a", "BROADCASTMOUNT": 5})", {}},
      {"bool as number is the wrong type", R"({"debug": 1})", {}},
      {"escapes decoded", R"({"broadcastPass": "p\u00e4ss\"w"})", {.pass = "p\u00e4ss\"w"}},
  };
  for (const auto& c : cases) {
    // A new folder for each case keeps the file of one case from being found by the next.
    TempDir dir;
    const auto file = dir.path() / "config.json";
    ASSERT_TRUE(platform::replaceFile(file, c.json));
    expectFields(loadConfigFrom(file), c.want, c.name);
    EXPECT_EQ(slurp(file), c.json) << c.name << ": an existing file is never rewritten";
  }
}

// A file that cannot be used never passes unnoticed: a warning names it with the parser's
// reason and place, the defaults are in effect, the file stays as it is; a named file (the
// service's) is an error instead, so the service never comes up on the built-in password.
TEST(Config, AFileThatCannotBeUsedIsNamedWithItsReasonAndPlace) {
  // line and column count from 1 and stay 0 when the text is valid JSON but its content is
  // refused, because then the parser has no place to give.
  struct Case {
    std::string name;
    std::string json;
    std::string reason; // after "cannot be used: "
    int line;
    int column;
  };
  const std::vector<Case> cases = {
      {"trailing comma", "{\n  \"broadcastPort\": 9000,\n  \"broadcastPass\": \"geheim\",\n}",
       "line 4, column 1: syntax error while parsing object key - unexpected '}'; expected string literal", 4, 1},
      {"a Windows path with single backslashes", "{\"broadcastPass\": \"geheim\",\n \"nowPlayingFile\": \"C:\\OBS\\np.txt\"}",
       "line 2, column 24: syntax error while parsing value - invalid string: forbidden character after backslash; "
       "last read: '\"C:\\O'",
       2, 24},
      {"a password that is a number", "{\"broadcastPass\": 1234, \"broadcastPort\": 9000}",
       "broadcastPass is not a text", 0, 0},
      {"a password that is a list, in capitals", "{\"BroadcastPass\": [\"a\"]}", "BroadcastPass is not a text", 0, 0},
      {"not an object", "[1, 2]", "the file is not a JSON object", 0, 0},
      {"empty", "", "line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal",
       1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir.path() / "config.json";
    ASSERT_TRUE(platform::replaceFile(file, c.json));
    // The capture starts after the file is written, and the comparison takes the full list of
    // lines, so a second warning would fail the case as well.
    test::LogCapture log;
    std::optional<ConfigProblem> problem;
    expectFields(loadConfigFrom(file, &problem), {}, c.name);
    EXPECT_EQ(log.untimed(), std::vector<std::string>{"[!] Config file " + platform::pathText(file) +
                                                      " cannot be used: " + c.reason +
                                                      " \u2014 running on the defaults, the file is left as it is"});
    ASSERT_TRUE(problem.has_value());
    EXPECT_EQ(problem->kind, ConfigProblem::broken);
    EXPECT_EQ(problem->line, c.line);
    EXPECT_EQ(problem->column, c.column);
    EXPECT_EQ(slurp(file), c.json) << "left untouched";

    // The same file through the other entry point: the reason has the same wording, but it comes
    // back as the error instead of being logged, and no defaults are handed out.
    const auto named = loadNamedConfig(file);
    ASSERT_FALSE(named.has_value());
    EXPECT_EQ(named.error(), "Config file " + platform::pathText(file) + " cannot be used: " + c.reason);
    EXPECT_EQ(slurp(file), c.json);
  }
  // A good file says nothing; a null password is as good as none (the default fills it in).
  TempDir dir;
  const auto file = dir.path() / "config.json";
  // The password ends up as the default, yet port 9000 is taken and nothing is logged: null is a
  // gap, unlike the number and the list in the cases above.
  ASSERT_TRUE(platform::replaceFile(file, R"({"broadcastPass": null, "broadcastPort": 9000})"));
  test::LogCapture quiet;
  std::optional<ConfigProblem> problem;
  expectFields(loadConfigFrom(file, &problem), {.port = 9000}, "null password");
  EXPECT_FALSE(problem.has_value());
  EXPECT_TRUE(quiet.lines().empty());
}

// The package's build names /etc/cuewire/config.json itself: a missing one is an error there,
// never a new file with the built-in password.
TEST(Config, ANamedFileThatMustExist) {
  TempDir dir;
  const auto file = dir.path() / "config.json";
  const auto missing = loadNamedConfig(file, MissingConfig::isAnError);
  ASSERT_FALSE(missing.has_value());
  // Just the beginning is compared, because the reason after the colon comes from the system and
  // its wording can differ.
  EXPECT_TRUE(missing.error().starts_with("Cannot read config file " + platform::pathText(file) + ": ")) << missing.error();
  EXPECT_FALSE(std::filesystem::exists(file));
  // The same call without the second argument creates the file, so MissingConfig decides this and
  // a caller that must not create one has to say so.
  ASSERT_TRUE(loadNamedConfig(file).has_value());
  EXPECT_EQ(slurp(file), kDefaultFile) << "without that rule a named file is created";
}

// Relative paths of ours are taken from the config file's folder, never the working folder.
TEST(Config, FilesOfOursBesideTheConfigFileOrInTheServicesStateFolder) {
  TempDir dir;
  // useConfigFile changes the path for the whole process. The old one is kept and put back in the
  // last line, or later tests would resolve their paths against a folder that is gone.
  const auto saved = cfgPath();
  useConfigFile(dir.path() / "config.json");
  const auto state = platform::environmentVariable("STATE_DIRECTORY");
  // A run under a service manager could have the variable set, and then the tracklist folder below
  // would not be the one beside the config file.
  test::unsetEnv("STATE_DIRECTORY");
  Config c = defaultCfg();
  c.NowPlayingFile = "obs/np.txt";
  EXPECT_EQ(nowPlayingPath(c), dir.path() / "obs" / "np.txt");
  c.NowPlayingFile = platform::pathText(dir.path() / "abs.txt");
  EXPECT_EQ(nowPlayingPath(c), dir.path() / "abs.txt");
  EXPECT_EQ(tracklistFolder(c), dir.path() / "tracklists");
  // The variable may hold several folders, joined by the platform's path separator; the first one
  // counts, so "state" is expected and "other" is not.
  test::setEnv("STATE_DIRECTORY", platform::pathText(dir.path() / "state") + platform::kPathListSeparator +
                                      platform::pathText(dir.path() / "other"));
  EXPECT_EQ(tracklistFolder(c), dir.path() / "state" / "tracklists") << "the service's state folder";
  // A relative TracklistFolder is still taken from the config file's folder, even while
  // STATE_DIRECTORY is set.
  c.TracklistFolder = "lists";
  EXPECT_EQ(tracklistFolder(c), dir.path() / "lists") << "the key wins";
  c.TracklistFolder = platform::pathText(dir.path() / "elsewhere");
  EXPECT_EQ(tracklistFolder(c), dir.path() / "elsewhere");
  // An unset variable and an empty one are different things, so the test restores whichever it
  // found.
  if (state) {
    test::setEnv("STATE_DIRECTORY", *state);
  } else {
    test::unsetEnv("STATE_DIRECTORY");
  }
  useConfigFile(saved);
}

// A save that cannot be written (here a folder stands at the temporary name) leaves the old
// file whole and says why.
TEST(Config, ASaveThatCannotBeWrittenLeavesTheOldFileWhole) {
  TempDir dir;
  const auto file = dir.path() / "config.json";
  const std::string old = "{\n  \"apiUrl\": \"http://old:1\",\n  \"broadcastPass\": \"geheim\"\n}";
  ASSERT_TRUE(platform::replaceFile(file, old, platform::FileAccess::ownerOnly));
  // A folder cannot be opened as a file for writing, so the save fails before any byte of the new
  // text is stored, whatever rights the test runs with.
  std::filesystem::create_directory(dir.path() / "config.json.tmp");
  const auto failed = saveApiUrl(file, "http://new:2", defaultCfg());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, ConfigProblem::unwritable);
  // The kind is fixed, but the reason is the system's text and differs between platforms, so it
  // just has to be there.
  EXPECT_FALSE(failed.error().reason.empty());
  EXPECT_EQ(slurp(file), old);
}

#ifndef _WIN32
// A save that the disk cuts short (here the file size limit: the same EFBIG/ENOSPC failure
// half-way through the write) leaves the old file whole and nothing beside it; a file left
// at the temporary name (a link, say) is never written through.
TEST(Config, ASaveCutShortLeavesTheOldFileWhole) {
  TempDir dir;
  const auto file = dir.path() / "config.json";
  const std::string old = "{\n  \"apiUrl\": \"http://old:1\",\n  \"broadcastPass\": \"geheim\"\n}";
  ASSERT_TRUE(platform::replaceFile(file, old, platform::FileAccess::ownerOnly));
  // By default SIGXFSZ ends the process when a write passes the size limit. With the signal
  // ignored, the write fails with EFBIG instead, and the save can report that.
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // Lowers the soft limit alone; with the hard limit left as it was, the process may raise the
  // soft one again. The new text reaches 47 characters with the closing quote of the URL, so the
  // cut at 40 falls inside the URL.
  small.rlim_cur = 40; // the new text is longer
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto cut = saveApiUrl(file, "http://new-overlay.example:3000", defaultCfg());
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // The limit and the handler are back before the first assertion, because the limit holds for
  // every file the process writes and a failed ASSERT would leave the test at once.
  std::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind, ConfigProblem::unwritable);
  EXPECT_EQ(cut.error().reason, "File too large");
  EXPECT_EQ(slurp(file), old);
  // A leftover half-written file would hold parts of the configuration, so the failed save has to
  // remove it.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "config.json.tmp"));

  const auto victim = dir.path() / "victim";
  std::ofstream(victim) << "not ours";
  // The link stands at the temporary name and points at the other file. A save that opened the
  // name and followed the link would overwrite the victim, so its text is checked as well as the
  // new config.
  std::filesystem::create_symlink(victim, dir.path() / "config.json.tmp");
  ASSERT_TRUE(saveApiUrl(file, "http://new:2", defaultCfg()).has_value());
  EXPECT_EQ(slurp(victim), "not ours");
  EXPECT_EQ(slurp(file), "{\n  \"apiUrl\": \"http://new:2\",\n  \"broadcastPass\": \"geheim\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The permissions hold for the file after a replacement too, not just for one newly created.
  EXPECT_EQ(st.st_mode & 0777, 0600U);
}
#endif

TEST(Config, BytesThatAreNotUtf8CostOnlyTheirCharacter) {
  test::LogCapture log;
  TempDir dir;
  const auto file = dir.path() / "config.json";
  // A password with "\xdf" saved in a legacy code page, beside settings that must still count.
  const std::string json = "{\"broadcastPort\": 9100, \"broadcastPass\": \"Stra\xdf" "e\", \"broadcastMount\": \"/live\"}";
  ASSERT_TRUE(platform::replaceFile(file, json));
  // In UTF-8 the byte 0xdf opens a sequence of two bytes, but e cannot be the second one. So that
  // one byte becomes the replacement character and the e survives, as do the port before it and
  // the mount after it.
  expectFields(loadConfigFrom(file), {.port = 9100, .mount = "/live", .pass = "Stra\uFFFDe"}, "repaired");
  EXPECT_EQ(log.untimed(), std::vector<std::string>{"[!] Config file " + file.string() +
                                                    " is not valid UTF-8 \u2014 unreadable bytes taken as \uFFFD"});
  EXPECT_EQ(slurp(file), json) << "the file is left as it is";

  test::LogCapture quiet;
  ASSERT_TRUE(platform::replaceFile(file, R"({"broadcastPass": "Stra\u00dfe \u00df"})"));
  expectFields(loadConfigFrom(file), {.pass = "Stra\u00dfe \u00df"}, "valid UTF-8");
  EXPECT_TRUE(quiet.lines().empty());
}

TEST(Config, EncodingEscapesHtmlCharactersAndKeepsFieldOrder) {
  Config c = defaultCfg();
  c.APIURL = "http://h:3000/?a=1&b=<2>";
  c.BroadcastPort = 9000;
  c.BroadcastPass = "\u00fc\"\\";
  c.Debug = true;
  EXPECT_EQ(encodeConfig(c), "{\n"
                             "  \"apiUrl\": \"http://h:3000/?a=1\\u0026b=\\u003c2\\u003e\",\n"
                             "  \"broadcastPort\": 9000,\n"
                             "  \"broadcastMount\": \"/traktor\",\n"
                             "  \"broadcastPass\": \"\u00fc\\\"\\\\\",\n"
                             "  \"debug\": true,\n"
                             "  \"autoStartMinimized\": false\n"
                             "}");
  // The escapes are a matter of spelling alone: reading the text must give back the same URL and
  // password.
  Config back = defaultCfg();
  ASSERT_TRUE(decodeConfig(encodeConfig(c), back).has_value());
  EXPECT_EQ(back.APIURL, c.APIURL);
  EXPECT_EQ(back.BroadcastPass, c.BroadcastPass);
}

// The optional members are written only when set, after the six, so a file without them
// stays as it was and one with them keeps them when the window saves.
TEST(Config, OptionalMembersOnlyWhenSet) {
  Config c = defaultCfg();
  // decodeConfig changes just the members that the text names; the others keep what c held before,
  // here the defaults that show up again in the encoded text.
  ASSERT_TRUE(decodeConfig(R"({"nowPlayingFile": "C:\\OBS\\jetzt <läuft>.txt", "NOWPLAYINGFORMAT": "{title} by {artist}",
                               "tracklist": true})",
                           c));
  EXPECT_EQ(c.NowPlayingFile, "C:\\OBS\\jetzt <l\u00e4uft>.txt");
  EXPECT_EQ(c.NowPlayingFormat, "{title} by {artist}");
  EXPECT_TRUE(c.Tracklist);
  EXPECT_EQ(encodeConfig(c), "{\n"
                             "  \"apiUrl\": \"http://overlay.local:3000\",\n"
                             "  \"broadcastPort\": 8000,\n"
                             "  \"broadcastMount\": \"/traktor\",\n"
                             "  \"broadcastPass\": \"plumbax\",\n"
                             "  \"debug\": false,\n"
                             "  \"autoStartMinimized\": false,\n"
                             "  \"nowPlayingFile\": \"C:\\\\OBS\\\\jetzt \\u003cl\u00e4uft\\u003e.txt\",\n"
                             "  \"nowPlayingFormat\": \"{title} by {artist}\",\n"
                             "  \"tracklist\": true\n"
                             "}");
  Config back = defaultCfg();
  ASSERT_TRUE(decodeConfig(encodeConfig(c), back));
  EXPECT_EQ(back.NowPlayingFile, c.NowPlayingFile);
  EXPECT_EQ(back.NowPlayingFormat, c.NowPlayingFormat);
  EXPECT_TRUE(back.Tracklist);
  // Wrong types fall back to "off", as any member's do.
  ASSERT_TRUE(decodeConfig(R"({"nowPlayingFile": 5, "tracklist": "yes"})", back));
  // back still held a file name and tracklist true from the round trip, so a wrong type has to
  // reset the member and not merely skip it.
  EXPECT_EQ(back.NowPlayingFile, "");
  EXPECT_FALSE(back.Tracklist);
}

// What reading `file` logged: nothing when `warning` is empty, else that one warning about it.
void expectConfigWarning(const test::LogCapture& log, const std::filesystem::path& file, std::string_view warning,
                         std::string_view json) {
  // The empty case returns early and demands a completely empty log, so a warning about anything
  // else fails it too.
  if (warning.empty()) {
    EXPECT_EQ(log.all(), "") << json;
    return;
  }
  // An ASSERT, because the next line reads element 0 and an empty list has none. It leaves this
  // helper alone; the calling test goes on with its next case.
  ASSERT_EQ(log.untimed().size(), 1U) << json;
  EXPECT_EQ(log.untimed()[0], "[!] Config file " + platform::pathText(file) + ": " + std::string(warning));
}

// The on-air delay: seconds, a fraction allowed; a value out of range is named and clamped,
// one of another type is no delay.
TEST(Config, AnnounceDelayInSecondsWithinItsRange) {
  using namespace std::chrono_literals;
  struct Case {
    std::string_view json;
    std::chrono::milliseconds want;
    std::string_view warning; // "" for none
  };
  // Seconds become whole milliseconds: 2.5 gives 2500, and 0.0004 is 0.4 ms and gives 0. The limit
  // 600 itself passes without a warning. 1e300 must be clamped before it becomes an integer count,
  // since no integer type could hold it. The settings page's check refuses such values, but a file
  // edited by hand is loaded with the nearest one allowed.
  const Case cases[] = {
      {R"({})", 0ms, ""},
      {R"({"announceDelay": 8})", 8000ms, ""},
      {R"({"ANNOUNCEDELAY": 2.5})", 2500ms, ""},
      {R"({"announceDelay": 0.0004})", 0ms, ""},
      {R"({"announceDelay": 600})", 600000ms, ""},
      {R"({"announceDelay": 900})", 600000ms, "announceDelay 900 is outside 0 to 600 seconds \u2014 using 600"},
      {R"({"announceDelay": -1.5})", 0ms, "announceDelay -1.5 is outside 0 to 600 seconds \u2014 using 0"},
      {R"({"announceDelay": 1e300})", 600000ms, "announceDelay 1e+300 is outside 0 to 600 seconds \u2014 using 600"},
      {R"({"announceDelay": "10"})", 0ms, ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto file = dir.path() / "config.json";
    ASSERT_TRUE(platform::replaceFile(file, c.json));
    test::LogCapture log;
    const Config loaded = loadConfigFrom(file);
    EXPECT_EQ(announceDelay(loaded), c.want) << c.json;
    expectConfigWarning(log, file, c.warning, c.json);
  }
  Config c = defaultCfg();
  c.AnnounceDelay = 2.5;
  // The closing brace in the search text makes sure that the delay is the last member and is
  // written as 2.5, without further digits.
  EXPECT_NE(encodeConfig(c).find("\"announceDelay\": 2.5\n}"), std::string::npos);
  EXPECT_EQ(encodeConfig(defaultCfg()).find("announceDelay"), std::string::npos) << "only when set";
}

TEST(Config, ChatKeysAreOptionalAndAChannelThatIsNoneSaysSo) {
  TempDir dir;
  const auto file = dir.path() / "config.json";
  struct Case {
    std::string_view json;
    std::string_view channel;
    std::vector<std::string> commands;
    std::string_view warning;
  };
  const std::vector<std::string> defaults{"!song", "!np", "!track"};
  // The command list is taken whole or not at all: one number among the texts brings back all
  // three defaults, without a warning. A channel name with a space is dropped to an empty one, and
  // that is logged, because the chat would otherwise stay off without a reason.
  const Case cases[] = {
      {R"({})", "", defaults, ""},
      {R"({"twitchChannel": "#Moonfold_Live", "TwitchCommands": ["!id"]})", "#Moonfold_Live", {"!id"}, ""},
      {R"({"twitchCommands": "!song"})", "", defaults, ""},
      {R"({"twitchCommands": ["!song", 3]})", "", defaults, ""},
      {R"({"twitchChannel": "moon fold"})", "", defaults,
       "twitchChannel \"moon fold\" is no Twitch channel name \u2014 the chat stays off"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(platform::replaceFile(file, c.json));
    test::LogCapture log;
    const Config loaded = loadConfigFrom(file);
    EXPECT_EQ(loaded.TwitchChannel, c.channel) << c.json;
    EXPECT_EQ(loaded.TwitchCommands, c.commands) << c.json;
    expectConfigWarning(log, file, c.warning, c.json);
  }
  // Written only when set; read back the same.
  const std::string plain = encodeConfig(defaultCfg());
  // Searching for the bare prefixes covers the chat and webhook keys together, whatever follows
  // the prefix.
  for (const char* key : {"twitch", "discord"}) {
    EXPECT_EQ(plain.find(key), std::string::npos) << key;
  }
  Config c = defaultCfg();
  c.TwitchChannel = "moonfold";
  c.TwitchCommands = {"!song"};
  c.TwitchAnnounce = true;
  c.DiscordWebhook = "https://discord.com/api/webhooks/1/x";
  // back starts from the defaults, whose three commands must be replaced by the single one, not
  // joined with it.
  Config back = defaultCfg();
  ASSERT_TRUE(decodeConfig(encodeConfig(c), back).has_value());
  EXPECT_EQ(back.TwitchChannel, "moonfold");
  EXPECT_EQ(back.TwitchCommands, std::vector<std::string>{"!song"});
  EXPECT_TRUE(back.TwitchAnnounce);
  EXPECT_EQ(back.DiscordWebhook, c.DiscordWebhook);
}

// A relay target that cannot be used is named and left out at load; the others start.
TEST(Config, RelayTargetsThatCannotBeUsedAreNamedAndLeftOut) {
  TempDir dir;
  const auto file = dir.path() / "config.json";
  // started lists the names of the targets that remain after loading, in the order of the file.
  struct Case {
    std::string_view json;
    std::vector<std::string> started;
    std::string_view warning;
  };
  // In the second case the wrong type of the whole list means no targets and no warning, while a
  // fault within one target is logged with its name. The target "Me" is refused against the
  // default port 8000 and mount /traktor, since that file sets neither. Two targets may not share
  // a name, so one "Radio" remains.
  const Case cases[] = {
      {R"({"relays": [{"name": "Radio", "url": "http://radio:8000/live", "password": "p"}]})", {"Radio"}, ""},
      {R"({"relays": "http://radio:8000/live"})", {}, ""},
      {R"({"relays": [{"name": "Me", "url": "http://localhost:8000/traktor", "password": "p"}, )"
       R"({"name": "Radio", "url": "http://radio/", "password": "p"}]})",
       {"Radio"},
       "relay \"Me\" is Cuewire itself (this machine, port 8000, mount /traktor): the stream would come back as a "
       "source \u2014 not started"},
      {R"({"relays": [{"name": "Radio", "url": "http://radio/", "password": "p"}, )"
       R"({"name": "Radio", "url": "http://other/", "password": "q"}]})",
       {"Radio"}, "relay \"Radio\": another target has that name \u2014 not started"},
      {R"({"relays": [{"name": "Radio", "url": "radio:8000", "password": "p"}]})", {},
       "relay \"Radio\": \"radio:8000\" is no relay URL: the URL must begin with http:// or https:// \u2014 not started"},
      {R"({"relays": [{"name": "Radio", "url": "http://radio/", "password": 5}]})", {},
       "relay \"Radio\": a target needs a password without control characters \u2014 not started"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(platform::replaceFile(file, c.json));
    test::LogCapture log;
    const Config loaded = loadConfigFrom(file);
    std::vector<std::string> names;
    for (const RelayTarget& t : loaded.Relays) {
      names.push_back(t.name);
    }
    EXPECT_EQ(names, c.started) << c.json;
    expectConfigWarning(log, file, c.warning, c.json);
    // The search includes the quotes, since a bare p also occurs in ordinary words of the
    // warnings, such as "http".
    EXPECT_EQ(log.all().find("\"p\""), std::string::npos) << "no password in the log";
  }
}

TEST(Config, CollectionKeysAreOptionalAndKeptAsWritten) {
  TempDir dir;
  const auto file = dir.path() / "config.json";
  // The path is global to the process, so it is kept here and set back at the end of the test.
  const auto saved = cfgPath();
  useConfigFile(file); // a relative collection path is taken from the config file's folder
  struct Case {
    std::string_view json;
    // Two kinds of nothing: nullopt means that the key is not set, an empty path that the
    // collection is turned off.
    std::optional<std::filesystem::path> collection;
    std::map<std::string, std::string, std::less<>> volumes;
    std::string_view host;
    bool postDetails;
    std::string_view warning;
  };
  const Case cases[] = {
      {R"({})", std::nullopt, {}, "127.0.0.1", false, ""},
      {R"({"traktorCollection": ""})", std::filesystem::path(), {}, "127.0.0.1", false, ""},
      {R"({"traktorCollection": "nml/collection.nml"})", dir.path() / "nml/collection.nml", {}, "127.0.0.1", false, ""},
      {R"({"traktorCollection": 3})", std::nullopt, {}, "127.0.0.1", false, ""},
      {R"({"traktorVolumes": {"C:": "/mnt/dj-c", "Macintosh HD": "/mnt/mac"}})", std::nullopt,
       {{"C:", "/mnt/dj-c"}, {"Macintosh HD", "/mnt/mac"}}, "127.0.0.1", false, ""},
      {R"({"traktorVolumes": {"C:": "/mnt/dj-c", "D:": 4}})", std::nullopt, {}, "127.0.0.1", false, ""},
      {R"({"coverHost": "192.168.1.20", "postDetails": true})", std::nullopt, {}, "192.168.1.20", true, ""},
      {R"({"coverHost": "[fe80::1]"})", std::nullopt, {}, "[fe80::1]", false, ""},
      {R"({"coverHost": "evil.example/x?"})", std::nullopt, {}, "127.0.0.1", false,
       "coverHost \"evil.example/x?\" is no host name or address \u2014 using 127.0.0.1"},
  };
  for (const Case& c : cases) {
    // Each case overwrites the same file, because useConfigFile points at this path and relative
    // paths depend on it.
    ASSERT_TRUE(platform::replaceFile(file, c.json));
    test::LogCapture log;
    const Config loaded = loadConfigFrom(file);
    EXPECT_EQ(traktorCollectionSetting(loaded), c.collection) << c.json;
    EXPECT_EQ(loaded.TraktorVolumes, c.volumes) << c.json;
    EXPECT_EQ(coverHost(loaded), c.host) << c.json;
    EXPECT_EQ(loaded.PostDetails, c.postDetails) << c.json;
    expectConfigWarning(log, file, c.warning, c.json);
  }
  // Written only when set, "" included (it turns the collection off); read back the same.
  EXPECT_EQ(encodeConfig(defaultCfg()).find("traktorCollection"), std::string::npos);
  Config c = defaultCfg();
  c.TraktorCollection = "";
  c.TraktorVolumes = {{"C:", "/mnt/dj-c"}};
  c.CoverHost = "dj-laptop.local";
  c.PostDetails = true;
  const std::string encoded = encodeConfig(c);
  // The text ends with the optional members in this fixed order, and the nested volumes are
  // indented by two more spaces. An empty traktorCollection must be written out, unlike an empty
  // text for other optional keys.
  EXPECT_NE(encoded.find("  \"traktorCollection\": \"\",\n  \"traktorVolumes\": {\n    \"C:\": \"/mnt/dj-c\"\n  },\n"
                         "  \"coverHost\": \"dj-laptop.local\",\n  \"postDetails\": true\n}"),
            std::string::npos)
      << encoded;
  Config back = defaultCfg();
  ASSERT_TRUE(decodeConfig(encoded, back));
  // Compares the optional itself, so an empty text that came back as "not set" would fail here.
  EXPECT_EQ(back.TraktorCollection, c.TraktorCollection);
  EXPECT_EQ(back.TraktorVolumes, c.TraktorVolumes);
  EXPECT_EQ(back.CoverHost, c.CoverHost);
  EXPECT_TRUE(back.PostDetails);
  useConfigFile(saved);
}

TEST(Config, DebugSwitchesInAnyLetterCase) {
  // A switch has to match as a whole apart from its letter case: "debug" without a dash and
  // "--debug=1" both leave debugging off, as does an empty list.
  const std::pair<std::vector<std::string_view>, bool> cases[] = {
      {{"-V"}, true}, {{"--DEBUG"}, true}, {{"-d"}, true},   {{"-Debug"}, true},
      {{"--verbose"}, true}, {{"-x", "debug"}, false}, {{}, false}, {{"--debug=1"}, false},
  };
  for (const auto& [args, want] : cases) {
    // debugOn is global, so it is cleared before each case; otherwise a case that expects false
    // could see the true of the one before.
    debugOn = false;
    scanDebugSwitches(args);
    // The message reads args[0] only when there is one, since the empty list is a case as well.
    EXPECT_EQ(debugOn, want) << (args.empty() ? "" : args[0]);
  }
  // Leaves debugging off for the tests that run after this one.
  debugOn = false;
}

// A save replaces the configuration while sources, pages and the publisher read it: a reader
// sees the values of one save together, and two edits at once keep both changes.
TEST(LiveConfig, ReadersSeeWholeSavesAndEditsKeepEachOther) {
  LiveConfig live;
  // Sets the starting value whose mount is /traktor. The reader below has to accept it until the
  // writer's first save lands.
  live = defaultCfg();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) {
      Config c = defaultCfg();
      // Sixty-four characters are more than the usual small buffer inside a string, so the text
      // lies on the heap, where a reader that saw half of a save would likely find mixed content
      // or freed memory.
      c.APIURL = std::string(64, i % 2 ? 'x' : 'y');
      // URL and mount change together, x with /x and y with /y, so a mixed pair would show that
      // one read saw two saves.
      c.BroadcastMount = i % 2 ? "/x" : "/y";
      live.set(std::move(c));
    }
    stop = true;
  });
  while (!stop) {
    // Both members are read from this one snapshot. Two separate calls to get could fall on either
    // side of a save and give a mixed pair although nothing is wrong.
    const auto c = live.get();
    ASSERT_TRUE((c->APIURL == std::string(64, 'x') && c->BroadcastMount == "/x") ||
                (c->APIURL == std::string(64, 'y') && c->BroadcastMount == "/y") || c->BroadcastMount == "/traktor");
  }
  // Joining before the second part makes sure that no set is still under way. A late one would
  // overwrite the counts with a fresh default configuration.
  writer.join();

  // Each edit reads a value and writes it back. If two edits could start from the same
  // configuration, the later one would undo the other's change and a count would end up short.
  std::thread ports([&] {
    for (int i = 0; i < 1000; ++i) {
      live.edit([](Config& c) { ++c.BroadcastPort; });
    }
  });
  for (int i = 0; i < 1000; ++i) {
    live.edit([](Config& c) { c.AnnounceDelay += 1; });
  }
  ports.join();
  // The writer's last save left port 8000 and no delay, so a thousand steps on each side give 9000
  // and 1000. The delay passes the limit of 600 because edit applies the change as it is and
  // checks no range.
  EXPECT_EQ(live->BroadcastPort, 8000 + 1000);
  EXPECT_EQ(live->AnnounceDelay, 1000);
}

} // namespace
} // namespace cuewire
