#include "publish/now_playing_file.hpp"

#include "platform/system.hpp"

namespace cuewire {

std::string formatNowPlaying(std::string_view format, std::string_view artist, std::string_view title) {
  constexpr std::string_view kArtist = "{artist}";
  constexpr std::string_view kTitle = "{title}";
  std::string out;
  for (std::size_t i = 0; i < format.size();) {
    if (format.substr(i).starts_with(kArtist)) {
      out += artist;
      i += kArtist.size();
    } else if (format.substr(i).starts_with(kTitle)) {
      out += title;
      i += kTitle.size();
    } else {
      out += format[i++];
    }
  }
  return out;
}

std::expected<void, std::string> writeNowPlayingFile(const std::filesystem::path& path, std::string_view format,
                                                     std::string_view artist, std::string_view title) {
  return platform::replaceFile(path, formatNowPlaying(format, artist, title));
}

} // namespace cuewire
