// The request-head reader over arbitrary bytes, cut into reads of varying size.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/router.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  // The first byte chooses how the rest is cut into reads.
  const std::size_t piece = data[0] % 17;
  std::vector<std::size_t> pieces;
  if (piece > 0) {
    pieces.push_back(piece);
  }
  cuewire::io::MemoryReader mem(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), pieces);
  cuewire::io::BufferedReader br(mem, cuewire::kConnReaderSize);
  auto head = cuewire::readRequestHead(br);
  if (head) {
    if (head->rawHeaders.size() > cuewire::kMaxHeaderLines || head->path.empty()) {
      std::abort();
    }
    (void)cuewire::chooseRoute(head->method, head->path);
  }
  return 0;
}
