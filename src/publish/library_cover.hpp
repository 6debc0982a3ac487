// What the DJ's own collection gives a track before any web search: its details (album,
// label, genre, year, tempo, key) from the index at once, and its cover from the track's own
// file, which Cuewire then serves at /cover/ID.
//
// A cover is read on a thread of its own and waited for a while at most: a file on a share
// that went away (a hung SMB or NFS mount) hangs every call, and the next tracks must still be
// published on time. A read that does not return in time keeps its thread; until it returns,
// nothing else on that drive or share is read, and at most kMaxCoverReads reads, hung ones
// included, are under way at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "collection/cover_art.hpp"
#include "collection/index.hpp"
#include "collection/library.hpp"

namespace cuewire {

inline constexpr int kMaxCoverReads = 2;

// The collection asked from now on; null for none. Set at start, by a save of the settings, and
// by tests. Returns the one asked before (its reading may still be under way).
std::shared_ptr<collection::Library> useLibrary(std::shared_ptr<collection::Library> library);

// The collection in use and what it holds; nothing while none is asked.
std::optional<collection::Library::Status> libraryStatus();

// The details of the track's first entry in the collection; empty when it has none. Looks in
// the index only (microseconds): fit for the thread that detected the track.
collection::Details libraryDetails(std::string_view artist, std::string_view title);

struct LibraryCover {
  std::string url;  // http://HOST:PORT/cover/ID
  std::string from; // the file it came from, for the log
};
// The cover of the first of the track's entries whose file exists and has one, kept in the
// cover cache; nothing when none has, or when the files did not answer within `wait`.
std::optional<LibraryCover> libraryCover(std::string_view artist, std::string_view title,
                                         std::chrono::milliseconds wait);

// How a file's cover is read and which volume a file is on; tests put stand-ins in.
struct CoverFileAccess {
  std::function<std::optional<collection::Picture>(const std::filesystem::path&)> read;
  std::function<std::string(const std::filesystem::path&)> volume;
};
CoverFileAccess defaultCoverFileAccess();
void setCoverFileAccess(CoverFileAccess access);
// True once no cover read is under way (hung ones included); false when `limit` passed first.
bool waitForCoverReads(std::chrono::milliseconds limit);

} // namespace cuewire
