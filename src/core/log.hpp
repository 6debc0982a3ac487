// The console log: "[HH:MM:SS] TAG message" lines on standard output, each in one write.
#pragma once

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
