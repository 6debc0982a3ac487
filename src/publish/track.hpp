// Track change detection: the one entry every track report flows through.
#pragma once

#include <string>
#include <string_view>

namespace cuewire {

// Artist, "|||" and title, trimmed and lower-cased.
std::string trackKey(std::string_view artist, std::string_view title);

// Drops a report of the current track; records and announces a new one on the calling
// thread, and hands it to the publisher for its cover and post. `source` is
// "ogg-vorbiscomment", "icy" or "admin".
void onTrackDetected(std::string_view artist, std::string_view title, std::string_view source);

} // namespace cuewire
