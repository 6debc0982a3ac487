// Builds Ogg pages and Vorbis header packets for tests, fuzz seeds and benchmarks.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace cuewire::test {

inline void putLE32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
}

// The page checksum of RFC 3533: CRC-32 with polynomial 0x04C11DB7, no reflection, over
// the page with its CRC field zero.
inline std::uint32_t oggCrc(const std::string& page) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t r = i << 24;
      for (int k = 0; k < 8; ++k) {
        r = (r & 0x80000000U) ? (r << 1) ^ 0x04C11DB7U : r << 1;
      }
      t[i] = r;
    }
    return t;
  }();
  std::uint32_t crc = 0;
  for (const char c : page) {
    crc = (crc << 8) ^ table[((crc >> 24) ^ static_cast<unsigned char>(c)) & 0xFF];
  }
  return crc;
}

// One page: the header with the given flags, the lacing values and the data, with a valid
// checksum (the reader does not check it; libogg does).
inline std::string oggPage(std::uint32_t serial, std::uint8_t flags, std::uint32_t sequence,
                           const std::vector<std::uint8_t>& lacing, const std::string& data) {
  std::string page = "OggS";
  page.push_back('\0');
  page.push_back(static_cast<char>(flags));
  page.append(8, '\0'); // granule position
  putLE32(page, serial);
  putLE32(page, sequence);
  putLE32(page, 0); // CRC
  page.push_back(static_cast<char>(lacing.size()));
  for (std::uint8_t l : lacing) {
    page.push_back(static_cast<char>(l));
  }
  page += data;
  const std::uint32_t crc = oggCrc(page);
  for (int i = 0; i < 4; ++i) {
    page[22 + static_cast<std::size_t>(i)] = static_cast<char>((crc >> (8 * i)) & 0xFF);
  }
  return page;
}

// Lacing values for one whole packet (a trailing 0 when its length is a multiple of 255).
inline std::vector<std::uint8_t> lacingFor(std::size_t size) {
  std::vector<std::uint8_t> out(size / 255, 255);
  out.push_back(static_cast<std::uint8_t>(size % 255));
  return out;
}

// A page holding whole packets.
inline std::string pageOf(std::uint32_t serial, std::uint8_t flags, std::uint32_t sequence,
                          const std::vector<std::string>& packets) {
  std::vector<std::uint8_t> lacing;
  std::string data;
  for (const auto& p : packets) {
    const auto l = lacingFor(p.size());
    lacing.insert(lacing.end(), l.begin(), l.end());
    data += p;
  }
  return oggPage(serial, flags, sequence, lacing, data);
}

inline std::string vorbisIdentification() {
  std::string p = "\x01vorbis";
  putLE32(p, 0);                        // version
  p.push_back(2);                       // channels
  putLE32(p, 44100);                    // rate
  putLE32(p, 0);
  putLE32(p, 320000);                   // nominal bitrate
  putLE32(p, 0);
  p.push_back(static_cast<char>(0xB8)); // block sizes
  p.push_back(1);                       // framing
  return p;                             // 30 bytes
}

inline std::string vorbisCommentBody(const std::string& vendor, const std::vector<std::string>& comments) {
  std::string body;
  putLE32(body, static_cast<std::uint32_t>(vendor.size()));
  body += vendor;
  putLE32(body, static_cast<std::uint32_t>(comments.size()));
  for (const auto& c : comments) {
    putLE32(body, static_cast<std::uint32_t>(c.size()));
    body += c;
  }
  return body;
}

inline std::string vorbisComment(const std::string& vendor, const std::vector<std::string>& comments) {
  return "\x03vorbis" + vorbisCommentBody(vendor, comments) + "\x01";
}

inline std::string vorbisSetup() { return "\x05vorbis" + std::string(200, '\x42'); }

// One chained track the way encoders send it: BOS page with the identification header, a
// page with the comment and setup headers, `audioPages` pages of audio, the last with EOS.
inline std::string chainedTrack(std::uint32_t serial, const std::vector<std::string>& comments,
                                int audioPages = 2, std::size_t audioBytes = 4000,
                                const std::string& vendor = "Native Instruments Media Library") {
  std::string out = pageOf(serial, 0x02, 0, {vorbisIdentification()});
  out += pageOf(serial, 0x00, 1, {vorbisComment(vendor, comments), vorbisSetup()});
  for (int i = 0; i < audioPages; ++i) {
    std::vector<std::string> packets;
    for (std::size_t b = 0; b < audioBytes; b += 400) {
      const auto fill = static_cast<char>(0x20 + (static_cast<std::size_t>(i) + b) % 64);
      packets.push_back(std::string(400, fill));
    }
    out += pageOf(serial, static_cast<std::uint8_t>(i + 1 == audioPages ? 0x04 : 0x00), static_cast<std::uint32_t>(i + 2), packets);
  }
  return out;
}

