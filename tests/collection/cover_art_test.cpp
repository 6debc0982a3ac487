/*
 * Checks which picture coverOf returns for a track, and which image type imageType reads from
 * bytes. The tests follow one look-up: the picture inside the file, then an image beside it, then
 * nothing, with a debug line for the reason. A result carries its bytes, its type and the path it
 * came from, which is the track for an embedded picture and the image file for one beside it.
 */
#include "collection/cover_art.hpp"

#include <gtest/gtest.h>


#include "platform/system.hpp"
#include "support/log_capture.hpp"
#include "support/media.hpp"
#include "support/temp_dir.hpp"

using namespace cuewire;
using namespace cuewire::collection;

using test::kMedia; // made at build time by tests/media/make_media.py

// Each file has a picture of its own, and a back cover before its front cover wherever the
// format holds several (MP3 2.4, AIFF, WAV, FLAC, Opus, Ogg Vorbis).
TEST(CoverArt, EmbeddedPicturesOfEveryFormatFrontCoverFirst) {
  // An assertion ahead of the loop, so that media that was not built ends the test with one
  // message naming the folder.
  ASSERT_FALSE(test::fileBytes(kMedia / "front.jpg").empty()) << "no test media in " << platform::pathText(kMedia);
  const std::pair<const char*, const char*> files[] = {
      {"v24.mp3", "front.jpg"},     {"v23.mp3", "cover-v23.jpg"},   {"v22.mp3", "cover-v22.jpg"},
      {"a.m4a", "cover-m4a.jpg"},   {"a.flac", "cover-flac.jpg"},   {"a.opus", "cover-opus.jpg"},
      {"a.ogg", "cover-ogg.jpg"},   {"a.aiff", "cover-aiff.jpg"},   {"a.wav", "cover-wav.jpg"}};
  for (const auto& [file, front] : files) {
    const auto picture = coverOf(kMedia / file);
    ASSERT_TRUE(picture.has_value()) << file;
    EXPECT_EQ(picture->type, "image/jpeg") << file;
    // Compared inside EXPECT_TRUE, so a mismatch prints the sizes and not two whole binary
    // pictures.
    EXPECT_TRUE(picture->bytes == test::fileBytes(kMedia / front))
        << file << " gave " << picture->bytes.size() << " bytes, not " << front;
    EXPECT_EQ(picture->from, platform::pathText(kMedia / file));
  }
}

TEST(CoverArt, AnImageBesideTheFileWhenItHasNone) {
  const auto beside = coverOf(kMedia / "sidecar" / "track.mp3");
  ASSERT_TRUE(beside.has_value());
  EXPECT_EQ(beside->bytes, test::fileBytes(kMedia / "cover-sidecar.jpg"));
  // The path keeps the spelling on disk, capitals included.
  EXPECT_EQ(beside->from, platform::pathText(kMedia / "sidecar" / "Cover.JPG"));
  // cover.png is no picture: folder.jpeg, the next name, is taken.
  const auto next = coverOf(kMedia / "sidecar2" / "track.mp3");
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->from, platform::pathText(kMedia / "sidecar2" / "FOLDER.jpeg"));
  EXPECT_EQ(next->type, "image/jpeg");
}

TEST(CoverArt, NothingForWhatIsNoCoverWithADebugLine) {
  test::TempDir dir;
  // A picture over 8 MiB beside the file, and a tag whose picture is no image.
  std::filesystem::copy_file(kMedia / "notimage.mp3", dir.path() / "track.mp3");
  std::string big = "\xFF\xD8\xFF\xE0";
  // The JPEG start stays in front and zeros fill the rest to one byte over the limit, so the size
  // is what rules the file out.
  big.resize(kMaxPictureBytes + 1, '\0');
  ASSERT_TRUE(platform::replaceFile(dir.path() / "cover.jpg", big));
  ASSERT_TRUE(platform::replaceFile(dir.path() / "broken.flac", "fLaC but nothing else"));
  // Both objects must exist before the first coverOf, or its debug lines are not there to be found
  // below.
  test::DebugScope debug(true);
  test::LogCapture log;
  // Two of the lines come from this one call: the embedded picture is refused, then cover.jpg
  // beside the track.
  EXPECT_FALSE(coverOf(dir.path() / "track.mp3").has_value());
  EXPECT_FALSE(coverOf(dir.path() / "missing.mp3").has_value());
  EXPECT_FALSE(coverOf(dir.path() / "broken.flac").has_value());
  // A folder of its own, because the first one holds a cover.jpg.
  test::TempDir bare; // a file without a tag, and no image beside it
  std::filesystem::copy_file(kMedia / "plain.mp3", bare.path() / "plain.mp3");
  EXPECT_FALSE(coverOf(bare.path() / "plain.mp3").has_value());
  const std::string all = log.all();
  EXPECT_NE(all.find("track.mp3: its picture is no JPEG, PNG, WebP or GIF"), std::string::npos) << all;
  EXPECT_NE(all.find("cover.jpg cannot be read or is over 8 MiB"), std::string::npos) << all;
  EXPECT_NE(all.find("missing.mp3 is not there"), std::string::npos) << all;
  EXPECT_NE(all.find("broken.flac could not be read"), std::string::npos) << all;
}

TEST(CoverArt, ImageTypesFromTheBytes) {
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes inside a literal; without it the string would end at the
  // first one. RIFF alone does not make a WebP: the same start followed by WAVE has no type.
  const std::pair<std::string, const char*> cases[] = {
      {"\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
      {"\x89PNG\r\n\x1A\n\x00\x00"s, "image/png"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"GIF89a\x01\x00"s, "image/gif"},
      {"GIF87a", "image/gif"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, nullptr},
      {"<svg xmlns=", nullptr},
      {"\xFF\xD8", nullptr},
      {"", nullptr},
  };
  for (const auto& [bytes, type] : cases) {
    const auto found = imageType(bytes);
    if (type == nullptr) {
      EXPECT_FALSE(found.has_value()) << bytes;
    } else {
      EXPECT_EQ(found, std::optional<std::string_view>(type)) << bytes;
    }
  }
}
