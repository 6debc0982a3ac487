// Shared set-up of the fuzz targets: no log output, and input cut into reads of a size the
// input itself chooses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "platform/byte_reader.hpp"

namespace cuewire::fuzz {

inline void silenceLog() {
  static const bool once = [] {
    setLogSink([](std::string_view) {});
    return true;
  }();
  (void)once;
}

// The first byte chooses the read size (0: as much as asked); the rest is the stream.
inline io::MemoryReader readerFor(const std::uint8_t* data, std::size_t size) {
  std::vector<std::size_t> pieces;
  if (size > 0 && data[0] % 17 != 0) {
    pieces.push_back(data[0] % 17);
  }
  const std::size_t skip = size > 0 ? 1 : 0;
  return io::MemoryReader(std::string(reinterpret_cast<const char*>(data) + skip, size - skip), pieces);
}

} // namespace cuewire::fuzz
