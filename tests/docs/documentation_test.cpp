// The documents a newcomer reads name everything the program takes and answers: every key of
// config.json in the README's reference (its table and both example files) and in the man page,
// every route the router answers in the README's table of routes.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "core/config_keys.hpp"
#include "server/router.hpp"
#include "support/temp_dir.hpp"

namespace cuewire {
namespace {

const std::filesystem::path kSource = CUEWIRE_SOURCE_DIR;

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    const auto end = text.find('\n', at);
    out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) {
      break;
    }
    at = end + 1;
  }
  return out;
}

// The text from the heading line `heading` to the next heading of its level or a higher one
// (a line in a code block is no heading).
std::string section(const std::string& text, const std::string& heading) {
  const std::size_t level = heading.find(' ');
  std::string out;
  bool inside = false, code = false;
  for (const std::string& line : lines(text)) {
    if (line.starts_with("```")) {
      code = !code;
    }
    const std::size_t hashes = line.find_first_not_of('#');
    const bool isHeading = !code && hashes != 0 && hashes != std::string::npos && line[hashes] == ' ';
    if (inside && isHeading && hashes <= level) {
      break;
    }
    if (!inside && line == heading) {
      inside = true;
    }
    if (inside) {
      out += line + "\n";
    }
  }
  EXPECT_FALSE(out.empty()) << "no heading \"" << heading << "\"";
  return out;
}

// The ```json blocks of a text.
std::vector<std::string> jsonBlocks(const std::string& text) {
  std::vector<std::string> out;
  for (auto at = text.find("```json\n"); at != std::string::npos; at = text.find("```json\n", at + 1)) {
    const auto body = at + 8;
    out.push_back(text.substr(body, text.find("\n```", body) - body));
  }
  return out;
}

const std::string kReference = "## Reference";

TEST(Documentation, EveryKeyIsInTheReadmesReferenceItsExamplesAndTheManPage) {
  const std::string readme = fileText(kSource / "README.md");
  const std::string reference = section(readme, kReference);
  const std::string keysTable = section(reference, "### config.json keys");
  const std::string man = fileText(kSource / "packaging" / "cuewire.1");
  std::set<std::string> keys;
  for (const ConfigKey& k : configKeys()) {
    keys.insert(std::string(k.key));
  }
  for (const std::string& key : keys) {
    EXPECT_NE(keysTable.find("\n| `" + key + "` |"), std::string::npos) << key << " has no row in the README's keys";
    EXPECT_NE(man.find(".B " + key + "\n"), std::string::npos) << key << " is not in the man page";
  }
  // Every row names a key the program reads: none left from an older version.
  for (const std::string& line : lines(keysTable)) {
    if (line.starts_with("| `")) {
      const std::string key = line.substr(3, line.find('`', 3) - 3);
      EXPECT_TRUE(keys.contains(key)) << "the README describes " << key << ", which the program does not read";
    }
  }
  // A complete file for Windows and one for the service: every key, each file one the
  // program takes as it is.
  const auto examples = jsonBlocks(section(reference, "### Complete examples"));
  ASSERT_EQ(examples.size(), 2U) << "one for Windows, one for the service";
  for (const std::string& example : examples) {
    const auto json = nlohmann::json::parse(example, nullptr, false);
    ASSERT_TRUE(json.is_object()) << example;
    std::set<std::string> named;
    for (const auto& [key, value] : json.items()) {
      named.insert(key);
    }
    EXPECT_EQ(named, keys) << example;
    test::TempDir dir;
    std::ofstream(dir.path() / "config.json") << example;
    const auto loaded = loadNamedConfig(dir.path() / "config.json", MissingConfig::isAnError);
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error());
  }
}

// True when `line` names `path` as a route: behind a backtick or a blank, and not as the start
// of a longer path ("/settings" in "/settings/state").
bool namesPath(const std::string& line, std::string_view path) {
  for (auto at = line.find(path); at != std::string::npos; at = line.find(path, at + 1)) {
    const char before = at == 0 ? ' ' : line[at - 1];
    const std::size_t after = at + path.size();
    const char next = after < line.size() ? line[after] : ' ';
    const bool ends = path.ends_with('/') || next == '`' || next == '?' || next == ' ' || next == ',' || next == ')';
    if ((before == '`' || before == ' ') && ends) {
      return true;
    }
  }
  return false;
}

TEST(Documentation, EveryRouteIsInTheReadmesTableOfRoutes) {
  const std::string routes = section(section(fileText(kSource / "README.md"), kReference), "### Routes");
  std::vector<std::string> rows;
  for (const std::string& line : lines(routes)) {
    if (line.starts_with("| ")) {
      rows.push_back(line);
    }
  }
  ASSERT_FALSE(rows.empty());
  const auto documented = [&rows](std::string_view method, std::string_view path) {
    for (const std::string& row : rows) {
      if (row.find(method) != std::string::npos && (path.empty() || namesPath(row, path))) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(documented("SOURCE", "")) << "the source on the mount";
  EXPECT_TRUE(documented("PUT", ""));
  for (const RouteRow& route : routeTable()) {
    EXPECT_TRUE(documented(route.method, route.path)) << route.method << " " << route.path;
  }
}

} // namespace
} // namespace cuewire
