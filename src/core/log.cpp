/*
 * Formats log lines, hands each to a replaceable sink as one string and keeps the newest tagged
 * ones in memory. The tagged helpers go through logLine, which sends a line out first and stores
 * it afterwards; logRaw and printLine reach the sink alone, so recentLog does not return their
 * text. The kept lines and their counter share one mutex, which is not held while the sink runs.
 */
#include "core/log.hpp"

#include <cstdio>
#include <deque>
#include <mutex>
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

std::mutex recentMu;
std::deque<LoggedLine> recent;
std::uint64_t recentSeq = 0;

void keep(std::string time, std::string_view tag, std::string_view msg) {
  // Built before the lock is taken, so that copying and cutting the text hold up no other thread.
  LoggedLine line{.seq = 0, .time = std::move(time), .tag = std::string(tag), .text = std::string(text::truncateUtf8(msg, kRecentLogLineBytes))};
  std::lock_guard lock(recentMu);
  // Numbered under the same lock that appends it, so the deque stays in ascending order of seq.
  // After 501 lines it holds numbers 2 to 501.
  line.seq = ++recentSeq;
  if (recent.size() == kRecentLogLines) {
    recent.pop_front();
  }
  recent.push_back(std::move(line));
}

} // namespace

std::vector<LoggedLine> recentLog(std::uint64_t after) {
  std::lock_guard lock(recentMu);
  std::vector<LoggedLine> out;
  for (const LoggedLine& line : recent) {
    if (line.seq > after) {
      out.push_back(line);
    }
  }
  return out;
}

LogSink setLogSink(LogSink s) { return std::exchange(sink(), std::move(s)); }

std::string ts() {
  const platform::TimeOfDay t = platform::localTimeOfDay();
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.hour, t.minute, t.second);
  return buf;
}

void logLine(std::string_view prefix, std::string_view msg) {
  std::string time = ts();
  // emit comes before keep because its pieces only view the time, which keep then takes over by
  // move.
  emit({"[", time, "] ", prefix, " ", msg, "\n"});
  keep(std::move(time), prefix, msg);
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
