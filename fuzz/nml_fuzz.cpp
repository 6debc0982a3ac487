// The collection reader over arbitrary files, read in pieces of a size the input chooses.
#include "collection/nml.hpp"
#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  cuewire::fuzz::silenceLog();
  static const cuewire::collection::Volumes volumes{{"C:", "/mnt/c"}, {"Macintosh HD", "/mnt/mac/"}};
  auto in = cuewire::fuzz::readerFor(data, size);
  const auto style = size > 0 && data[0] % 2 ? cuewire::collection::PathStyle::windows
                                             : cuewire::collection::PathStyle::posix;
  if (auto index = cuewire::collection::readNml(in, volumes, style)) {
    (void)index->find("Artist", "Title");
  }
  return 0;
}
