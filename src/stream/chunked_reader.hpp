// HTTP/1.1 chunked transfer coding (RFC 9112, section 7.1) as a plain reader: chunk data
// out, framing and extensions dropped, the end of the stream at the last chunk.
#pragma once

#include <cstdint>

#include "platform/byte_reader.hpp"

namespace cuewire {

// A chunk-size line longer than this is refused: real ones are a few bytes.
inline constexpr std::size_t kMaxChunkSizeLine = 4096;

class ChunkedReader final : public io::Reader {
public:
  explicit ChunkedReader(io::BufferedReader& br) : br_(br) {}
  // At most one chunk's bytes per call; ErrorKind::eof after the last chunk.
  std::expected<std::size_t, io::Error> read(std::span<char> p) override;

private:
  io::BufferedReader& br_;
  std::int64_t remaining_ = 0; // data bytes of the current chunk not yet handed out
  bool done_ = false;          // the last chunk has been seen
  bool first_ = true;          // no size line read yet: no line ending to skip
};

ChunkedReader newChunkedReader(io::BufferedReader& br);

// A chunk size: hexadecimal digits with an optional sign, within the signed 64-bit range.
// The error text names the failure as strconv does.
std::expected<std::int64_t, std::string> parseChunkSize(std::string_view s);

} // namespace cuewire
