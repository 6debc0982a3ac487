// The set's recording: what it writes, and a disk that fails under it.
#include "relay/recording.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/media.hpp"
#include "support/temp_dir.hpp"

namespace cuewire::relay {
namespace {

using namespace std::chrono_literals;

TEST(SetRecording, EveryUnitIsWrittenInOrderAndTheFileIsWholeAtTheEnd) {
  test::TempDir dir;
  const auto file = dir.path() / "sets" / "2026-12-16_21-07-45.ogg";
  std::string all;
  {
    auto recording = Recording::start(file);
    ASSERT_NE(recording, nullptr);
    for (int i = 0; i < 200; ++i) {
      const std::string units(static_cast<std::size_t>(1000 + i), static_cast<char>('a' + i % 26));
      recording->write(units);
      all += units;
    }
  }
  EXPECT_TRUE(test::fileBytes(file) == all) << "the folder was made, every unit written in order";
}

#ifndef _WIN32
TEST(SetRecording, ADiskThatFailsEndsTheRecordingWithOneWarningAndNothingWaits) {
  test::LogCapture log;
  auto recording = Recording::start("/dev/full"); // every write: no space left on the device
  ASSERT_NE(recording, nullptr);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) {
    recording->write(std::string(64 * 1024, 'x'));
  }
  recording.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the source's thread never waits for the disk";
  EXPECT_EQ(log.count("Recording /dev/full ended: "), 1) << log.all();
  EXPECT_EQ(log.count("the show goes on"), 1);
}
#endif

TEST(SetRecording, AFileThatCannotBeMadeIsSaidAndNothingStarts) {
  test::LogCapture log;
  test::TempDir dir;
  const auto blocker = dir.path() / "not-a-folder";
  std::ofstream(blocker) << "x";
  EXPECT_EQ(Recording::start(blocker / "set.ogg"), nullptr);
  EXPECT_EQ(log.count("not started"), 1) << log.all();
}

} // namespace
} // namespace cuewire::relay
