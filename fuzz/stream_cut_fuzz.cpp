// The relay's stream cutter over arbitrary bytes. The first byte chooses the format and whether
// ICY blocks are interleaved, the second the size of each piece fed; the rest is the stream.
// What comes out must be whole units only: cut again, it passes unchanged with nothing skipped.
#include <cstdlib>
#include <string>

#include "fuzz_common.hpp"
#include "relay/stream_cut.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using cuewire::relay::StreamCut;
  using cuewire::relay::StreamFormat;
  cuewire::fuzz::silenceLog();
  if (size < 2) {
    return 0;
  }
  const auto format = static_cast<StreamFormat>(data[0] % 4);
  const std::int64_t metaInt = (data[0] & 0x80) != 0 ? 1 + (data[0] >> 2 & 0x1F) * 16 : 0;
  const std::size_t piece = data[1] == 0 ? size : data[1];
  const std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);
  StreamCut cut(format, metaInt);
  std::string out;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    cut.feed(stream.substr(at, piece), out);
  }
  if (cut.headers().size() > cuewire::relay::kMaxHeaderBytes) {
    std::abort();
  }
  if (format != StreamFormat::other) {
    StreamCut again(format, 0);
    std::string twice;
    again.feed(out, twice);
    if (twice != out || again.skipped() != 0) {
      std::abort(); // something that was no whole unit was passed on
    }
  }
  return 0;
}
