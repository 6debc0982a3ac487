// Captures log lines for the duration of a test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"

namespace cuewire::test {

class LogCapture {
public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line written, each with its line break.
  std::vector<std::string> lines() const;
  // The lines without their "[HH:MM:SS] " time stamps and line breaks; plain lines as they are.
  std::vector<std::string> untimed() const;
  std::string all() const;
  // Waits until a line holding `text` has been written; false when `limit` passed first.
  bool waitFor(std::string_view text, std::chrono::milliseconds limit) const;
  // How many lines hold `text`.
  int count(std::string_view text) const;

private:
  mutable std::mutex mu_;
  mutable std::condition_variable written_;
  std::vector<std::string> lines_;
  LogSink previous_; // a capture inside another hands the log back to it
};

// True when `line` begins with a "[HH:MM:SS] " time stamp.
bool hasTimeStamp(std::string_view line);

// Sets debugOn for the scope and restores it afterwards.
class DebugScope {
public:
  explicit DebugScope(bool on);
  ~DebugScope();

private:
  bool saved_;
};

} // namespace cuewire::test
