#include "relay/stream_cut.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace cuewire::relay {
namespace {

std::uint8_t byteAt(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

std::uint32_t le32(std::string_view s, std::size_t at) {
  return static_cast<std::uint32_t>(byteAt(s, at)) | static_cast<std::uint32_t>(byteAt(s, at + 1)) << 8 |
         static_cast<std::uint32_t>(byteAt(s, at + 2)) << 16 | static_cast<std::uint32_t>(byteAt(s, at + 3)) << 24;
}

std::uint64_t le64(std::string_view s, std::size_t at) {
  return static_cast<std::uint64_t>(le32(s, at)) | static_cast<std::uint64_t>(le32(s, at + 4)) << 32;
}

// RFC 3533's page checksum: CRC-32, polynomial 0x04C11DB7, not reflected, over the page with
// its checksum field taken as zero.
constexpr std::array<std::uint32_t, 256> kCrcTable = [] {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t r = i << 24;
    for (int j = 0; j < 8; ++j) {
      r = (r & 0x80000000U) != 0 ? (r << 1) ^ 0x04C11DB7U : r << 1;
    }
    t[i] = r;
  }
  return t;
}();

bool oggCrcMatches(std::string_view page) {
  std::uint32_t crc = 0;
  for (std::size_t i = 0; i < page.size(); ++i) {
    const std::uint8_t b = i >= 22 && i < 26 ? 0 : byteAt(page, i);
    crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ b) & 0xFF];
  }
  return crc == le32(page, 22);
}

// The length of the Ogg page at the start of `in`; 0: more bytes needed; npos: none starts there.
std::size_t oggPageLength(std::string_view in, bool confirm) {
  constexpr std::string_view kCapture = "OggS";
  const std::size_t have = std::min(in.size(), kCapture.size());
  if (in.substr(0, have) != kCapture.substr(0, have)) {
    return std::string_view::npos;
  }
  if (in.size() < 27) {
    return 0;
  }
  if (byteAt(in, 4) != 0) {
    return std::string_view::npos; // stream structure version 0 is the only one
  }
  const std::size_t segments = byteAt(in, 26);
  if (in.size() < 27 + segments) {
    return 0;
  }
  std::size_t length = 27 + segments;
  for (std::size_t i = 0; i < segments; ++i) {
    length += byteAt(in, 27 + i);
  }
  if (in.size() < length) {
    return 0;
  }
  return !confirm || oggCrcMatches(in.substr(0, length)) ? length : std::string_view::npos;
}

// ISO 11172-3 and 13818-3: kbit/s by version (MPEG-1, MPEG-2 and 2.5), layer and index.
constexpr std::uint16_t kBitrates[2][3][16] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}}};
constexpr std::uint32_t kSampleRates[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};

// An MPEG audio frame header's length and the bits two frames of one stream share (version,
// layer, sample rate); 0 when the four bytes are no header (free format included: its
// length is not in the header).
struct FrameHead {
  std::size_t length = 0;
  std::uint32_t shape = 0;
};

FrameHead mpegFrame(std::string_view h) {
  const std::uint32_t v = static_cast<std::uint32_t>(byteAt(h, 0)) << 24 | static_cast<std::uint32_t>(byteAt(h, 1)) << 16 |
                          static_cast<std::uint32_t>(byteAt(h, 2)) << 8 | byteAt(h, 3);
  if ((v & 0xFFE00000U) != 0xFFE00000U) {
    return {};
  }
  const std::uint32_t version = (v >> 19) & 3; // 0: 2.5, 1: reserved, 2: MPEG-2, 3: MPEG-1
  const std::uint32_t layerBits = (v >> 17) & 3; // 1: III, 2: II, 3: I
  const std::uint32_t bitrateIndex = (v >> 12) & 15;
  const std::uint32_t rateIndex = (v >> 10) & 3;
  if (version == 1 || layerBits == 0 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3) {
    return {};
  }
  const int layer = 3 - static_cast<int>(layerBits); // 0: I, 1: II, 2: III
  const bool mpeg1 = version == 3;
  const std::uint32_t bitrate = kBitrates[mpeg1 ? 0 : 1][layer][bitrateIndex] * 1000U;
  const std::uint32_t rate = kSampleRates[mpeg1 ? 0 : version == 2 ? 1 : 2][rateIndex];
  const std::uint32_t padding = (v >> 9) & 1;
  std::size_t length = 0;
  if (layer == 0) {
    length = (12 * bitrate / rate + padding) * 4;
  } else if (layer == 2 && !mpeg1) {
    length = 72 * bitrate / rate + padding;
  } else {
    length = 144 * bitrate / rate + padding;
  }
  return {length, v & 0xFFFE0C00U};
}

