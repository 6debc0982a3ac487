// ICY metadata: after every `metaInt` audio bytes, one length byte and a block of
// length × 16 bytes such as StreamTitle='Artist - Title';.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/byte_reader.hpp"
#include "stream/track_report.hpp"

namespace cuewire {

struct IcyTitle {
  std::string artist;
  std::string title;
};

// The artist and title of one block's StreamTitle; both empty when there is none.
IcyTitle parseICYBlock(std::string_view raw);

// Reads until the stream ends or fails; reports tracks with the source tag "icy".
void readICYStream(io::Reader& r, std::int64_t metaInt, const TrackReport& report);

} // namespace cuewire
