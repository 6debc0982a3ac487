#include "core/log.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "core/config.hpp"
#include "support/log_capture.hpp"

namespace cuewire {
namespace {

TEST(Log, LineFormatPerHelper) {
  test::DebugScope debug(true);
  test::LogCapture capture;
  logOK("ok");
  logWarn("x");
  logInfo("info");
  logTrack("NOW");
  logDebug("dbg");
  logRaw("raw text");
  printLine("");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 7U);
  const std::regex stamp(R"(^\[([01]\d|2[0-3]):[0-5]\d:[0-5]\d\] )");
  // What follows the closing bracket of the time stamp.
  const std::string_view tails[] = {" [+] ok\n", " [!] x\n", "     info\n", " [>] NOW\n", " [D] dbg\n"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_TRUE(std::regex_search(lines[i], stamp)) << lines[i];
    EXPECT_EQ(lines[i].substr(10), tails[i]);
  }
  EXPECT_EQ(lines[5], "raw text\n");
  EXPECT_EQ(lines[6], "\n");
}

TEST(Log, DebugAndRawAreSilentWithoutDebug) {
  test::DebugScope debug(false);
  test::LogCapture capture;
  logDebug("hidden");
  logRaw("hidden");
  logWarn("shown");
  EXPECT_EQ(capture.untimed(), std::vector<std::string>{"[!] shown"});
}

TEST(Log, TimeOfDayIsTwoDigitsEach) {
  EXPECT_TRUE(std::regex_match(ts(), std::regex(R"(\d\d:\d\d:\d\d)"))) << ts();
}

} // namespace
} // namespace cuewire
