// Track change detection: the one entry every track report flows through.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cuewire {

// Artist and title are each cut to this many bytes (at a character boundary) when a track is
// detected: real ones are far shorter, and a longer one could not reach a page in one event.
inline constexpr std::size_t kMaxTrackTextBytes = 1024;

// Artist, "|||" and title, trimmed and lower-cased.
std::string trackKey(std::string_view artist, std::string_view title);

// Drops a report of the current track; records and announces a new one on the calling
// thread, and hands it to the publisher for its cover and post. `source` is
// "ogg-vorbiscomment", "icy" or "admin".
void onTrackDetected(std::string_view artist, std::string_view title, std::string_view source);

} // namespace cuewire
