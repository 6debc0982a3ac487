// The byte-reader seam: every parser reads through `Reader`, never from a socket. The socket
// (platform/net) is one Reader; `MemoryReader` feeds tests and fuzzers; `BufferedReader` adds
// the line, exact-length, discard and look-ahead reads the stream formats need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/read_only_file.hpp"

namespace cuewire::io {

enum class ErrorKind {
  eof,           // the stream ended where a read began
  unexpectedEof, // the stream ended inside a piece that had begun
  timeout,       // a read deadline passed
  tooLong,       // a line outgrew the limit its reader was given
  invalidData,   // the bytes break the format being decoded
  failed,        // any other failure of the underlying stream
};

struct Error {
  ErrorKind kind;
  std::string message;
};

Error eofError();
Error unexpectedEofError();

class Reader {
public:
  virtual ~Reader() = default;
  // Reads at least one byte into `buf` (when it is not empty), or fails. Never returns 0
  // for a non-empty buffer; the end of the stream is ErrorKind::eof.
  virtual std::expected<std::size_t, Error> read(std::span<char> buf) = 0;
};

class BufferedReader final : public Reader {
public:
  BufferedReader(Reader& source, std::size_t capacity);
  // Starts with `early` already buffered (bytes read from the source before this reader
  // took over); the capacity grows to hold them if it must.
  BufferedReader(Reader& source, std::size_t capacity, std::string_view early);

  // Bytes already buffered, beyond what has been consumed.
  std::size_t buffered() const { return end_ - begin_; }

  // Hands out buffered bytes first; with an empty buffer, reads once from the source
  // (straight into `buf` when it is at least as large as the buffer).
  std::expected<std::size_t, Error> read(std::span<char> buf) override;

  // Everything up to and including the next LF. A line longer than `maxLen` bytes fails with
  // ErrorKind::tooLong; a stream that ends before the LF fails and the partial line is lost.
  std::expected<std::string, Error> readLine(std::size_t maxLen);
  // Consumes everything up to and including the next LF without keeping it.
  std::expected<void, Error> skipLine();
  // Fills `out` completely; eof when nothing was read, unexpectedEof when part was.
  std::expected<void, Error> readExact(std::span<char> out);
  // Consumes `n` bytes without keeping them.
  std::expected<void, Error> discard(std::uint64_t n);

  struct Peeked {
    std::string_view bytes;    // what is buffered, at most the amount asked for
    std::optional<Error> error; // set when the source failed before that amount arrived
  };
  // Waits until `n` bytes (at most the capacity) are buffered, or the source fails. Consumes
  // nothing: the bytes are read again by later calls.
  Peeked peek(std::size_t n);
  // As peek, but hands out everything buffered, which may be more than `atLeast`: a scan can
  // look at what arrived without waiting for a full buffer.
  Peeked window(std::size_t atLeast);

private:
  std::expected<void, Error> fill();
  std::span<const char> view() const { return {buf_.data() + begin_, end_ - begin_}; }

  Reader& source_;
  std::vector<char> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// A Reader over a file of the DJ's, read from its start and opened for reading only (see
// ReadOnlyFile); open() is false when it could not be opened.
class FileReader final : public Reader {
public:
  explicit FileReader(const std::filesystem::path& path);
  bool open() const { return file_.has_value(); }
  std::expected<std::size_t, Error> read(std::span<char> buf) override;

private:
  std::optional<platform::ReadOnlyFile> file_;
};

// A Reader over bytes in memory, handed out in pieces of the given sizes (cycled); an empty
// plan hands out as much as each read asks for. After the bytes, reads fail with `finalError`.
class MemoryReader final : public Reader {
public:
  explicit MemoryReader(std::string data, std::vector<std::size_t> pieces = {},
                        Error finalError = eofError());
  std::expected<std::size_t, Error> read(std::span<char> buf) override;

private:
  std::string data_;
  std::vector<std::size_t> pieces_;
  Error finalError_;
  std::size_t pos_ = 0;
  std::size_t nextPiece_ = 0;
};

} // namespace cuewire::io