// ISO 14496-3's ADTS header: a 12-bit sync, layer 0, the frame's length (header included).
FrameHead adtsFrame(std::string_view h) {
  if (byteAt(h, 0) != 0xFF || (byteAt(h, 1) & 0xF6) != 0xF0) {
    return {};
  }
  const std::size_t length = (static_cast<std::size_t>(byteAt(h, 3) & 3) << 11) |
                             (static_cast<std::size_t>(byteAt(h, 4)) << 3) | (byteAt(h, 5) >> 5);
  const std::uint32_t shape = static_cast<std::uint32_t>(byteAt(h, 1)) << 8 | (byteAt(h, 2) & 0xFC);
  return {length >= 7 ? length : 0, shape};
}

// A frame at the start of `in`; out of sync, only when the next frame follows where this one ends.
std::size_t frameLength(std::string_view in, bool confirm, StreamFormat format) {
  const std::size_t headSize = format == StreamFormat::aac ? 7 : 4;
  const auto head = format == StreamFormat::aac ? adtsFrame : mpegFrame;
  if (in.empty() || byteAt(in, 0) != 0xFF) {
    return std::string_view::npos;
  }
  if (in.size() < headSize) {
    return 0;
  }
  const FrameHead first = head(in);
  if (first.length == 0) {
    return std::string_view::npos;
  }
  if (in.size() < first.length) {
    return 0;
  }
  if (confirm) {
    if (in.size() < first.length + headSize) {
      return 0;
    }
    const FrameHead next = head(in.substr(first.length));
    if (next.length == 0 || next.shape != first.shape) {
      return std::string_view::npos;
    }
  }
  return first.length;
}

// Where the next unit could begin in `in`, from offset 1 on; a pattern cut by the end of `in`
// is kept for the bytes that follow.
std::size_t nextCandidate(std::string_view in, StreamFormat format) {
  if (format == StreamFormat::ogg) {
    const std::size_t at = in.find("OggS", 1);
    return at != std::string_view::npos ? at : std::max<std::size_t>(1, in.size() >= 3 ? in.size() - 3 : 1);
  }
  const std::size_t at = in.find('\xFF', 1);
  return at != std::string_view::npos ? at : in.size();
}

} // namespace

StreamFormat formatOf(std::string_view contentType) {
  std::string lower(contentType);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (lower.find("ogg") != std::string::npos || lower.find("opus") != std::string::npos ||
      lower.find("flac") != std::string::npos) {
    return StreamFormat::ogg;
  }
  if (lower.find("mpeg") != std::string::npos || lower.find("mp3") != std::string::npos) {
    return StreamFormat::mp3;
  }
  if (lower.find("aac") != std::string::npos) {
    return StreamFormat::aac;
  }
  return StreamFormat::other;
}

StreamCut::StreamCut(StreamFormat format, std::int64_t icyMetaInt)
    : format_(format), metaInt_(icyMetaInt > 0 ? icyMetaInt : 0), audioLeft_(metaInt_) {}

std::string_view StreamCut::stripIcy(std::string_view& in) {
  if (metaInt_ == 0) {
    return std::exchange(in, {});
  }
  if (metaLeft_ > 0) {
    const std::size_t n = std::min(metaLeft_, in.size());
    metaLeft_ -= n;
    in.remove_prefix(n);
    return {};
  }
  if (audioLeft_ == 0) {
    metaLeft_ = static_cast<std::size_t>(byteAt(in, 0)) * 16;
    audioLeft_ = metaInt_;
    in.remove_prefix(1);
    return {};
  }
  const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(audioLeft_, static_cast<std::int64_t>(in.size())));
  audioLeft_ -= static_cast<std::int64_t>(n);
  const std::string_view audio = in.substr(0, n);
  in.remove_prefix(n);
  return audio;
}

