#include "app/command_line.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace cuewire {
namespace {

struct Parsed {
  std::optional<std::u8string> configFile;
  bool help = false;
  bool version = false;
  std::vector<std::string> unknown;
  bool error = false;
};

Parsed parse(std::vector<std::string_view> args, std::optional<std::string_view> variable) {
  const CommandLine cl = parseCommandLine(args, variable);
  Parsed p{.configFile = std::nullopt, .help = cl.help, .version = cl.version, .unknown = cl.unknown,
           .error = cl.error.has_value()};
  if (cl.configFile) {
    p.configFile = cl.configFile->u8string();
  }
  return p;
}

TEST(CommandLine, Table) {
  struct Case {
    std::vector<std::string_view> args;
    std::optional<std::string_view> variable;
    std::optional<std::u8string> configFile;
    std::vector<std::string> unknown;
    bool error = false;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt, std::nullopt, {}},
      {{"--config", "a.json"}, std::nullopt, u8"a.json", {}},
      {{"--config=a.json"}, std::nullopt, u8"a.json", {}},
      {{}, "from-env.json", u8"from-env.json", {}},
      {{}, "", std::nullopt, {}}, // set but empty: as if unset
      {{"--config=a.json"}, "from-env.json", u8"a.json", {}},
      {{"--config", "-d"}, std::nullopt, u8"-d", {}}, // the value is taken as it is
      {{"--config"}, std::nullopt, std::nullopt, {}, true},
      {{"--config="}, "from-env.json", u8"from-env.json", {}, true},
      {{"-D", "--Verbose", "x", "--configx", "-config"}, std::nullopt, std::nullopt, {"x", "--configx", "-config"}},
      {{"--config=M\xC3\xBCller/\xE2\x98\x83.json"}, std::nullopt, u8"M\u00FCller/\u2603.json", {}},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (auto a : c.args) {
      trace += std::string(a) + " ";
    }
    SCOPED_TRACE(trace + "| " + std::string(c.variable.value_or("(unset)")));
    const Parsed p = parse(c.args, c.variable);
    EXPECT_EQ(p.configFile.has_value(), c.configFile.has_value());
    if (p.configFile && c.configFile) {
      EXPECT_EQ(std::filesystem::path(*p.configFile), std::filesystem::path(*c.configFile));
    }
    EXPECT_EQ(p.unknown, c.unknown);
    EXPECT_EQ(p.error, c.error);
    EXPECT_FALSE(p.help);
    EXPECT_FALSE(p.version);
  }
}

TEST(CommandLine, HelpAndVersion) {
  EXPECT_TRUE(parse({"-h"}, std::nullopt).help);
  EXPECT_TRUE(parse({"-d", "--help"}, std::nullopt).help);
  EXPECT_TRUE(parse({"--version"}, std::nullopt).version);
  EXPECT_EQ(versionText(), "Cuewire 0.5.3\n");
  EXPECT_TRUE(helpText().starts_with("Usage: cuewire [--config PATH] [-d] [--settings-link | --new-settings-key]\n"));
  const std::string_view link[] = {"--settings-link"};
  const std::string_view renew[] = {"--new-settings-key"};
  EXPECT_TRUE(parseCommandLine(link, std::nullopt).settingsLink);
  EXPECT_TRUE(parseCommandLine(link, std::nullopt).unknown.empty());
  EXPECT_TRUE(parseCommandLine(renew, std::nullopt).newSettingsKey);
  EXPECT_NE(helpText().find("CUEWIRE_CONFIG"), std::string::npos);
}

#ifdef _WIN32
TEST(CommandLine, PathsAreReadAsUtf8) {
  const CommandLine cl = parseCommandLine(std::vector<std::string_view>{"--config=C:\\M\xC3\xBCller\\c.json"}, {});
  ASSERT_TRUE(cl.configFile);
  EXPECT_EQ(cl.configFile->wstring(), L"C:\\M\u00FCller\\c.json");
}
#endif

} // namespace
} // namespace cuewire
