// The now-playing text file for OBS's text source: "Artist - Title" (or the configured
// format) in UTF-8, replaced in one step after every change.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace cuewire {

// The format with {artist} and {title} put in; braces in the artist and title stay as they
// are, their control characters become blanks.
std::string formatNowPlaying(std::string_view format, std::string_view artist, std::string_view title);

std::expected<void, std::string> writeNowPlayingFile(const std::filesystem::path& path, std::string_view format,
                                                     std::string_view artist, std::string_view title);

} // namespace cuewire
