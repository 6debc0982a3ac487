// The ICY reader over arbitrary bytes: the first byte chooses the read size, the second the
// metadata interval; the rest is the stream.
#include "fuzz_common.hpp"
#include "stream/icy_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  cuewire::fuzz::silenceLog();
  if (size < 2) {
    return 0;
  }
  const std::int64_t metaInt = 1 + data[1] % 64;
  auto mem = cuewire::fuzz::readerFor(data[0], data + 2, size - 2);
  cuewire::readICYStream(mem, metaInt, [](std::string_view, std::string_view, std::string_view) {});
  return 0;
}
