// The FLAC metadata-block walker over arbitrary packets; what it finds goes on to the comment
// parser, as the Ogg reader passes it on.
#include <cstdlib>
#include <string_view>

#include "fuzz_common.hpp"
#include "stream/flac_metadata.hpp"
#include "stream/vorbis_comment.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  cuewire::fuzz::silenceLog();
  const std::string_view blocks(reinterpret_cast<const char*>(data), size);
  const cuewire::FlacBlocks found = cuewire::walkFlacMetadata(blocks);
  if (found.vorbisComment) {
    // The body found must lie within the packet.
    if (found.vorbisComment->data() < blocks.data() ||
        found.vorbisComment->data() + found.vorbisComment->size() > blocks.data() + blocks.size()) {
      std::abort();
    }
    (void)cuewire::parseVorbisCommentPacket(*found.vorbisComment);
  }
  return 0;
}
