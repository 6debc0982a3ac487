// The console log: "[HH:MM:SS] TAG message" lines on standard output, each in one write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <functional>
#include <string>
#include <string_view>

namespace cuewire {

std::string ts(); // local time of day, HH:MM:SS

void logLine(std::string_view prefix, std::string_view msg);
void logOK(std::string_view m);    // "[+]"
void logWarn(std::string_view m);  // "[!]"
void logInfo(std::string_view m);  // three blanks
void logTrack(std::string_view m); // "[>]"
void logDebug(std::string_view m); // "[D]", only while debugOn
void logRaw(std::string_view m);   // the text alone, only while debugOn

// The newest tagged lines (logOK, logWarn, logInfo, logTrack, logDebug), for the settings page:
// a DJ who started Cuewire with a double click has no console. Kept whatever the sink is.
inline constexpr std::size_t kRecentLogLines = 500;
inline constexpr std::size_t kRecentLogLineBytes = 2048; // a longer line is cut (at a character)
struct LoggedLine {
  std::uint64_t seq = 0; // numbers every line from 1
  std::string time;      // HH:MM:SS
  std::string tag;       // "[+]", "[!]", "   ", "[>]", "[D]"
  std::string text;
};
// The kept lines after `seq`, oldest first.
std::vector<LoggedLine> recentLog(std::uint64_t after = 0);

// The box-drawing character U+2500 `count` times: the rules of banners and dumps.
std::string boxRule(int count);

// A line without time and tag (banner, set-up guide, blank separators).
void printLine(std::string_view text);

// Where whole lines go, each with its line break: standard output unless a test captures
// them; an empty sink drops every line before it is formatted. Replace only while no other
// thread logs. Returns the sink it replaced.
using LogSink = std::function<void(std::string_view)>;
LogSink setLogSink(LogSink sink);

} // namespace cuewire
