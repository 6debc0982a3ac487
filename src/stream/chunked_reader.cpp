/*
 * Turns a chunked body into plain bytes: read() parses a size line when no chunk is open, then
 * hands out at most what is left of that chunk. The position within the framing lives in
 * remaining_, first_ and done_, while the bytes come from a borrowed BufferedReader that must
 * outlive this object. Whatever follows the zero-size line stays unread in that reader.
 */
#include "stream/chunked_reader.hpp"

#include <algorithm>
#include <limits>

#include "core/text.hpp"

namespace cuewire {
namespace {

std::string_view trimLineSpace(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    return {};
  }
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

} // namespace

ChunkedReader newChunkedReader(io::BufferedReader& br) { return ChunkedReader(br); }

std::expected<std::int64_t, std::string> parseChunkSize(std::string_view s) {
  const std::string syntax = "strconv.ParseInt: parsing " + text::quote(s) + ": invalid syntax";
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) {
    return std::unexpected(syntax);
  }
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    int d = -1;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    }
    if (d < 0) {
      return std::unexpected(syntax);
    }
    // Tested before the shift, which would push a non-zero top digit out of the 64 bits. The flag
    // sticks and the loop goes on, so a bad character later still yields the syntax error.
    overflow = overflow || value > (std::numeric_limits<std::uint64_t>::max() >> 4);
    value = (value << 4) | static_cast<std::uint64_t>(d);
  }
  // The negative range reaches one further: -8000000000000000 is accepted, 8000000000000000 is out
  // of range.
  const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  if (overflow || value > limit) {
    return std::unexpected("strconv.ParseInt: parsing " + text::quote(s) + ": value out of range");
  }
  // Negated as unsigned, because a magnitude of 2^63 has no positive signed counterpart.
  return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

std::expected<std::size_t, io::Error> ChunkedReader::read(std::span<char> p) {
  if (done_) {
    return std::unexpected(io::eofError());
  }
  if (remaining_ == 0) {
    if (!first_) {
      // The line ending after the previous chunk's data, and any surplus before it.
      if (auto ok = br_.skipLine(); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
    }
    first_ = false;
    auto line = br_.readLine(kMaxChunkSizeLine);
    if (!line) {
      return std::unexpected(std::move(line.error()));
    }
    std::string_view sizeText = trimLineSpace(*line);
    sizeText = sizeText.substr(0, sizeText.find(';')); // extensions are dropped
    auto size = parseChunkSize(trimLineSpace(sizeText));
    if (size && *size < 0) {
      size = std::unexpected(std::string("negative size")); // never a count to read with
    }
    if (!size) {
      return std::unexpected(
          io::Error{io::ErrorKind::invalidData, "chunked: invalid size " + text::quote(sizeText) + ": " + size.error()});
    }
    if (*size == 0) {
      done_ = true;
      return std::unexpected(io::eofError());
    }
    remaining_ = *size;
  }
  // A size line may already have been consumed here; remaining_ keeps its result for the next
  // call.
  if (p.empty()) {
    return 0;
  }
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(p.size(), static_cast<std::uint64_t>(remaining_)));
  auto n = br_.read(p.first(want));
  if (!n) {
    return std::unexpected(std::move(n.error()));
  }
  // After a short read the rest stays counted, so the next call continues this chunk without
  // looking for a size line.
  remaining_ -= static_cast<std::int64_t>(*n);
  return *n;
}

} // namespace cuewire
