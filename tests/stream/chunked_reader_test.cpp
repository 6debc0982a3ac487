/*
 * Feeds chunked bodies from memory through a buffered reader into ChunkedReader and checks the
 * decoded bytes, the size of single reads and the errors. The end of the body and a refused size
 * both come back as the error of a read, so the read loops here run until a read yields no count.
 * parseChunkSize is also called directly, for a signed size and for the largest value it must
 * accept.
 */
#include "stream/chunked_reader.hpp"

#include <gtest/gtest.h>

#include "support/pieces.hpp"

namespace cuewire {
namespace {

// The first failed read is the only way out of the loop, so end holds a value whenever this
// returns and the caller may dereference it.
std::string readAll(io::Reader& r, std::size_t bufSize, std::optional<io::Error>& end) {
  std::string out;
  std::vector<char> buf(bufSize);
  for (;;) {
    auto n = r.read(buf);
    if (!n) {
      end = n.error();
      return out;
    }
    out.append(buf.data(), *n);
  }
}

TEST(Chunked, DecodesWhateverTheCut) {
  // Sizes are hexadecimal in either case: 1A announces 26 bytes, ff and FF announce 255. The
  // extension after the semicolon, the blanks around a size and whatever follows the 0 chunk must
  // add nothing to the result.
  const std::string body = "5\r\nhello\r\n1A;name=value \r\n" + std::string(26, 'x') +
                           "\r\n  ff  \r\n" + std::string(255, 'y') + "\r\nFF\r\n" + std::string(255, 'z') +
                           "\r\n0\r\nTrailer: x\r\n\r\nafter the end";
  for (const auto& cut : test::cuts()) {
    io::MemoryReader mem(body, cut.pieces);
    io::BufferedReader br(mem, 64);
    ChunkedReader chunked = newChunkedReader(br);
    std::optional<io::Error> end;
    EXPECT_EQ(readAll(chunked, 7, end), "hello" + std::string(26, 'x') + std::string(255, 'y') + std::string(255, 'z'))
        << cut.name;
    EXPECT_EQ(end->kind, io::ErrorKind::eof);
    char c;
    EXPECT_EQ(chunked.read({&c, 1}).error().kind, io::ErrorKind::eof) << "every read after the last chunk";
  }
}

TEST(Chunked, OneChunkPerReadAndSurplusDropped) {
  // Chunk a holds 10 bytes, so a four-byte buffer gets 4, 4 and 2: a read stops at the chunk's end
  // even with room left. The next chunk announces 3, so "-surplus" is skipped up to the line end.
  io::MemoryReader mem("a\r\n0123456789\r\n3\r\nabc-surplus\r\n2\r\nok\r\n0\r\n\r\n");
  io::BufferedReader br(mem, 1024);
  ChunkedReader chunked(br);
  char buf[4];
  std::vector<std::size_t> counts;
  std::string got;
  for (auto n = chunked.read(buf); n; n = chunked.read(buf)) {
    counts.push_back(*n);
    got.append(buf, *n);
  }
  EXPECT_EQ(counts, (std::vector<std::size_t>{4, 4, 2, 3, 2}));
  EXPECT_EQ(got, "0123456789abcok");
}

TEST(Chunked, InvalidSizesAreRefused) {
  const std::pair<std::string, std::string> cases[] = {
      {"zz\r\n", R"(chunked: invalid size "zz": strconv.ParseInt: parsing "zz": invalid syntax)"},
      {"\r\n", R"(chunked: invalid size "": strconv.ParseInt: parsing "": invalid syntax)"},
      {"0x10\r\n", R"(chunked: invalid size "0x10": strconv.ParseInt: parsing "0x10": invalid syntax)"},
      {"-5\r\nhello\r\n", R"(chunked: invalid size "-5": negative size)"},
      {"8000000000000000\r\n",
       R"(chunked: invalid size "8000000000000000": strconv.ParseInt: parsing "8000000000000000": value out of range)"},
      {" 12 ; ext\r\n", ""}, // valid: 18 bytes announced, then the stream ends inside
  };
  for (const auto& [body, want] : cases) {
    io::MemoryReader mem(body);
    io::BufferedReader br(mem, 64);
    ChunkedReader chunked(br);
    char buf[8];
    auto n = chunked.read(buf);
    ASSERT_FALSE(n) << body;
    if (want.empty()) {
      EXPECT_EQ(n.error().kind, io::ErrorKind::eof);
    } else {
      EXPECT_EQ(n.error().kind, io::ErrorKind::invalidData) << body;
      EXPECT_EQ(n.error().message, want);
    }
  }
  // A leading plus is accepted. The second value is the largest int64, one below the
  // 8000000000000000 refused above as out of range.
  EXPECT_EQ(parseChunkSize("+1a").value(), 26);
  EXPECT_EQ(parseChunkSize("7fffffffffffffff").value(), INT64_MAX);
}

} // namespace
} // namespace cuewire
