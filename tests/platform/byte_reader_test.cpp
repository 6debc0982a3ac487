/*
 * Checks a small buffered reader against an in-memory source whose bytes arrive in chosen pieces.
 * The source feeds the reader, and lines, peeks, exact reads and discards then consume one shared
 * position, so the order of calls in a test matters. The expected error kinds separate an end
 * between items (eof) from one inside an item (unexpectedEof).
 */
#include "platform/byte_reader.hpp"

#include <gtest/gtest.h>

#include "support/pieces.hpp"

namespace cuewire::io {
namespace {

TEST(BufferedReader, LinesExactDiscardAndPeekOverAnyCut) {
  const std::string data = "GET / HTTP/1.1\r\nHost: x\r\n\r\nOggS0123456789tail";
  for (const auto& cut : test::cuts()) {
    MemoryReader mem(data, cut.pieces);
    BufferedReader br(mem, 16);
    EXPECT_EQ(br.readLine(100).value(), "GET / HTTP/1.1\r\n") << cut.name;
    EXPECT_EQ(br.readLine(100).value(), "Host: x\r\n") << cut.name;
    EXPECT_EQ(br.readLine(100).value(), "\r\n") << cut.name;
    const auto peeked = br.peek(4);
    EXPECT_EQ(peeked.bytes, "OggS") << cut.name;
    EXPECT_FALSE(peeked.error);
    char four[4];
    ASSERT_TRUE(br.readExact(four));
    EXPECT_EQ(std::string_view(four, 4), "OggS");
    ASSERT_TRUE(br.discard(10));
    // The 10 digits are gone, so 4 bytes remain: a short peek gives them together with the error.
    const auto rest = br.peek(16);
    EXPECT_EQ(rest.bytes, "tail") << cut.name;
    ASSERT_TRUE(rest.error);
    EXPECT_EQ(rest.error->kind, ErrorKind::eof);
    // The unfinished "tail" is consumed although the skip fails, so the next read finds a plain
    // eof.
    EXPECT_TRUE(br.skipLine().error().kind == ErrorKind::unexpectedEof) << cut.name;
    EXPECT_EQ(br.readLine(100).error().kind, ErrorKind::eof);
  }
}

TEST(BufferedReader, EndsAndLimitsAreReportedPrecisely) {
  {
    MemoryReader mem("abc");
    BufferedReader br(mem, 8);
    char buf[5];
    EXPECT_EQ(br.readExact(buf).error().kind, ErrorKind::unexpectedEof);
    EXPECT_EQ(br.readExact(buf).error().kind, ErrorKind::eof);
  }
  {
    MemoryReader mem("partial line without end");
    BufferedReader br(mem, 8);
    EXPECT_EQ(br.readLine(100).error().kind, ErrorKind::unexpectedEof);
  }
  {
    MemoryReader mem(std::string(40, 'a') + '\n');
    BufferedReader br(mem, 8);
    // The newline counts: 40 + 1 = 41 bytes is over the limit of 40.
    EXPECT_EQ(br.readLine(40).error().kind, ErrorKind::tooLong);
  }
  {
    MemoryReader mem(std::string(39, 'a') + '\n');
    BufferedReader br(mem, 8);
    EXPECT_EQ(br.readLine(40).value().size(), 40U) << "a line of exactly the limit fits";
  }
  {
    MemoryReader mem("abcdef", {}, Error{ErrorKind::timeout, "i/o timeout"});
    BufferedReader br(mem, 8);
    EXPECT_EQ(br.discard(4).has_value(), true);
    // Two bytes remain of the four wanted; the source's own error comes through instead of
    // unexpectedEof.
    EXPECT_EQ(br.discard(4).error().kind, ErrorKind::timeout);
  }
}

TEST(BufferedReader, ReadHandsOutBufferedBytesFirstThenReadsOnce) {
  MemoryReader mem("0123456789abcdefghij", {3});
  BufferedReader br(mem, 8);
  // Two pieces of 3 are needed to show 5 bytes, which leaves 6 buffered.
  EXPECT_EQ(br.peek(5).bytes, "01234");
  char buf[64];
  EXPECT_EQ(br.read(buf).value(), 6U) << "everything buffered, nothing more";
  EXPECT_EQ(br.read(buf).value(), 3U) << "one read of the source, straight through";
  EXPECT_EQ(br.buffered(), 0U);
}

} // namespace
} // namespace cuewire::io
