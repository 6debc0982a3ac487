/*
 * Fills the artist and title into the format, then replaces the file with the result.
 */
#include "publish/now_playing_file.hpp"

#include "core/text.hpp"
#include "platform/system.hpp"

namespace cuewire {

std::string formatNowPlaying(std::string_view format, std::string_view artist, std::string_view title) {
  constexpr std::string_view kArtist = "{artist}";
  constexpr std::string_view kTitle = "{title}";
  // The format's own line breaks stay; a title's would let it write lines of its own.
  const std::string safeArtist = text::controlsToSpaces(artist);
  const std::string safeTitle = text::controlsToSpaces(title);
  std::string out;
  // One pass over the format only; inserted text is not scanned again. With "{artist} - {title}",
  // a title of "{artist}" comes out as those eight characters.
  for (std::size_t i = 0; i < format.size();) {
    if (format.substr(i).starts_with(kArtist)) {
      out += safeArtist;
      i += kArtist.size();
    } else if (format.substr(i).starts_with(kTitle)) {
      out += safeTitle;
      i += kTitle.size();
    } else {
      // Anything else is copied one character at a time, so an unknown placeholder such as
      // "{year}" stays as written.
      out += format[i++];
    }
  }
  return out;
}

std::expected<void, std::string> writeNowPlayingFile(const std::filesystem::path& path, std::string_view format,
                                                     std::string_view artist, std::string_view title) {
  auto written = platform::replaceFile(path, formatNowPlaying(format, artist, title));
  if (!written) {
    // The path goes in front so that the message names the file concerned.
    return std::unexpected(platform::pathText(path) + ": " + written.error());
  }
  return {};
}

} // namespace cuewire
