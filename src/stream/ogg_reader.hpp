// The Ogg page reader (RFC 3533): follows a chained Ogg stream page by page, reassembles each
// bitstream's packets and reports the track of every comment header: Vorbis, Opus (OpusTags,
// RFC 7845) and FLAC (the VORBIS_COMMENT metadata block of the Ogg FLAC mapping).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/byte_reader.hpp"
#include "stream/track_report.hpp"

namespace cuewire {

inline constexpr std::size_t kOggReaderBufferSize = 128 * 1024;
// Re-synchronisation gives up after this many bytes without a capture pattern.
inline constexpr std::size_t kOggResyncLimit = 1024 * 1024;
// Packet reassembly across pages: ample for a comment header carrying a picture. It is also
// the budget of all unfinished packets of one source together; a packet that would take
// them past it is dropped with a warning.
inline constexpr std::size_t kMaxOggPacketBytes = 16 * 1024 * 1024;
// Bitstreams followed at once per connection; beyond it the one seen least recently is
// forgotten with a warning. A chained stream has one or two open at a time.
inline constexpr std::size_t kMaxOggBitstreams = 32;

// What a bitstream's first packet says it carries. Vorbis headers are recognised by their
// own magic in any bitstream, as they always were.
enum class OggCodec { unknown, opus, flac };

struct OggBitstream {
  std::uint32_t serial = 0;
  OggCodec codec = OggCodec::unknown;
  bool started = false;      // its first packet has come
  bool flacHeaders = false;  // FLAC metadata packets still to come
  std::string carryBuf;      // a packet begun on an earlier page, not yet complete
  bool dropping = false;     // the packet under way outgrew the room it had
  std::uint64_t lastSeen = 0; // page count when a page of it last came

  // Hands each complete packet of one page to `packet`, in order. A packet that lies
  // within the page is passed as a view into `data`, without a copy. The packet left
  // unfinished may hold at most `room` bytes (what the source's other bitstreams leave).
  void extractPackets(std::string_view data, std::span<const std::uint8_t> segs, bool isCont,
                      const std::function<void(std::string_view)>& packet,
                      std::size_t room = kMaxOggPacketBytes);
};

// True when a capture pattern starting within kOggResyncLimit bytes was found and consumed:
// `br` then stands at offset 4 of a page.
bool oggResync(io::BufferedReader& br);

// Reads until the stream ends or fails; reports tracks with the source tag "ogg-vorbiscomment".
// `bufferSize` only decides how much is asked of `r` at once, never what is found.
void readOggStream(io::Reader& r, const TrackReport& report, std::size_t bufferSize = kOggReaderBufferSize);

} // namespace cuewire
