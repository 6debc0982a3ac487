// The line the chat gets for a track: the DJ's format with the track's fields put in.
#pragma once

#include <string>
#include <string_view>

namespace cuewire::chat {

inline constexpr std::string_view kDefaultTrackFormat = "Now playing: {artist} - {title}";
inline constexpr std::string_view kNoTrackYet = "No track is playing yet.";

// What the audience hears, as the chat shows it; "" where unknown. The publisher fills it from
// what the overlay shows (the collection's details where known).
struct ChatTrack {
  std::string artist;
  std::string title;
  std::string album;
  std::string label;
  std::string year;
  std::string bpm;
  std::string key;
};

// `format` with {artist}, {title}, {album}, {label}, {year}, {bpm} and {key} put in. A
// placeholder without a value is dropped, and with it the brackets around it when nothing else
// with a value is inside them ("({year})", "[{label}]"), so "{title} ({year})" reads "Kerala"
// without a year. Any other "{name}" stays as written. Runs of blanks become one; the line is
// what chatText makes of it.
std::string trackLine(std::string_view format, const ChatTrack& track);

} // namespace cuewire::chat
