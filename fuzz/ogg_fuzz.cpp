// The Ogg page reader over arbitrary bytes. The reader's buffer only decides how the source is
// read, never what is parsed, so a small one serves: a buffer of the program's 128 KiB, mapped
// and unmapped by ASan for every input, would cost nine tenths of the time.
#include "fuzz_common.hpp"
#include "stream/ogg_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  cuewire::fuzz::silenceLog();
  auto mem = cuewire::fuzz::readerFor(data, size);
  cuewire::readOggStream(mem, [](std::string_view, std::string_view, std::string_view) {}, 4096);
  return 0;
}
