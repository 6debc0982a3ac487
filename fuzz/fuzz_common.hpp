// Shared set-up of the fuzz targets: no log output, and input cut into reads of a size the
// input itself chooses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "platform/byte_reader.hpp"

namespace cuewire::fuzz {

// Lines are still composed by the code under test (quoting hostile text is part of what is
// fuzzed); only the finished line is dropped, before its time stamp is read.
inline void silenceLog() {
  static const bool once = [] {
    setLogSink(nullptr);
    return true;
  }();
  (void)once;
}

// `choice` chooses the size of every read: 0 as much as asked; 1 to 31 that many bytes, which
// cuts through every field; above, 2 to 16 KiB, as a socket delivers (a large input read a
// few bytes at a time would cost the fuzzer most of its time). `stream` is what is read.
inline io::MemoryReader readerFor(std::uint8_t choice, const std::uint8_t* stream, std::size_t size) {
  std::vector<std::size_t> pieces;
  if (choice != 0) {
    pieces.push_back(choice < 32 ? choice : std::size_t{choice} * 64);
  }
  return io::MemoryReader(std::string(reinterpret_cast<const char*>(stream), size), pieces);
}

// The first byte chooses the read size; the rest is the stream.
inline io::MemoryReader readerFor(const std::uint8_t* data, std::size_t size) {
  return size == 0 ? readerFor(0, data, 0) : readerFor(data[0], data + 1, size - 1);
}

} // namespace cuewire::fuzz
