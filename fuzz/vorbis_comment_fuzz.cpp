// The Vorbis comment parser over arbitrary packet bodies.
#include <string_view>

#include "fuzz_common.hpp"
#include "stream/vorbis_comment.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  cuewire::fuzz::silenceLog();
  (void)cuewire::parseVorbisCommentPacket(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
