#include "stream/ogg_reader.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>

#include "core/config.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "stream/flac_metadata.hpp"
#include "stream/vorbis_comment.hpp"

namespace cuewire {
namespace {

constexpr std::string_view kOggMagic = "OggS";
constexpr std::string_view kVorbisHeaderMagic = "vorbis";
constexpr std::string_view kOpusHeadMagic = "OpusHead";
constexpr std::string_view kOpusTagsMagic = "OpusTags";
constexpr std::size_t kPageHeaderRest = 23; // offsets 4 to 26
// A reassembly buffer larger than this is freed once its packet is complete.
constexpr std::size_t kKeptCarryCapacity = 64 * 1024;
// A page's body is taken in steps of this size, so a page header that claims 64 KiB costs
// memory only for the bytes that actually arrive.
constexpr std::size_t kPageReadStep = 4096;

// Hex digits, most significant first, into `out` (which holds exactly that many).
void putHex(std::span<char> out, std::uint32_t v, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (auto it = out.rbegin(); it != out.rend(); ++it, v >>= 4) {
    *it = digits[v & 0xFU];
  }
}

std::string hex8(std::uint32_t v) {
  std::string s = "0x00000000";
  putHex(std::span(s).subspan(2), v, true);
  return s;
}

std::string hex2(unsigned v, bool upper) {
  std::string s(2, '0');
  putHex(s, v, upper);
  return s;
}

std::uint32_t le32(const char* p) {
  std::uint32_t v = 0;
  for (int k = 3; k >= 0; --k) {
    v = (v << 8) | static_cast<unsigned char>(p[k]);
  }
  return v;
}

const char* tf(bool v) { return v ? "true" : "false"; }

void reportTags(const TrackTags& tags, std::string_view what, const TrackReport& report) {
  if (!tags.artist.empty() || !tags.title.empty()) {
    report(tags.artist, tags.title, "ogg-vorbiscomment"); // the same comment format in all three
  } else {
    logWarn(text::concat({"[OGG]   No track info found in ", what, " \u2014 check raw fields above"}));
  }
}

bool isVorbisHeader(std::string_view packet) {
  return packet.size() >= 7 && packet.substr(1, 6) == kVorbisHeaderMagic;
}

void handleVorbisPacket(std::string_view packet, std::uint32_t serial, const TrackReport& report) {
  if (!isVorbisHeader(packet)) {
    return; // audio, or not a Vorbis header
  }
  const auto type = static_cast<unsigned char>(packet[0]);
  if (type == 3) {
    logInfo(text::concat(
        {"[OGG]   VorbisComment packet  serial=", hex8(serial), "  len=", std::to_string(packet.size()), " bytes"}));
    reportTags(parseVorbisCommentPacket(packet.substr(7)), "VorbisComment", report);
  } else if (debugOn) {
    switch (type) {
    case 1:
      logDebug(text::concat({"[OGG]   Identification header  serial=", hex8(serial), "  len=",
                             std::to_string(packet.size())}));
      break;
    case 5:
      logDebug(text::concat({"[OGG]   Setup header  serial=", hex8(serial), "  len=", std::to_string(packet.size())}));
      break;
    default:
      logDebug(text::concat({"[OGG]   Unknown header type 0x", hex2(type, true), "  serial=", hex8(serial)}));
    }
  }
}

// RFC 7845: OpusHead, then OpusTags (a Vorbis comment without the framing bit), then audio.
void handleOpusPacket(std::string_view packet, std::uint32_t serial, const TrackReport& report) {
  if (!packet.starts_with(kOpusTagsMagic)) {
    return;
  }
  logInfo(text::concat({"[OGG]   OpusTags packet  serial=", hex8(serial), "  len=", std::to_string(packet.size()),
                        " bytes"}));
  reportTags(parseVorbisCommentPacket(packet.substr(kOpusTagsMagic.size())), "OpusTags", report);
}

// The Ogg FLAC mapping: metadata packets up to the block flagged last, then audio frames.
void handleFlacPacket(std::string_view blocks, OggBitstream& stream, const TrackReport& report) {
  if (!stream.flacHeaders) {
    return;
  }
  if (!blocks.empty() && static_cast<unsigned char>(blocks[0]) == 0xFF) {
    stream.flacHeaders = false; // a frame's sync code: the metadata is over
    return;
  }
  const FlacBlocks found = walkFlacMetadata(blocks);
  if (found.truncated) {
    logWarn("[OGG]   FLAC metadata block longer than its packet  serial=" + hex8(stream.serial));
  }
  if (found.sawLast) {
    stream.flacHeaders = false;
  }
  if (found.vorbisComment) {
    logInfo("[OGG]   FLAC VORBIS_COMMENT block  serial=" + hex8(stream.serial) +
            "  len=" + std::to_string(found.vorbisComment->size()) + " bytes");
    reportTags(parseVorbisCommentPacket(*found.vorbisComment), "FLAC VORBIS_COMMENT", report);
  }
}

void handlePacket(std::string_view packet, OggBitstream& stream, const TrackReport& report) {
  if (stream.started && stream.codec == OggCodec::unknown && !isVorbisHeader(packet)) {
    return; // Vorbis audio: by far the most packets, so this comes first
  }
  if (stream.codec == OggCodec::unknown) { // Vorbis, or a bitstream whose first packet is to come
    if (!stream.started) {
      stream.started = true;
      if (packet.starts_with(kOpusHeadMagic)) {
        stream.codec = OggCodec::opus;
        if (debugOn) {
          logDebug(text::concat({"[OGG]   Opus identification header  serial=", hex8(stream.serial), "  len=",
                                 std::to_string(packet.size())}));
        }
        return;
      }
      if (packet.starts_with(kOggFlacMagic)) {
        stream.codec = OggCodec::flac;
        stream.flacHeaders = true;
        if (debugOn) {
          logDebug(text::concat({"[OGG]   FLAC identification header  serial=", hex8(stream.serial), "  len=",
                                 std::to_string(packet.size())}));
        }
        // Its STREAMINFO block may be flagged last: a stream without tags.
        handleFlacPacket(packet.substr(std::min(packet.size(), kOggFlacPrefixBytes)), stream, report);
        return;
      }
    }
    handleVorbisPacket(packet, stream.serial, report);
  } else if (stream.codec == OggCodec::opus) {
    handleOpusPacket(packet, stream.serial, report);
  } else {
    handleFlacPacket(packet, stream, report);
  }
}

} // namespace

void OggBitstream::extractPackets(std::string_view data, std::span<const std::uint8_t> segs, bool isCont,
                                  const std::function<void(std::string_view)>& packet, std::size_t room) {
  // Bytes carried from an earlier page belong to this one only when it continues them.
  const bool carrying = isCont && !carryBuf.empty();
  if (!carrying) {
    carryBuf.clear();
  }
  if (!isCont) {
    dropping = false;
  }
  std::size_t pos = 0;
  std::size_t start = 0; // where the packet under construction begins in `data`
  bool inCarry = carrying;
  for (const std::uint8_t lacing : segs) {
    pos += lacing;
    if (lacing == 255) {
      continue;
    }
    // The packet under construction ends here.
    if (dropping) {
      dropping = false;
    } else if (inCarry) {
      carryBuf.append(data.substr(start, pos - start));
      if (!carryBuf.empty()) {
        packet(carryBuf);
      }
      carryBuf.clear();
      if (carryBuf.capacity() > kKeptCarryCapacity) {
        std::string().swap(carryBuf); // a large packet's memory goes back at once
      }
    } else if (pos > start) {
      packet(data.substr(start, pos - start));
    }
    inCarry = false;
    start = pos;
  }
  // A packet that goes on beyond this page.
  if (pos > start && !dropping) {
    const std::size_t unfinished = (inCarry ? carryBuf.size() : 0) + (pos - start);
    if (unfinished > room) {
      if (unfinished > kMaxOggPacketBytes) {
        logWarn("[OGG] Packet of bitstream " + hex8(serial) + " over " + std::to_string(kMaxOggPacketBytes) +
                " bytes \u2014 dropped");
      } else {
        logWarn("[OGG] Unfinished packets of this source over " + std::to_string(kMaxOggPacketBytes) +
                " bytes \u2014 dropped the one of bitstream " + hex8(serial));
      }
      carryBuf.clear();
      carryBuf.shrink_to_fit();
      dropping = true;
    } else if (inCarry) {
      carryBuf.append(data.substr(start, pos - start));
    } else {
      carryBuf.assign(data.substr(start, pos - start));
    }
  } else if (!inCarry || dropping) {
    carryBuf.clear();
  }
}

bool oggResync(io::BufferedReader& br) {
  std::size_t passed = 0; // bytes given up so far; a pattern must start before the limit
  for (;;) {
    const auto window = br.window(kOggMagic.size());
    if (window.bytes.size() < kOggMagic.size()) {
      return false; // the stream ended or failed first
    }
    if (const auto at = window.bytes.find(kOggMagic); at != std::string_view::npos) {
      if (passed + at >= kOggResyncLimit) {
        return false;
      }
      (void)br.discard(at + kOggMagic.size());
      return true;
    }
    // The last three bytes may begin a capture pattern that the next read completes.
    const std::size_t pass = window.bytes.size() - (kOggMagic.size() - 1);
    if (passed + pass >= kOggResyncLimit) {
      return false;
    }
    (void)br.discard(pass);
    passed += pass;
  }
}

void readOggStream(io::Reader& r, const TrackReport& report, std::size_t bufferSize) {
  logOK("Ogg/Vorbis stream \u2014 continuous metadata listener active");
  io::BufferedReader br(r, bufferSize);
  std::unordered_map<std::uint32_t, OggBitstream> streams;
  std::size_t held = 0; // the unfinished packets of all bitstreams together
  const auto forget = [&](std::unordered_map<std::uint32_t, OggBitstream>::iterator at) {
    held -= at->second.carryBuf.size();
    streams.erase(at);
  };
  std::uint64_t pageCount = 0;
  std::array<char, 4> magic{};
  std::array<char, kPageHeaderRest> header{};
  std::array<std::uint8_t, 255> segTable{};
  std::string pageData; // grows to the largest page seen, at most 255 * 255 bytes

  for (;;) {
    if (auto ok = br.readExact(magic); !ok) {
      const auto kind = ok.error().kind;
      if (kind == io::ErrorKind::eof || kind == io::ErrorKind::unexpectedEof) {
        logWarn("[OGG] Stream ended (Traktor disconnected) after " + std::to_string(pageCount) + " pages");
      } else {
        logWarn("[OGG] Read error after " + std::to_string(pageCount) + " pages: " + ok.error().message);
      }
      return;
    }
    if (std::string_view(magic.data(), 4) != kOggMagic) {
      const auto byte = [&](std::size_t k) { return hex2(static_cast<unsigned char>(magic[k]), false); };
      logWarn(text::concat({"[OGG] Sync lost at page ", std::to_string(pageCount), " (got bytes ", byte(0), " ",
                            byte(1), " ", byte(2), " ", byte(3), ") \u2014 re-syncing"}));
      if (!oggResync(br)) {
        logWarn("[OGG] Cannot re-sync \u2014 connection lost");
        return;
      }
    }
    if (auto ok = br.readExact(header); !ok) {
      logWarn("[OGG] Page header read error: " + ok.error().message);
      return;
    }
    // Offsets below are those of the whole page; `header` starts at offset 4.
    const auto headerType = static_cast<unsigned char>(header[5 - 4]);
    const std::uint32_t serial = le32(&header[14 - 4]);
    const auto segCount = static_cast<unsigned char>(header[26 - 4]);
    const std::span<std::uint8_t> segs(segTable.data(), segCount);
    if (auto ok = br.readExact({reinterpret_cast<char*>(segs.data()), segs.size()}); !ok) {
      logWarn("[OGG] Segment table read error: " + ok.error().message);
      return;
    }
    std::size_t pageSize = 0;
    for (const std::uint8_t lacing : segs) {
      pageSize += lacing;
    }
    pageData.clear();
    std::optional<io::Error> failed;
    while (pageData.size() < pageSize && !failed) {
      const std::size_t at = pageData.size();
      pageData.resize(at + std::min(pageSize - at, kPageReadStep));
      if (auto ok = br.readExact(std::span(pageData).subspan(at)); !ok) {
        // An end after some of the body is an unexpected one, wherever a step began.
        failed = ok.error().kind == io::ErrorKind::eof && at > 0 ? io::unexpectedEofError() : std::move(ok.error());
      }
    }
    if (failed) {
      logWarn("[OGG] Page data read error: " + failed->message);
      return;
    }
    ++pageCount;
    const bool isCont = (headerType & 0x01) != 0;
    const bool isBOS = (headerType & 0x02) != 0;
    const bool isEOS = (headerType & 0x04) != 0;
    if (debugOn) {
      logDebug("[OGG] page=" + std::to_string(pageCount) + " serial=" + hex8(serial) + " type=0x" +
               hex2(headerType, true) + " segs=" + std::to_string(segCount) + " size=" + std::to_string(pageSize) +
               " BOS=" + tf(isBOS) + " EOS=" + tf(isEOS) + " cont=" + tf(isCont));
    }
    if (isBOS) {
      logInfo(text::concat({"[OGG] New bitstream serial=", hex8(serial), " \u2014 potential track change"}));
      if (auto old = streams.find(serial); old != streams.end()) {
        forget(old);
      }
    }
    auto it = streams.find(serial);
    if (it == streams.end()) {
      if (streams.size() >= kMaxOggBitstreams) {
        auto oldest = streams.begin();
        for (auto s = streams.begin(); s != streams.end(); ++s) {
          oldest = s->second.lastSeen < oldest->second.lastSeen ? s : oldest;
        }
        logWarn("[OGG] More than " + std::to_string(kMaxOggBitstreams) + " open bitstreams \u2014 forgetting " +
                hex8(oldest->first));
        forget(oldest);
      }
      OggBitstream fresh;
      fresh.serial = serial;
      it = streams.emplace(serial, std::move(fresh)).first;
    }
    it->second.lastSeen = pageCount;
    const std::size_t others = held - it->second.carryBuf.size();
    it->second.extractPackets(
        pageData, segs, isCont, [&](std::string_view packet) { handlePacket(packet, it->second, report); },
        kMaxOggPacketBytes - others);
    held = others + it->second.carryBuf.size();
    if (isEOS) {
      if (debugOn) {
        logDebug(text::concat({"[OGG] Bitstream ", hex8(serial), " ended (EOS)"}));
      }
      forget(it);
    }
  }
}

} // namespace cuewire
