// The DJ's collection, kept current in the background: read once at start, and again when the
// file has changed (Traktor writes it when it saves or quits). The file's time and size are
// looked at after a look-up, at most once every 30 s, and it is read only when they changed;
// while a new index is read the old one serves, and a file that cannot be read leaves it in use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "collection/index.hpp"
#include "collection/nml.hpp"

namespace cuewire::collection {

inline constexpr std::chrono::seconds kCollectionLookInterval{30};

// Traktor's own collection under a Documents folder: the most recently written
// "Native Instruments/Traktor */collection.nml"; nothing when there is none.
std::optional<std::filesystem::path> findTraktorCollection(const std::filesystem::path& documents);

struct LibraryOptions {
  // The traktorCollection setting: nothing when it is absent, an empty path when it is off, else
  // a collection.nml or the folder that holds one.
  std::optional<std::filesystem::path> setting;
  // Where Traktor's own collection is looked for when the setting is absent (the Documents
  // folder on Windows); nothing where Traktor does not run.
  std::optional<std::filesystem::path> documents;
  Volumes volumes;
  PathStyle style = nativePathStyle();
  std::chrono::milliseconds lookInterval = kCollectionLookInterval;
};

class Library {
public:
  explicit Library(LibraryOptions options);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Starts the reading thread (false when the collection is off, there is nothing to look for,
  // or the thread could not be made: then every look-up finds nothing). The outcome of the first
  // read is logged.
  bool start();

  // The entries for a track, in the collection's order; nothing while no collection is read.
  // Asks for a look at the file.
  std::vector<Entry> find(std::string_view artist, std::string_view title);
  // The index in use (null before the first read succeeds).
  std::shared_ptr<const Index> index() const;
  // How many times an index was read whole (for tests).
  int reads() const;
  // The file the index in use was read from, and its tracks (for the settings page).
  struct Status {
    std::optional<std::filesystem::path> path; // nothing before the first read succeeds
    std::size_t tracks = 0;
  };
  Status status() const;

private:
  struct Stamp {
    std::filesystem::file_time_type written{};
    std::uintmax_t size = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };

  void run();
  void look(bool first);
  std::optional<std::filesystem::path> collectionPath() const;

  LibraryOptions options_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool wanted_ = false; // a look-up came since the last look
  std::shared_ptr<const Index> index_;
  Status status_;
  int reads_ = 0;
  std::thread thread_;

  // The reading thread's own.
  std::optional<std::filesystem::path> lastPath_;
  std::optional<Stamp> lastStamp_; // of the file last read, or last refused (one warning each)
};

} // namespace cuewire::collection
