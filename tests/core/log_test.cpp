#include "core/log.hpp"

#include <gtest/gtest.h>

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
  // What follows the closing bracket of the time stamp.
  const std::string_view tails[] = {" [+] ok\n", " [!] x\n", "     info\n", " [>] NOW\n", " [D] dbg\n"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_TRUE(test::hasTimeStamp(lines[i])) << lines[i];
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

TEST(Log, AnEmptySinkDropsEveryLine) {
  test::DebugScope debug(true);
  test::LogCapture capture;
  LogSink previous = setLogSink(nullptr);
  logWarn("dropped");
  logDebug("dropped");
  logRaw("dropped");
  printLine("dropped");
  EXPECT_FALSE(setLogSink(std::move(previous))); // what was set is what comes back
  logWarn("kept");
  EXPECT_EQ(capture.untimed(), std::vector<std::string>{"[!] kept"});
}

TEST(Log, TimeOfDayIsTwoDigitsEach) {
  const std::string t = ts();
  EXPECT_EQ(t.size(), 8U);
  EXPECT_TRUE(test::hasTimeStamp("[" + t + "] ")) << t;
}

} // namespace
} // namespace cuewire
