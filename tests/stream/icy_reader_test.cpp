/*
 * Checks how ICY metadata, the blocks of text placed between stretches of audio, becomes an artist
 * and a title. The first test hands single blocks to parseICYBlock. The others run readICYStream
 * over whole streams, with a recorder as the sink for tracks and a capture of the log, and check
 * what is reported and how the reader words the end of a stream.
 */
#include "stream/icy_reader.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/pieces.hpp"
#include "support/track_recorder.hpp"

namespace cuewire {
namespace {

using test::Reported;

// Builds a block as it stands in the stream: one byte counting units of 16, then the text padded
// with NULs to that size. The 36 characters of "StreamTitle='Some Band - Some Song';" give (36 +
// 15) / 16 = 3, so 48 bytes follow the count. The count must fit in one byte, which limits the
// text to 4080 bytes.
std::string block(std::string_view text) {
  std::string b(text);
  const std::size_t blocks = (b.size() + 15) / 16;
  b.resize(blocks * 16, '\0');
  return std::string(1, static_cast<char>(blocks)) + b;
}

TEST(IcyBlock, StreamTitleSplitting) {
  // A separator needs its blanks, so "Hip-Hop Mix" stays whole. The value ends at the first
  // closing quote, even inside a name, and without one there is no title. Byte 0x96 is an en dash
  // in Windows-1252, and it must split artist from title just as the UTF-8 dash does.
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"StreamTitle='Some Band - Some Song';", "Some Band", "Some Song"},
      {"StreamTitle='Artist \u2013 Title';", "Artist", "Title"},
      {"StreamTitle='Artist \u2014 Title';", "Artist", "Title"},
      {"StreamTitle='Artist / Title';", "Artist", "Title"},
      {"StreamTitle='AC / DC - Thunder';", "AC / DC", "Thunder"}, // " - " before " / "
      {"StreamTitle='Intro';", "", "Intro"},
      {"StreamTitle='Hip-Hop Mix';", "", "Hip-Hop Mix"},
      {"streamtitle='lower - case';StreamUrl='x';", "lower", "case"},
      {"\u017ftreamTitle='long s - folds';", "long s", "folds"},
      {"StreamTitle='Rock N' Roll Band - Song';", "", "Rock N"},
      {"StreamTitle='';", "", ""},
      {"StreamTitle='   ';", "", ""},
      {"StreamUrl='http://x';", "", ""},
      {"StreamTitle='unterminated", "", ""},
      {"StreamTitle=' Spaced  -  Out ';", "Spaced", "Out"},
      {"StreamTitle='Beyonc\xe9 - Halo';", "Beyonc\u00e9", "Halo"}, // a legacy encoder's Latin-1
      {"StreamTitle='Sigur R\xf3s \x96 \x93Hopp\xedpolla\x94';", "Sigur R\u00f3s", "\u201cHopp\u00edpolla\u201d"},
      {"StreamTitle='R\u00f6yksopp - Eple';", "R\u00f6yksopp", "Eple"}, // UTF-8 as it is
  };
  for (const auto& [raw, artist, title] : cases) {
    std::string padded(raw);
    padded.append(7, '\0');
    const IcyTitle t = parseICYBlock(padded);
    EXPECT_EQ(t.artist, artist) << raw;
    EXPECT_EQ(t.title, title) << raw;
  }
  EXPECT_EQ(parseICYBlock(std::string(32, '\0')).title, "");
}

TEST(IcyStream, ReportsEveryBlockThatNamesATrackWhateverTheCut) {
  const std::string audio(100, 'a');
  // The lone NUL is a length byte of zero: no metadata at this interval, and audio follows at
  // once. The StreamUrl block names no track and is not reported, while the repeated title is
  // reported again. The last 40 of 100 audio bytes make the stream end inside an interval.
  const std::string stream = audio + block("StreamTitle='Some Band - Some Song';") + audio + '\0' + audio +
                             block("StreamUrl='x';") + audio + block("StreamTitle='Some Band - Some Song';") + audio +
                             block("StreamTitle='Next';") + audio.substr(0, 40);
  for (const auto& cut : test::cuts()) {
    test::DebugScope debug(true);
    test::LogCapture log;
    test::TrackRecorder rec;
    io::MemoryReader mem(stream, cut.pieces);
    readICYStream(mem, 100, rec.sink());
    EXPECT_EQ(rec.tracks, (std::vector<Reported>{{"Some Band", "Some Song", "icy"},
                                                  {"Some Band", "Some Song", "icy"},
                                                  {"", "Next", "icy"}}))
        << cut.name;
    const auto lines = log.untimed();
    EXPECT_EQ(lines[0], "[+] ICY metadata mode  (metaint=100 bytes)");
    EXPECT_EQ(lines[1], "    Waiting for first track change...");
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines.back(), "[D] ICY stream read error: unexpected end of stream");
  }
}

TEST(IcyStream, EndsQuietlyInsideALengthByteOrBlock) {
  // The first stream stops where the length byte is due. The second announces 3 * 16 = 48 bytes
  // and delivers 8. Neither may add a read error to the three opening lines, even with debug on.
  for (const std::string& stream : {std::string(10, 'a'), std::string(10, 'a').append("\x03" "StreamTi")}) {
    test::DebugScope debug(true);
    test::LogCapture log;
    test::TrackRecorder rec;
    io::MemoryReader mem(stream);
    readICYStream(mem, 10, rec.sink());
    EXPECT_TRUE(rec.tracks.empty());
    EXPECT_EQ(log.untimed().size(), 3U) << log.all();
  }
}

} // namespace
} // namespace cuewire
