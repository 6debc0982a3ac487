// The Vorbis comment header (Vorbis I specification, section 5): vendor string and user
// comments, of which ARTIST, TITLE, TRACKTITLE and COMMENT name the track.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cuewire {

inline constexpr std::uint32_t kMaxVorbisVendorBytes = 65536;
inline constexpr std::uint32_t kMaxVorbisCommentBytes = 65536;
inline constexpr std::uint32_t kMaxVorbisComments = 256;

struct TrackTags {
  std::string artist;
  std::string title;
};

// `data` is the comment packet after its 7-byte header (type 3 and "vorbis"). Logs the
// vendor, every field read and the result; both texts empty when nothing was found.
TrackTags parseVorbisCommentPacket(std::string_view data);

} // namespace cuewire
