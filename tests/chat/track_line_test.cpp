/*
 * Pins the chat line made from a format and a track: a table of formats with the exact line each
 * must give, then values that hold a placeholder, a line break or too much text.
 */
#include <gtest/gtest.h>

#include "chat/track_line.hpp"

#include <string>
#include <vector>

namespace cuewire::chat {
namespace {

TEST(TrackLine, PlaceholdersFilledAndEmptyOnesDroppedWithTheirBrackets) {
  const ChatTrack full{"Bonobo", "Kerala", "Migration", "Ninja Tune", "2017", "124", "8A"};
  const ChatTrack bare{"Bonobo", "Kerala", "", "", "", "", ""};
  const ChatTrack someDetails{"Bonobo", "Kerala", "", "Ninja Tune", "2017", "", ""};
  struct Case {
    std::string format;
    const ChatTrack* track;
    std::string line;
  };
  // With the album empty, "({album}, {year})" becomes "(2017)", the comma going with the missing
  // value. With both empty, the brackets and the space before them go too. Plain words outside
  // brackets stay, as the "on" before an empty label shows.
  const std::vector<Case> cases{
      {std::string(kDefaultTrackFormat), &full, "Now playing: Bonobo - Kerala"},
      {"{artist} - {title} ({album}, {year}) [{bpm} BPM, {key}]", &full,
       "Bonobo - Kerala (Migration, 2017) [124 BPM, 8A]"},
      {"{artist} - {title} ({album}, {year}) [{bpm} BPM, {key}]", &bare, "Bonobo - Kerala"},
      {"{artist} - {title} ({album}, {year}) [{label}]", &someDetails, "Bonobo - Kerala (2017) [Ninja Tune]"},
      {"{artist} - {title} ({year}, {album})", &someDetails, "Bonobo - Kerala (2017)"},
      {"{artist} - {title} {album} on {label}", &bare, "Bonobo - Kerala on"},
      // Brackets without a placeholder, and names that are no placeholder, stay as written.
      {"[live] {artist} - {title} {mood} (DJ set)", &bare, "[live] Bonobo - Kerala {mood} (DJ set)"},
      {"{artist} - {title} (unclosed {year}", &bare, "Bonobo - Kerala (unclosed"},
      {"{title}}{{artist}", &full, "Kerala}{Bonobo"},
      {"   ", &full, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trackLine(c.format, *c.track), c.line) << c.format;
  }
}

TEST(TrackLine, AValueIsPutInOnceAsTextAndNeverBreaksTheLine) {
  // A line break would end the IRC line and let the rest be read as a command of its own, so CR
  // and LF together become one space. The artist's "{title}" is not looked at again.
  const ChatTrack odd{"{title}", "Line\r\nPRIVMSG #x :spam", "", "", "", "", ""};
  EXPECT_EQ(trackLine("{artist} - {title}", odd), "{title} - Line PRIVMSG #x :spam");
  const ChatTrack longTitle{"A", std::string(800, 'x'), "", "", "", "", ""};
  // "A - " and 800 letters make 804 characters, cut to 500.
  EXPECT_EQ(trackLine("{artist} - {title}", longTitle).size(), 500U);
}

} // namespace
} // namespace cuewire::chat