// Ogg Opus (RFC 7845): the identification header, and the comment header "OpusTags".
inline std::string opusHead() {
  std::string p = "OpusHead";
  p.push_back(1);                                   // version
  p.push_back(2);                                   // channels
  p += std::string("\x38\x01", 2);                  // pre-skip 312
  putLE32(p, 48000);                                // input rate
  p += std::string("\0\0\0", 3);                    // gain, mapping family 0
  return p;                                         // 19 bytes
}

inline std::string opusTags(const std::vector<std::string>& comments, const std::string& vendor = "libopus 1.3.1") {
  return "OpusTags" + vorbisCommentBody(vendor, comments);
}

// One chained Opus track: BOS page with OpusHead, a page with OpusTags, audio pages, EOS.
inline std::string opusTrack(std::uint32_t serial, const std::vector<std::string>& comments, int audioPages = 2) {
  std::string out = pageOf(serial, 0x02, 0, {opusHead()});
  out += pageOf(serial, 0x00, 1, {opusTags(comments)});
  for (int i = 0; i < audioPages; ++i) {
    out += pageOf(serial, static_cast<std::uint8_t>(i + 1 == audioPages ? 0x04 : 0x00), static_cast<std::uint32_t>(i + 2),
                  std::vector<std::string>(8, std::string(160, static_cast<char>(0xFC))));
  }
  return out;
}

// A FLAC metadata block: last flag and type, 24-bit big-endian length, body.
inline std::string flacBlock(unsigned type, const std::string& body, bool last) {
  std::string b;
  b.push_back(static_cast<char>((last ? 0x80 : 0x00) | type));
  b.push_back(static_cast<char>((body.size() >> 16) & 0xFF));
  b.push_back(static_cast<char>((body.size() >> 8) & 0xFF));
  b.push_back(static_cast<char>(body.size() & 0xFF));
  return b + body;
}

// The first packet of the Ogg FLAC mapping: 0x7F "FLAC", version 1.0, the number of header
// packets after it, "fLaC" and a STREAMINFO block.
inline std::string flacIdentification(std::uint16_t headerPackets, bool streamInfoLast = false) {
  std::string p = "\x7F" "FLAC";
  p += std::string("\x01\x00", 2);
  p.push_back(static_cast<char>(headerPackets >> 8));
  p.push_back(static_cast<char>(headerPackets & 0xFF));
  return p + "fLaC" + flacBlock(0, std::string(34, '\x11'), streamInfoLast);
}

// One chained Ogg FLAC track: the identification packet, a VORBIS_COMMENT packet, an optional
// PICTURE of `pictureBytes` (across as many pages of `segmentsPerPage` lacing values as it
// takes), then audio frames.
inline std::string flacTrack(std::uint32_t serial, const std::vector<std::string>& comments,
                             std::size_t pictureBytes = 0, std::size_t segmentsPerPage = 255) {
  const bool picture = pictureBytes > 0;
  std::string out = pageOf(serial, 0x02, 0, {flacIdentification(picture ? 2 : 1)});
  std::uint32_t seq = 1;
  out += pageOf(serial, 0x00, seq++, {flacBlock(4, vorbisCommentBody("reference libFLAC 1.4.2", comments), !picture)});
  if (picture) {
    const std::string block = flacBlock(6, std::string(pictureBytes, '\x89'), true);
    const auto lacing = lacingFor(block.size());
    std::size_t at = 0;
    for (std::size_t seg = 0; seg < lacing.size(); seg += segmentsPerPage) {
      const std::vector<std::uint8_t> some(
          lacing.begin() + static_cast<std::ptrdiff_t>(seg),
          lacing.begin() + static_cast<std::ptrdiff_t>(std::min(lacing.size(), seg + segmentsPerPage)));
      std::size_t bytes = 0;
      for (auto l : some) {
        bytes += l;
      }
      out += oggPage(serial, seg == 0 ? 0x00 : 0x01, seq++, some, block.substr(at, bytes));
      at += bytes;
    }
  }
  const std::string frame = std::string("\xFF\xF8\x69\x08", 4) + std::string(300, '\x00');
  out += pageOf(serial, 0x04, seq, {frame, frame});
  return out;
}

} // namespace cuewire::test
