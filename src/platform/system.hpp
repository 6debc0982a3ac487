// What differs by operating system, apart from sockets: the executable's path, whole-file
// reading and writing, standard output and input, the local time of day, and how the process
// waits for its end when it has no window.
#pragma once

#include <chrono>
#include <ctime>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cuewire::platform {

// Called first thing in main: no signal may end the process on a closed pipe or socket, and
// on Windows the log goes to the console the program was started from, in UTF-8.
void prepareProcess();
// Puts back what prepareProcess changed in a console it shares (its output code page), so the
// console the user started Cuewire from is as it was. Called on every way out.
void restoreConsole();
// What must happen before an interrupt ends the process. On Windows it runs on the console's
// control thread (Ctrl+C, Ctrl+Break, the console closed); POSIX signals end the process
// without it, since a headless program has nothing to take down.
void setInterruptCleanup(void (*cleanup)());
// What the interrupt runs before the process ends: the cleanup first, then the console put back.
void cleanUpAfterInterrupt();

std::optional<std::filesystem::path> executablePath();
// The user's Documents folder as the shell knows it (it may be redirected, to OneDrive for
// one), where Windows programs such as Traktor keep their files; nothing on other systems.
std::optional<std::filesystem::path> documentsFolder();


struct FileError {
  enum Kind { notFound, unreadable } kind;
  std::string reason; // the system's words, for a message to the user
};
std::expected<std::string, FileError> readWholeFile(const std::filesystem::path& path);

enum class FileAccess {
  shared,    // readable as other files the user makes (text meant for other programs)
  ownerOnly, // readable and writable by its owner alone, from the first byte: it may hold a password
};
// Creates or replaces the file in one step, so a reader, or the next start after a crash or a
// full disk, finds the old bytes or the new, never half: they go to PATH.tmp beside it, are
// flushed to the disk, and that file then takes the old one's place (on Windows a reader
// holding the file open, as OBS does now and then, is waited for a moment). A replaced file
// keeps its mode (an owner-only one no more than its owner's bits), and, for a process run as
// root, its owner; a symbolic link is written
// through to its target and stays a link. The error is the system's words; the old file is
// then as it was.
std::expected<void, std::string> replaceFile(const std::filesystem::path& path, std::string_view bytes,
                                             FileAccess access = FileAccess::shared);

// Paths to and from UTF-8 text (messages, switches, the environment).
inline std::string pathText(const std::filesystem::path& path) {
  const std::u8string u = path.u8string();
  return {u.begin(), u.end()};
}
inline std::filesystem::path pathFromText(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// One write of the whole text to standard output; failures are ignored.
void writeStdout(std::string_view text);

// Returns once a line has been read from standard input, or at once when standard input
// has ended, failed or is not connected.
void waitForEnterOrEndOfInput();
// True when standard input is a terminal (a console on Windows) that a person could answer.
bool stdinIsTerminal();

// What separates the folders of a list in an environment variable (PATH, systemd's
// STATE_DIRECTORY).
#ifdef _WIN32
inline constexpr char kPathListSeparator = ';';
#else
inline constexpr char kPathListSeparator = ':';
#endif

// An environment variable's value as UTF-8, or nothing when it is not set or empty.
std::optional<std::string> environmentVariable(const char* name);

struct TimeOfDay {
  int hour;
  int minute;
  int second;
};
TimeOfDay localTimeOfDay();
TimeOfDay localTimeOfDay(std::chrono::system_clock::time_point t);
// The date and time of `t`, in local time or in UTC.
std::tm localCalendarTime(std::chrono::system_clock::time_point t);
std::tm utcCalendarTime(std::chrono::system_clock::time_point t);
// "2026-12-16T21:07:45Z": ISO 8601 in UTC, for what other programs read.
inline std::string utcText(std::chrono::system_clock::time_point t) {
  const std::tm tm = utcCalendarTime(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Ends the process at once with `status`, from any thread: no other thread is waited for and no
// library's exit code runs (on Windows no DLL's detach, which can wait on a lock a stopped thread
// held, or on WinHTTP's own threads). Nothing is lost by it: the log is written unbuffered and
// every file is replaced in one step.
[[noreturn]] void endProcess(int status);

// Blocks the calling thread for good. An interrupt (Ctrl+C, SIGINT, SIGTERM) ends the
// process with exit status 0.
[[noreturn]] void blockUntilInterrupted();

} // namespace cuewire::platform