void StreamCut::feed(std::string_view bytes, std::string& out) {
  while (!bytes.empty()) {
    std::string_view audio = stripIcy(bytes);
    if (audio.empty()) {
      continue;
    }
    if (format_ == StreamFormat::other) {
      out.append(audio);
    } else if (pending_.empty()) {
      cut(audio, out);
      pending_.assign(audio);
    } else {
      pending_.append(audio);
      std::string_view rest = pending_;
      cut(rest, out);
      pending_.erase(0, pending_.size() - rest.size());
    }
  }
}

std::size_t StreamCut::unitAt(std::string_view in, bool confirm) const {
  return format_ == StreamFormat::ogg ? oggPageLength(in, confirm) : frameLength(in, confirm, format_);
}

void StreamCut::cut(std::string_view& in, std::string& out) {
  while (!in.empty()) {
    const std::size_t n = unitAt(in, !inSync_);
    if (n == 0) {
      return; // the rest of the unit is still to come
    }
    if (n == std::string_view::npos) {
      const std::size_t skip = nextCandidate(in, format_);
      skipped_ += skip;
      in.remove_prefix(skip);
      inSync_ = false;
      continue;
    }
    const std::string_view unit = in.substr(0, n);
    if (format_ == StreamFormat::ogg) {
      oggPage(unit);
    }
    out.append(unit);
    in.remove_prefix(n);
    inSync_ = true;
  }
}

void StreamCut::oggPage(std::string_view page) {
  const bool bos = (byteAt(page, 5) & 0x02) != 0;
  const std::uint64_t granule = le64(page, 6);
  const std::uint32_t serial = le32(page, 14);
  const std::size_t segments = byteAt(page, 26);
  if (bos) {
    if (!lastWasBos_) {
      // A new link of a chained stream (or the first): its headers replace the last one's.
      headers_.clear();
      headerStreamCount_ = 0;
      collecting_ = true;
      ++headerVersion_;
    }
    const std::string_view body = page.substr(27 + segments);
    int packets = -1; // by granule position: header pages carry none
    if (body.starts_with("\x01vorbis") || body.starts_with("\x80theora")) {
      packets = 3;
    } else if (body.starts_with("OpusHead")) {
      packets = 2;
    } else if (body.starts_with("\x7F" "FLAC") && body.size() >= 9) {
      const int declared = byteAt(body, 7) << 8 | byteAt(body, 8);
      packets = declared > 0 ? 1 + declared : -1;
    }
    if (collecting_ && headerStreamCount_ < headerStreams_.size()) {
      headerStreams_[headerStreamCount_++] = {serial, packets};
    }
  }
  lastWasBos_ = bos;
  if (!collecting_) {
    return;
  }
  auto* const first = headerStreams_.begin();
  auto* const last = first + headerStreamCount_;
  auto* const it = std::find_if(first, last, [serial](const Pending& p) { return p.serial == serial; });
  if (it == last) {
    return;
  }
  bool header = true;
  bool done = false;
  if (it->packets < 0) {
    header = granule == 0 || granule == ~std::uint64_t{0};
    done = !header;
  } else {
    for (std::size_t i = 0; i < segments; ++i) {
      it->packets -= byteAt(page, 27 + i) < 255 ? 1 : 0;
    }
    done = it->packets <= 0;
  }
  if (header) {
    if (headers_.size() + page.size() <= kMaxHeaderBytes) {
      headers_.append(page);
    } else {
      headers_.clear(); // too large to keep: a reconnect waits for the next bitstream
      collecting_ = false;
      return;
    }
  }
  if (done) {
    std::move(it + 1, last, it);
    --headerStreamCount_;
    collecting_ = headerStreamCount_ > 0;
  }
}

} // namespace cuewire::relay
