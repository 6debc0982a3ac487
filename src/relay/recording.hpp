// A set's recording: the source's whole units from its connect to its end, appended to a file
// by a thread of its own (a disk that hangs or fills never holds the source). Each unit is
// written and flushed whole, so the file is valid up to its last complete page even when the
// program ends abruptly.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "relay/stream_cut.hpp"

namespace cuewire::relay {

// What waits for the disk; a disk slower than the stream past this ends the recording.
inline constexpr std::size_t kRecordingQueueBytes = 16 * 1024 * 1024;

// ".ogg", ".mp3", ".aac", or ".audio" for a stream of another kind.
std::string_view recordingExtension(StreamFormat format);

class Recording {
public:
  // Creates `file` (its folder too) and starts the writer; nothing when the file cannot be made
  // (said in the log).
  static std::unique_ptr<Recording> start(const std::filesystem::path& file);
  // Lets the writer finish what waits; a writer held by a disk that hangs is left to end on its own.
  ~Recording();
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  // Whole units of the stream, copied for the writer.
  void write(std::string_view units);
  const std::filesystem::path& file() const { return file_; }

private:
  struct Shared;
  explicit Recording(std::filesystem::path file, std::shared_ptr<Shared> shared);
  std::filesystem::path file_;
  std::shared_ptr<Shared> shared_;
};

} // namespace cuewire::relay
