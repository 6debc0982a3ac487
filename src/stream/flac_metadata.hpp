// FLAC metadata blocks as the Ogg FLAC mapping carries them: the first packet is 0x7F "FLAC",
// the mapping's version and header count, "fLaC" and the STREAMINFO block; each later header
// packet holds metadata blocks (a byte of last-flag and type, a 24-bit big-endian length,
// the body). The VORBIS_COMMENT block (type 4) is a Vorbis comment without the framing bit.
#pragma once

#include <optional>
#include <string_view>

namespace cuewire {

inline constexpr std::string_view kOggFlacMagic = "\x7F" "FLAC";
// The first packet's bytes before its STREAMINFO block: 0x7F "FLAC", two version bytes, two
// bytes of header count, "fLaC".
inline constexpr std::size_t kOggFlacPrefixBytes = 13;
inline constexpr unsigned kFlacVorbisCommentType = 4;

struct FlacBlocks {
  std::optional<std::string_view> vorbisComment; // the body of the first VORBIS_COMMENT block
  bool truncated = false;                        // a block's length ran past the packet
  bool sawLast = false;                          // the block flagged last was among them
};

// Walks the metadata blocks in `blocks`, skipping each by its length (a PICTURE of megabytes
// included), until the one flagged last, the end of the bytes, or a length that lies.
FlacBlocks walkFlacMetadata(std::string_view blocks);

} // namespace cuewire
