/*
 * Layers buffered reading over another byte source, and supplies a file source and an in-memory
 * one. Unread bytes lie in buf_ from begin_ up to end_: consuming moves begin_ forward, and fill()
 * appends one source read behind end_. The line, exact-length and discarding reads loop over these
 * two steps, and report unexpectedEof instead of eof once part of their piece is gone. peek and
 * window fill without consuming, so later reads see the same bytes.
 */
#include "platform/byte_reader.hpp"

#include <algorithm>
#include <cstring>

namespace cuewire::io {

Error eofError() { return {ErrorKind::eof, "end of stream"}; }

Error unexpectedEofError() { return {ErrorKind::unexpectedEof, "unexpected end of stream"}; }

BufferedReader::BufferedReader(Reader& source, std::size_t capacity)
    : source_(source), buf_(capacity) {}

// The larger of the two sizes keeps the copy in bounds: capacity 4096 with 5000 early bytes gives
// a 5000-byte buffer that starts out full.
BufferedReader::BufferedReader(Reader& source, std::size_t capacity, std::string_view early)
    : source_(source), buf_(std::max(capacity, early.size())), end_(early.size()) {
  std::memcpy(buf_.data(), early.data(), early.size());
}

FileReader::FileReader(const std::filesystem::path& path) {
  if (auto file = platform::ReadOnlyFile::open(path)) {
    file_.emplace(std::move(*file));
  }
}

std::expected<std::size_t, Error> FileReader::read(std::span<char> buf) {
  if (!file_) {
    return std::unexpected(Error{ErrorKind::failed, "the file is not open"});
  }
  auto n = file_->read(buf);
  if (!n) {
    return std::unexpected(Error{ErrorKind::failed, "a read from the disk failed: " + n.error()});
  }
  // The file reports its end as a count of 0, which the Reader contract forbids, so it becomes an
  // eof error.
  if (*n == 0) {
    return std::unexpected(eofError());
  }
  return *n;
}

// Moves unread bytes to the front, then reads once into the space behind them: with begin_ 3 and
// end_ 10, 7 bytes move and new ones land at offset 7. Views from an earlier peek or window are
// stale afterwards. Callers need free room in the buffer, or the source is asked for nothing.
std::expected<void, Error> BufferedReader::fill() {
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  auto n = source_.read(std::span<char>(buf_).subspan(end_));
  if (!n) {
    return std::unexpected(std::move(n.error()));
  }
  end_ += *n;
  return {};
}

std::expected<std::size_t, Error> BufferedReader::read(std::span<char> out) {
  if (out.empty()) {
    return 0;
  }
  if (buffered() == 0) {
    if (out.size() >= buf_.size()) {
      return source_.read(out); // a large read gains nothing from the buffer
    }
    begin_ = end_ = 0;
    if (auto ok = fill(); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  // May return less than asked even if the source has more; readExact loops for the rest.
  const std::size_t n = std::min(out.size(), buffered());
  std::memcpy(out.data(), buf_.data() + begin_, n);
  begin_ += n;
  return n;
}

std::expected<std::string, Error> BufferedReader::readLine(std::size_t maxLen) {
  std::string line;
  for (;;) {
    const auto data = view();
    const auto lf = std::find(data.begin(), data.end(), '\n');
    // The LF counts when found: "ab\ncd" takes 3 bytes, while "abcd" takes all 4 and goes on to a
    // refill.
    const std::size_t take = static_cast<std::size_t>(lf - data.begin()) + (lf != data.end() ? 1 : 0);
    // Checked before appending, so the line never outgrows maxLen, LF included. Pieces taken in
    // earlier rounds stay consumed after this failure.
    if (line.size() + take > maxLen) {
      return std::unexpected(Error{ErrorKind::tooLong, "line too long"});
    }
    line.append(data.data(), take);
    begin_ += take;
    if (lf != data.end()) {
      return line;
    }
    if (auto ok = fill(); !ok) {
      if (ok.error().kind == ErrorKind::eof && !line.empty()) {
        return std::unexpected(unexpectedEofError());
      }
      return std::unexpected(std::move(ok.error()));
    }
  }
}

std::expected<void, Error> BufferedReader::skipLine() {
  bool any = false;
  for (;;) {
    const auto data = view();
    const auto lf = std::find(data.begin(), data.end(), '\n');
    any = any || !data.empty();
    if (lf != data.end()) {
      begin_ += static_cast<std::size_t>(lf - data.begin()) + 1;
      return {};
    }
    // No LF in what was buffered, so all of it is dropped and the refill gets the whole buffer.
    begin_ = end_ = 0;
    if (auto ok = fill(); !ok) {
      if (ok.error().kind == ErrorKind::eof && any) {
        return std::unexpected(unexpectedEofError());
      }
      return std::unexpected(std::move(ok.error()));
    }
  }
}

std::expected<void, Error> BufferedReader::readExact(std::span<char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = read(out.subspan(done));
    if (!n) {
      if (n.error().kind == ErrorKind::eof && done > 0) {
        return std::unexpected(unexpectedEofError());
      }
      return std::unexpected(std::move(n.error()));
    }
    done += *n;
  }
  return {};
}

std::expected<void, Error> BufferedReader::discard(std::uint64_t n) {
  std::uint64_t left = n;
  while (left > 0) {
    if (buffered() == 0) {
      begin_ = end_ = 0;
      if (auto ok = fill(); !ok) {
        if (ok.error().kind == ErrorKind::eof && left < n) {
          return std::unexpected(unexpectedEofError());
        }
        return std::unexpected(std::move(ok.error()));
      }
    }
    // The minimum is taken in 64 bits and is at most buffered(), so narrowing it loses nothing.
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffered()));
    begin_ += take;
    left -= take;
  }
  return {};
}

BufferedReader::Peeked BufferedReader::window(std::size_t atLeast) {
  // A buffer can't hold more than its size, so a larger request could never be met.
  atLeast = std::min(atLeast, buf_.size());
  while (buffered() < atLeast) {
    if (auto ok = fill(); !ok) {
      return {std::string_view(buf_.data() + begin_, buffered()), std::move(ok.error())};
    }
  }
  return {std::string_view(buf_.data() + begin_, buffered()), std::nullopt};
}

BufferedReader::Peeked BufferedReader::peek(std::size_t n) {
  Peeked p = window(n);
  p.bytes = p.bytes.substr(0, n);
  return p;
}

MemoryReader::MemoryReader(std::string data, std::vector<std::size_t> pieces, Error finalError)
    : data_(std::move(data)), pieces_(std::move(pieces)), finalError_(std::move(finalError)) {}

std::expected<std::size_t, Error> MemoryReader::read(std::span<char> buf) {
  if (buf.empty()) {
    return 0;
  }
  if (pos_ == data_.size()) {
    return std::unexpected(finalError_);
  }
  std::size_t n = std::min(buf.size(), data_.size() - pos_);
  if (!pieces_.empty()) {
    // A planned size of 0 counts as 1, since a read must not return 0 here: sizes {3, 0} give 3,
    // 1, 3, 1 bytes while data and buffer allow.
    n = std::min(n, std::max<std::size_t>(1, pieces_[nextPiece_++ % pieces_.size()]));
  }
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

} // namespace cuewire::io
