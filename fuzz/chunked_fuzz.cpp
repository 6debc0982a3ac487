// The chunked decoder over arbitrary bytes: it never hands out more than was announced.
#include <cstdlib>

#include "fuzz_common.hpp"
#include "stream/chunked_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto mem = cuewire::fuzz::readerFor(data, size);
  cuewire::io::BufferedReader br(mem, 4096);
  cuewire::ChunkedReader chunked(br);
  char buf[333];
  std::size_t total = 0;
  while (auto n = chunked.read(buf)) {
    if (*n == 0 || *n > sizeof buf) {
      std::abort();
    }
    total += *n;
  }
  if (total > size) {
    std::abort(); // decoded data cannot outgrow its input
  }
  return 0;
}
