// The Ogg page reader over arbitrary bytes.
#include "fuzz_common.hpp"
#include "stream/ogg_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  cuewire::fuzz::silenceLog();
  auto mem = cuewire::fuzz::readerFor(data, size);
  cuewire::readOggStream(mem, [](std::string_view, std::string_view, std::string_view) {});
  return 0;
}
