// What the DJ's own collection gives a track before any web search: its details (album,
// label, genre, year, tempo, key) from the index at once, and its cover from the track's own
// file, which Cuewire then serves at /cover/ID.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "collection/index.hpp"
#include "collection/library.hpp"

namespace cuewire {

// The collection asked from now on; null for none. Set at start, and by tests.
void useLibrary(std::shared_ptr<collection::Library> library);

// The details of the track's first entry in the collection; empty when it has none. Looks in
// the index only (microseconds): fit for the thread that detected the track.
collection::Details libraryDetails(std::string_view artist, std::string_view title);

struct LibraryCover {
  std::string url;  // http://HOST:PORT/cover/ID
  std::string from; // the file it came from, for the log
};
// The cover of the first of the track's entries whose file exists and has one, kept in the
// cover cache; nothing when none has. Reads files: for the publisher's thread.
std::optional<LibraryCover> libraryCover(std::string_view artist, std::string_view title);

} // namespace cuewire
