// Traktor's collection.nml read into an index. NML is XML: under NML/COLLECTION each ENTRY has
// ARTIST and TITLE attributes and child elements LOCATION (VOLUME, DIR, FILE), ALBUM (TITLE),
// INFO (GENRE, LABEL, KEY, RELEASE_DATE) and TEMPO (BPM). Read as a stream with expat, so a
// collection of 100 000 entries never sits in memory whole; what the file cannot be (a
// document type declaration, entities, elements nested deeper than any collection's, an
// element that never ends, a file past the size limit) ends the read with a reason.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "collection/index.hpp"
#include "platform/byte_reader.hpp"

namespace cuewire::collection {

inline constexpr std::size_t kMaxCollectionBytes = 512u << 20; // 80 MB holds 100 000 entries
inline constexpr std::size_t kMaxCollectionEntries = 1'000'000;
// How far the parser may read without an element, attribute list or text coming to an end.
inline constexpr std::size_t kMaxNmlElementBytes = 1u << 20;
// Elements open at once: Traktor's nest five deep.
inline constexpr int kMaxNmlDepth = 64;
// Album, label, genre and key are cut to this many bytes (at a character boundary), their
// control characters blanks: they go into every page's events and the post.
inline constexpr std::size_t kMaxDetailBytes = 256;

// Where a Traktor volume ("C:", "Macintosh HD") is on this machine: a local folder.
using Volumes = std::map<std::string, std::string, std::less<>>;

enum class PathStyle { windows, posix };
PathStyle nativePathStyle();

// The local path of a file Traktor names by volume, DIR ("/:Music/:House/:") and FILE; empty
// when this machine has no way to it. A volume in `volumes` goes to its folder; otherwise a
// drive ("C:") or a network share ("\\nas\music") is itself on Windows, and a Mac volume name is /Volumes/NAME on a POSIX system
// (where macOS also lists its boot volume).
std::string localPath(std::string_view volume, std::string_view dir, std::string_view file, const Volumes& volumes,
                      PathStyle style);

// Reads a collection. The error is a reason for the user ("the file ends inside the
// collection").
std::expected<Index, std::string> readNml(io::Reader& in, const Volumes& volumes, PathStyle style);

} // namespace cuewire::collection
