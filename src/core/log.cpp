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

void emit(std::string_view text) {
  LogSink& to = sink();
  if (!to) {
    return;
  }
  std::string line;
  line.reserve(text.size() + 1);
  line += text;
  line += '\n';
  to(line);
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
  LogSink& to = sink();
  if (!to) {
    return; // nobody listens: not even the clock is read
  }
  // Built by appending into one allocation: GCC 12 warns falsely (-Wrestrict, its bug 105329)
  // about `"[" + text` in optimised builds.
  const std::string time = ts();
  std::string line;
  line.reserve(time.size() + prefix.size() + msg.size() + 5);
  line += '[';
  line += time;
  line += "] ";
  line += prefix;
  line += ' ';
  line += msg;
  line += '\n';
  to(line);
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
    emit(m);
  }
}

std::string boxRule(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += "\u2500";
  }
  return out;
}

void printLine(std::string_view text) { emit(text); }

} // namespace cuewire
