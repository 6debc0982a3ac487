// The cover of a track's own file: the picture embedded in it (front cover first) as TagLib
// reads it from MP3 (ID3v2.2 to 2.4), M4A (covr), FLAC (PICTURE), Ogg Vorbis and Opus
// (METADATA_BLOCK_PICTURE), AIFF and WAV (their ID3 chunk); failing that, an image beside the
// file named cover, folder, front or album (.jpg, .jpeg, .png, any letter case). Files are
// opened for reading only. A read may hang on a share that went away: never call these where
// others wait without a deadline. A picture
// over the size limit, or whose bytes are no JPEG, PNG, WebP or GIF, does not count.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cuewire::collection {

inline constexpr std::size_t kMaxPictureBytes = 8u << 20;
// A folder holding more files than this is no album's folder (a whole collection in one
// place, say): its listing is not read through for a folder picture.
inline constexpr std::size_t kMaxFolderEntries = 10'000;

struct Picture {
  std::string bytes;
  std::string_view type; // "image/jpeg", from the bytes themselves
  std::string from;      // where it came from, for the log: the audio file, or the image's path
};

// The image type the bytes begin with, or nothing when they are none of the four.
std::optional<std::string_view> imageType(std::string_view bytes);

// Nothing, with one debug line saying why, when the file cannot be read or has no cover.
std::optional<Picture> embeddedPicture(const std::filesystem::path& audio);
std::optional<Picture> folderPicture(const std::filesystem::path& audio);
// The embedded picture, else the folder's.
std::optional<Picture> coverOf(const std::filesystem::path& audio);

} // namespace cuewire::collection
