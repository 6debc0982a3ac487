// The request head as the front door reads it (the scanner fed piece by piece, then the
// parser) against the blocking reader over the same bytes: both must stop at the same place
// and read the same head.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_common.hpp"
#include "server/router.hpp"

namespace {

bool sameHead(const cuewire::RequestHead& a, const cuewire::RequestHead& b) {
  return a.requestLine == b.requestLine && a.method == b.method && a.path == b.path &&
         a.httpVersion == b.httpVersion && a.headers == b.headers && a.rawHeaders == b.rawHeaders;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cuewire;
  fuzz::silenceLog();
  if (size == 0) {
    return 0;
  }
  const std::size_t piece = data[0] % 17 == 0 ? 4096 : data[0] % 17;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  // Read in one piece, so what the reader left in its buffer is all it did not consume.
  io::MemoryReader mem{std::string(input)};
  io::BufferedReader br(mem, std::max(kConnReaderSize, input.size()));
  const auto blocking = readRequestHead(br);
  const std::size_t consumed = input.size() - br.buffered();

  HeadScanner scanner;
  auto status = HeadScanner::Status::incomplete;
  std::size_t received = 0;
  while (status == HeadScanner::Status::incomplete && received < input.size()) {
    received = std::min(input.size(), received + piece);
    status = scanner.scan(input.substr(0, received));
  }
  switch (status) {
  case HeadScanner::Status::tooLarge:
    if (blocking || blocking.error() != HeadError::tooLarge) {
      std::abort();
    }
    break;
  case HeadScanner::Status::complete: {
    const auto parsed = parseRequestHead(input.substr(0, scanner.headLength()));
    if (scanner.headLength() != consumed || parsed.has_value() != blocking.has_value() ||
        (parsed && !sameHead(*parsed, *blocking))) {
      std::abort();
    }
    if (parsed && parsed->rawHeaders.size() > kMaxHeaderLines) {
      std::abort();
    }
    break;
  }
  case HeadScanner::Status::incomplete: {
    // The peer stopped: routed with what arrived, as the blocking reader routes it.
    const auto parsed = parseRequestHead(input);
    if (parsed.has_value() != blocking.has_value() || (parsed && !sameHead(*parsed, *blocking))) {
      std::abort();
    }
    break;
  }
  }
  if (blocking) {
    (void)chooseRoute(blocking->method, blocking->path);
  }
  return 0;
}
