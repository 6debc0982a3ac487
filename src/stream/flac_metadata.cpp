/*
 * Steps from one FLAC metadata block header to the next and returns the first Vorbis comment body
 * as a view into the caller's bytes, which must outlive the result.
 */
#include "stream/flac_metadata.hpp"

#include <cstddef>

namespace cuewire {

FlacBlocks walkFlacMetadata(std::string_view blocks) {
  FlacBlocks out;
  std::size_t pos = 0;
  while (blocks.size() - pos >= 4) {
    const auto flagAndType = static_cast<unsigned char>(blocks[pos]);
    const std::size_t length = (std::size_t{static_cast<unsigned char>(blocks[pos + 1])} << 16) |
                               (std::size_t{static_cast<unsigned char>(blocks[pos + 2])} << 8) |
                               std::size_t{static_cast<unsigned char>(blocks[pos + 3])};
    pos += 4;
    // Stopping here keeps pos within the input, so the unsigned subtraction in the loop condition
    // cannot wrap.
    if (length > blocks.size() - pos) {
      out.truncated = true;
      break;
    }
    if ((flagAndType & 0x7F) == kFlacVorbisCommentType && !out.vorbisComment) {
      out.vorbisComment = blocks.substr(pos, length);
    }
    pos += length;
    if ((flagAndType & 0x80) != 0) {
      out.sawLast = true; // the last metadata block
      break;
    }
  }
  return out;
}

} // namespace cuewire
