#include "support/log_capture.hpp"

#include <regex>

#include "core/config.hpp"
#include "core/log.hpp"
#include "platform/system.hpp"

namespace cuewire::test {

LogCapture::LogCapture() {
  setLogSink([this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() {
  setLogSink([](std::string_view line) { platform::writeStdout(line); });
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> LogCapture::untimed() const {
  static const std::regex stamp(R"(^\[\d\d:\d\d:\d\d\] )");
  std::vector<std::string> out;
  for (std::string line : lines()) {
    line.pop_back();
    out.push_back(std::regex_replace(line, stamp, "", std::regex_constants::format_first_only));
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

DebugScope::DebugScope(bool on) : saved_(debugOn) { debugOn = on; }

DebugScope::~DebugScope() { debugOn = saved_; }

} // namespace cuewire::test
