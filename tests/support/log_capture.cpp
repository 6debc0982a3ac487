/*
 * Takes over the log sink while a LogCapture lives, and collects each line under mu_ so that other
 * threads may log while the test reads. The destructor puts the previous sink back, so nested
 * captures must end in reverse order; DebugScope treats debugOn the same way.
 */
#include "support/log_capture.hpp"

#include "core/config.hpp"
#include "core/log.hpp"

namespace cuewire::test {

LogCapture::LogCapture()
    : previous_(setLogSink([this](std::string_view line) {
        std::lock_guard lock(mu_);
        lines_.emplace_back(line);
        written_.notify_all();
      })) {}

LogCapture::~LogCapture() { setLogSink(std::move(previous_)); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool hasTimeStamp(std::string_view line) {
  const auto twoDigits = [&](std::size_t at, char maxFirst) {
    return line[at] >= '0' && line[at] <= maxFirst && line[at + 1] >= '0' && line[at + 1] <= '9';
  };
  // The length test comes first because twoDigits indexes without checking. A stamp such as
  // "[12:34:56] " is 11 characters, the number untimed() cuts off.
  return line.size() >= 11 && line[0] == '[' && twoDigits(1, '2') && line[3] == ':' && twoDigits(4, '5') &&
         line[6] == ':' && twoDigits(7, '5') && line[9] == ']' && line[10] == ' ';
}

std::vector<std::string> LogCapture::untimed() const {
  std::vector<std::string> out;
  for (std::string line : lines()) {
    // Drops the line break, which relies on each captured line ending in one.
    line.pop_back();
    out.push_back(hasTimeStamp(line) ? line.substr(11) : line);
  }
  return out;
}

std::string LogCapture::all() const {
  std::string out;
  for (const auto& l : lines()) {
    out += l;
  }
  return out;
}

int LogCapture::count(std::string_view text) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const std::string& line : lines_) {
    n += line.find(text) != std::string::npos ? 1 : 0;
  }
  return n;
}

bool LogCapture::waitFor(std::string_view text, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // Kept across wake-ups so that each line is searched once. Starting at 0 means a line written
  // before the call counts as well.
  std::size_t seen = 0;
  return written_.wait_for(lock, limit, [&] {
    for (; seen < lines_.size(); ++seen) {
      if (lines_[seen].find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  });
}

DebugScope::DebugScope(bool on) : saved_(debugOn) { debugOn = on; }

DebugScope::~DebugScope() { debugOn = saved_; }

} // namespace cuewire::test
