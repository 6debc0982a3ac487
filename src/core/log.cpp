#include "core/log.hpp"

#include <cstdio>
#include <initializer_list>
#include <utility>

#include "core/config.hpp"
#include "core/text.hpp"
#include "platform/system.hpp"

namespace cuewire {
namespace {

LogSink& sink() {
  static LogSink current = [](std::string_view line) { platform::writeStdout(line); };
  return current;
}

// One line from its pieces, in one allocation; nothing at all when no sink listens.
void emit(std::initializer_list<std::string_view> pieces) {
  if (LogSink& to = sink()) {
    to(text::concat(pieces));
  }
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
  if (!sink()) {
    return; // nobody listens: not even the clock is read
  }
  emit({"[", ts(), "] ", prefix, " ", msg, "\n"});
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
    emit({m, "\n"});
  }
}

std::string boxRule(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += "\u2500";
  }
  return out;
}

void printLine(std::string_view text) { emit({text, "\n"}); }

} // namespace cuewire
