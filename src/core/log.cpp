#include "core/log.hpp"

#include <cstdio>
#include <utility>

#include "core/config.hpp"
#include "platform/system.hpp"

namespace cuewire {
namespace {

LogSink& sink() {
  static LogSink current = [](std::string_view line) { platform::writeStdout(line); };
  return current;
}

void emit(std::string line) {
  line.push_back('\n');
  sink()(line);
}

} // namespace

LogSink setLogSink(LogSink s) { return std::exchange(sink(), std::move(s)); }

std::string ts() {
  const platform::TimeOfDay t = platform::localTimeOfDay();
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.hour, t.minute, t.second);
  return buf;
}

void logLine(std::string_view prefix, std::string_view msg) {
  // Built by appending: GCC 12 warns falsely (-Wrestrict, its bug 105329) about `"[" + text`
  // in optimised builds.
  std::string line = "[";
  line += ts();
  line += "] ";
  line += prefix;
  line += ' ';
  line += msg;
  emit(std::move(line));
}

void logOK(std::string_view m) { logLine("[+]", m); }
void logWarn(std::string_view m) { logLine("[!]", m); }
void logInfo(std::string_view m) { logLine("   ", m); }
void logTrack(std::string_view m) { logLine("[>]", m); }

void logDebug(std::string_view m) {
  if (debugOn) {
    logLine("[D]", m);
  }
}

void logRaw(std::string_view m) {
  if (debugOn) {
    emit(std::string(m));
  }
}

std::string boxRule(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += "\u2500";
  }
  return out;
}

void printLine(std::string_view text) { emit(std::string(text)); }

} // namespace cuewire
