// The source's bytes cut into whole units for a relay and a recording: Ogg pages (RFC 3533),
// MPEG audio frames, AAC's ADTS frames; ICY metadata blocks taken out. A queue that drops
// whole units and a connection that begins at one keep a listener's decoder in step. For Ogg
// the current bitstream's header pages are kept: a new connection must begin with them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cuewire::relay {

enum class StreamFormat { ogg, mp3, aac, other };
// By the source's Content-Type: ogg (audio/ogg, application/ogg, audio/opus…), mpeg (audio/mpeg,
// audio/mp3), aac (audio/aac, audio/aacp); anything else is passed on as it comes.
StreamFormat formatOf(std::string_view contentType);

// The largest Ogg page: its header with 255 lacing values of 255 bytes each.
inline constexpr std::size_t kMaxOggPageBytes = 27 + 255 + 255 * 255;
// The header pages kept for a reconnect: ample for a comment header with a cover; past it they
// are not kept (a reconnect then waits for the next bitstream's).
inline constexpr std::size_t kMaxHeaderBytes = 4 * 1024 * 1024;
// Bytes looked through for the next unit before they are given up as no stream of that format.
inline constexpr std::size_t kMaxResyncBytes = 256 * 1024;

class StreamCut {
public:
  StreamCut(StreamFormat format, std::int64_t icyMetaInt);

  // Appends to `out` every whole unit `bytes` completes; an unfinished one waits for the rest.
  // With StreamFormat::other, the bytes as they are.
  void feed(std::string_view bytes, std::string& out);

  // The current Ogg bitstream's header pages (its BOS page and those that carry the rest of its
  // header packets), whole pages; empty for other formats.
  const std::string& headers() const { return headers_; }
  // Counts the bitstreams begun (Ogg), so a reader of headers() can tell when they changed.
  std::uint64_t headerVersion() const { return headerVersion_; }
  // Bytes dropped because they belonged to no unit (junk before a sync, a broken page).
  std::uint64_t skipped() const { return skipped_; }

private:
  void cut(std::string_view& in, std::string& out);
  // The length of the unit at the start of `in`: 0 when more bytes are needed to tell, npos
  // when no unit starts there.
  std::size_t unitAt(std::string_view in, bool confirm) const;
  void oggPage(std::string_view page);
  std::string_view stripIcy(std::string_view& in);

  StreamFormat format_;
  std::int64_t metaInt_;
  std::int64_t audioLeft_;    // ICY: audio bytes before the next length byte
  std::size_t metaLeft_ = 0;  // ICY: metadata bytes still to skip
  bool inSync_ = true;        // the next byte begins a unit (the start, or right after one)
  std::string pending_;       // the beginning of an unfinished unit
  std::string headers_;
  std::uint64_t headerVersion_ = 0;
  bool lastWasBos_ = false;
  bool collecting_ = false;   // header pages still to come
  // Bitstreams whose header packets are still coming: serial, packets still to come (-1: by
  // granule position, for a codec whose header count is not known here).
  struct Pending {
    std::uint32_t serial;
    int packets;
  };
  std::array<Pending, 8> headerStreams_{};
  std::size_t headerStreamCount_ = 0;
  std::uint64_t skipped_ = 0;
};

} // namespace cuewire::relay
