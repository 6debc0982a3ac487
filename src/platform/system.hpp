// What differs by operating system, apart from sockets: the executable's path, whole-file
// reading and writing, standard output and input, the local time of day, and how the process
// waits for its end when it has no window.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cuewire::platform {

// Called first thing in main: no signal may end the process on a closed pipe or socket, and
// on Windows the log goes to the console the program was started from.
void prepareProcess();

std::optional<std::filesystem::path> executablePath();

enum class FileError { notFound, unreadable };
std::expected<std::string, FileError> readWholeFile(const std::filesystem::path& path);
// Creates or replaces the file; where files have permission bits it is left readable and
// writable by its owner only, since it may hold a password.
bool writeWholeFile(const std::filesystem::path& path, std::string_view bytes);

// One write of the whole text to standard output; failures are ignored.
void writeStdout(std::string_view text);

// Returns once a line has been read from standard input, or at once when standard input
// has ended, failed or is not connected.
void waitForEnterOrEndOfInput();

struct TimeOfDay {
  int hour;
  int minute;
  int second;
};
TimeOfDay localTimeOfDay();
TimeOfDay localTimeOfDay(std::chrono::system_clock::time_point t);

// Blocks the calling thread for good. An interrupt (Ctrl+C, SIGINT, SIGTERM) ends the
// process with exit status 0.
[[noreturn]] void blockUntilInterrupted();

} // namespace cuewire::platform
