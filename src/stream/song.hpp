// "Artist - Title" texts, as admin updates, ICY titles and COMMENT fields carry them.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace cuewire {

// Artist and title split at the first of " - ", " – ", " — " (tried in that order) found
// after the first character; no separator: empty artist and the whole text as title.
std::pair<std::string, std::string> splitSong(std::string_view song);

} // namespace cuewire
