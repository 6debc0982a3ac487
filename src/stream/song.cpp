/*
 * Cuts a song text in two and trims both halves: "A – B - C" gives artist "A – B" and title "C",
 * because the hyphen is tried first.
 */
#include "stream/song.hpp"

#include <array>

#include "core/text.hpp"

namespace cuewire {

std::pair<std::string, std::string> splitSong(std::string_view song) {
  static constexpr std::array<std::string_view, 3> kSeparators = {" - ", " \u2013 ", " \u2014 "};
  for (std::string_view sep : kSeparators) {
    const auto at = song.find(sep);
    if (at != std::string_view::npos && at > 0) {
      return {std::string(text::trimSpace(song.substr(0, at))), std::string(text::trimSpace(song.substr(at + sep.size())))};
    }
  }
  return {std::string(), std::string(song)};
}

} // namespace cuewire
