/*
 * Decodes a Vorbis comment body into an artist and a title: vendor string, field count, then the
 * fields, each behind its own length. parseVorbisCommentPacket moves one position through the
 * bytes with readU32 and passes each field to applyField, which updates the shared TrackTags. A
 * bad vendor part or count yields empty tags, whereas a bad field only ends the loop and keeps
 * what was found before it.
 */
#include "stream/vorbis_comment.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "stream/song.hpp"

namespace cuewire {
namespace {

// Reads a little-endian 32-bit length; false when fewer than 4 bytes remain.
bool readU32(std::string_view data, std::size_t& pos, std::uint32_t& out) {
  // Needs pos <= data.size(), or the subtraction wraps; the caller keeps to that by checking each
  // length before advancing.
  if (data.size() - pos < 4) {
    return false;
  }
  out = 0;
  // Going from the last byte down leaves the first in the low bits: 05 01 00 00 becomes 0x105, or
  // 261.
  for (int k = 3; k >= 0; --k) {
    out = (out << 8) | static_cast<unsigned char>(data[pos + static_cast<std::size_t>(k)]);
  }
  pos += 4;
  return true;
}

// A later TITLE or ARTIST overwrites an earlier one. COMMENT counts only while both tags are
// empty, and its halves can still be replaced: COMMENT=A - B followed by TITLE=C ends as A and C.
void applyField(std::string_view comment, TrackTags& tags) {
  const auto eq = comment.find('=');
  if (eq == std::string_view::npos) {
    return;
  }
  const std::string name = text::toUpper(text::trimSpace(comment.substr(0, eq)));
  const std::string value(text::trimSpace(comment.substr(eq + 1)));
  if (name == "TITLE" || name == "TRACKTITLE") {
    tags.title = value;
  } else if (name == "ARTIST") {
    tags.artist = value;
  } else if (name == "COMMENT" && tags.artist.empty() && tags.title.empty()) {
    auto [artist, title] = splitSong(value);
    if (!title.empty()) {
      tags.artist = std::move(artist);
      tags.title = std::move(title);
    }
  }
}

} // namespace

TrackTags parseVorbisCommentPacket(std::string_view data) {
  if (data.size() < 4) {
    logWarn("[OGG]   VorbisComment body too short (" + std::to_string(data.size()) + " bytes)");
    return {};
  }
  std::size_t pos = 0;
  std::uint32_t vendorLen = 0;
  if (!readU32(data, pos, vendorLen)) {
    logWarn("[OGG]   Cannot read vendor string length");
    return {};
  }
  if (vendorLen > kMaxVorbisVendorBytes) {
    logWarn("[OGG]   Vendor string length suspicious: " + std::to_string(vendorLen));
    return {};
  }
  if (data.size() - pos < vendorLen) {
    logWarn("[OGG]   Cannot read vendor string");
    return {};
  }
  logInfo(text::concat({"[OGG]   Vendor  : ", data.substr(pos, vendorLen)}));
  pos += vendorLen;
  std::uint32_t count = 0;
  if (!readU32(data, pos, count)) {
    logWarn("[OGG]   Cannot read comment count");
    return {};
  }
  logInfo("[OGG]   Fields  : " + std::to_string(count));

  TrackTags tags;
  // The declared count sizes no memory; a huge one ends at the cap or at the first length that
  // cannot be read.
  for (std::uint32_t i = 0; i < count && i < kMaxVorbisComments; ++i) {
    const std::string index = std::to_string(i);
    std::uint32_t clen = 0;
    if (!readU32(data, pos, clen)) {
      logWarn(text::concat({"[OGG]   Field[", index, "]: cannot read length"}));
      break;
    }
    if (clen > kMaxVorbisCommentBytes) {
      logWarn("[OGG]   Field[" + index + "]: length too large (" + std::to_string(clen) + ") \u2014 stopping");
      break;
    }
    if (clen == 0) {
      logInfo(text::concat({"[OGG]   Field[", index, "]: (empty)"}));
      continue;
    }
    if (data.size() - pos < clen) {
      logWarn("[OGG]   Field[" + index + "]: read error");
      break;
    }
    const std::string_view comment = data.substr(pos, clen);
    pos += clen;
    logInfo(text::concat({"[OGG]   Field[", index, "]: ", comment}));
    applyField(comment, tags);
  }
  if (!tags.artist.empty() || !tags.title.empty()) {
    logOK(text::concat(
        {"[OGG]   Extracted  \u2192  Artist: ", text::quote(tags.artist), "  Title: ", text::quote(tags.title)}));
  } else {
    logWarn("[OGG]   No ARTIST / TITLE / COMMENT field with track info found");
  }
  return tags;
}

} // namespace cuewire
