#include "relay/stream_cut.hpp"

#include <gtest/gtest.h>

#include <random>

#include "support/media.hpp"
#include "support/ogg_builder.hpp"

namespace cuewire::relay {
namespace {

using test::chainedTrack;

// Feeds `bytes` cut into pieces of the sizes the seed draws (1 to 3000 bytes).
std::string cutInPieces(StreamCut& cut, std::string_view bytes, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> size(1, 3000);
  std::string out;
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), seed == 0 ? bytes.size() : size(rng));
    cut.feed(bytes.substr(0, n), out);
    bytes.remove_prefix(n);
  }
  return out;
}

// The pages of an Ogg stream, by their lengths.
std::vector<std::string> pagesOf(std::string_view ogg) {
  std::vector<std::string> pages;
  while (ogg.size() >= 27) {
    const std::size_t segments = static_cast<unsigned char>(ogg[26]);
    std::size_t length = 27 + segments;
    for (std::size_t i = 0; i < segments; ++i) {
      length += static_cast<unsigned char>(ogg[27 + i]);
    }
    pages.emplace_back(ogg.substr(0, length));
    ogg.remove_prefix(length);
  }
  return pages;
}

TEST(StreamCut, AChainedOggStreamPassesWholeInAnyPiecesAndKeepsTheLastTracksHeaders) {
  const std::string first = chainedTrack(11, {"ARTIST=A", "TITLE=One"}, 3);
  const std::string second = chainedTrack(22, {"ARTIST=B", "TITLE=Two"}, 4);
  const std::string stream = first + second;
  for (unsigned seed : {0U, 1U, 2U, 3U}) {
    StreamCut cut(StreamFormat::ogg, 0);
    EXPECT_EQ(cutInPieces(cut, stream, seed), stream) << "seed " << seed;
    const auto pages = pagesOf(second);
    EXPECT_EQ(cut.headers(), pages[0] + pages[1]) << "the second track's identification, comment and setup";
    EXPECT_EQ(cut.headerVersion(), 2U);
    EXPECT_EQ(cut.skipped(), 0U);
  }
}

TEST(StreamCut, JunkAndABrokenPageAreLeftOutAndTheStreamGoesOnAtTheNextPage) {
  const std::string track = chainedTrack(7, {"TITLE=One"}, 3);
  auto pages = pagesOf(track);
  std::string broken = pages[3];
  broken[broken.size() - 1] ^= 0x55; // its checksum no longer matches
  const std::string junk = "ICY 200 OK\r\nOggSnot a page";
  const std::string stream = junk + pages[0] + pages[1] + pages[2] + "garbage" + broken + pages[4];
  StreamCut cut(StreamFormat::ogg, 0);
  const std::string out = cutInPieces(cut, stream, 5);
  EXPECT_EQ(out, pages[0] + pages[1] + pages[2] + pages[4]);
  EXPECT_EQ(cut.skipped(), junk.size() + 7 + broken.size());
}

TEST(StreamCut, OpusHeadersAreItsTwoHeaderPages) {
  const std::string opus = test::fileBytes(test::kMedia / "a.opus");
  ASSERT_FALSE(opus.empty());
  StreamCut cut(StreamFormat::ogg, 0);
  EXPECT_EQ(cutInPieces(cut, opus, 9), opus);
  const auto pages = pagesOf(opus);
  ASSERT_GE(pages.size(), 3U);
  EXPECT_EQ(cut.headers(), pages[0] + pages[1]);
}

// MPEG-1 Layer III frames at 128 kbit/s, 44.1 kHz: 417 bytes, 418 with padding (every third),
// each filled with its number.
std::string mp3Frames(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    const bool padded = i % 3 == 2;
    std::string frame = {'\xFF', '\xFB', padded ? '\x92' : '\x90', '\x64'};
    frame.resize(padded ? 418 : 417, static_cast<char>(i % 200));
    out += frame;
  }
  return out;
}

TEST(StreamCut, AnMp3StreamIsCutIntoWholeFramesAndATagBeforeThemIsLeftOut) {
  const std::string frames = mp3Frames(40);
  // An ID3v2 tag whose body looks like a frame header at once.
  std::string tag("ID3\x04\x00\x00\x00\x00\x00\x10", 10);
  tag += "\xFF\xFB\x90\x64 not a frame!";
  // Built in steps: GCC 12 warns falsely (-Warray-bounds) of the concatenated temporaries.
  std::string tagged = tag;
  tagged += frames;
  for (unsigned seed : {0U, 1U, 2U, 3U}) {
    StreamCut cut(StreamFormat::mp3, 0);
    EXPECT_EQ(cutInPieces(cut, tagged, seed), frames) << "seed " << seed;
    EXPECT_EQ(cut.skipped(), tag.size());
  }
  StreamCut cut(StreamFormat::mp3, 0);
  std::string out;
  cut.feed(frames.substr(0, 417 + 100), out);
  EXPECT_EQ(out, frames.substr(0, 417)) << "a frame whose end has not come waits";
}

TEST(StreamCut, IcyBlocksAreTakenOutOfTheAudio) {
  const std::string mp3 = mp3Frames(60);
  constexpr std::size_t kMetaInt = 1000;
  std::string icy;
  for (std::size_t at = 0, n = 0; at < mp3.size(); at += kMetaInt, ++n) {
    icy += mp3.substr(at, kMetaInt);
    const std::string block = n % 3 == 0 ? "StreamTitle='A - " + std::to_string(n) + "';" : "";
    const std::size_t blocks = (block.size() + 15) / 16;
    icy.push_back(static_cast<char>(blocks));
    icy += block + std::string(blocks * 16 - block.size(), '\0');
  }
  StreamCut cut(StreamFormat::mp3, kMetaInt);
  EXPECT_EQ(cutInPieces(cut, icy, 4), mp3);
}

TEST(StreamCut, OtherFormatsPassAsTheyCome) {
  StreamCut cut(StreamFormat::other, 0);
  const std::string bytes = "\x01\x02 anything at all \xFF\xFE";
  EXPECT_EQ(cutInPieces(cut, bytes, 1), bytes);
}

TEST(StreamCut, TheFormatIsTheContentTypes) {
  const std::pair<std::string_view, StreamFormat> cases[] = {
      {"audio/ogg", StreamFormat::ogg},  {"application/ogg", StreamFormat::ogg}, {"audio/opus", StreamFormat::ogg},
      {"Audio/MPEG", StreamFormat::mp3}, {"audio/mp3", StreamFormat::mp3},       {"audio/aacp", StreamFormat::aac},
      {"audio/wav", StreamFormat::other}, {"", StreamFormat::other}};
  for (const auto& [type, format] : cases) {
    EXPECT_EQ(formatOf(type), format) << type;
  }
}

} // namespace
} // namespace cuewire::relay
