/*
 * Checks how the body of a Vorbis comment packet becomes an artist and a title, and which log
 * lines the parse writes. Bodies come from vorbisCommentBody, or are built or patched by hand so
 * that a declared length or count disagrees with the bytes that follow. The layout is vendor
 * length, vendor, comment count, then a length and a text for each comment, with every number in
 * four little-endian bytes. A LogCapture lives around each parse, so the lines can be compared
 * without their time stamps.
 */
#include "stream/vorbis_comment.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/ogg_builder.hpp"

namespace cuewire {
namespace {

using test::vorbisCommentBody;

TEST(VorbisComment, FieldRules) {
  struct Case {
    std::string_view name;
    std::vector<std::string> comments;
    std::string artist;
    std::string title;
  };
  // Order matters in these rows. The last TITLE or TRACKTITLE wins, even when its value is empty.
  // COMMENT counts only while no title is set, and a TITLE after it replaces the title but leaves
  // the artist taken from the comment.
  const Case cases[] = {
      {"title and artist", {"TITLE=Song", "ARTIST=Band"}, "Band", "Song"},
      {"names in any case, blanks around", {"artist = Band ", " title=  Song"}, "Band", "Song"},
      {"tracktitle after title", {"TITLE=A", "TRACKTITLE=B"}, "", "B"},
      {"title after tracktitle", {"TRACKTITLE=B", "TITLE=A"}, "", "A"},
      {"comment split", {"COMMENT=Band - Song"}, "Band", "Song"},
      {"comment without separator", {"COMMENT=Live Set"}, "", "Live Set"},
      {"comment after title is ignored", {"TITLE=X", "COMMENT=Band - Song"}, "", "X"},
      {"comment before title", {"COMMENT=Band - Song", "TITLE=X"}, "Band", "X"},
      {"no equals sign", {"ENCODER", "ARTIST=A"}, "A", ""},
      {"empty value replaces", {"TITLE=Old", "TITLE="}, "", ""},
      {"value keeps later equals signs", {"TITLE=a=b"}, "", "a=b"},
      {"non-UTF-8 kept as is", {"ARTIST=\xff\xfe"}, "\xff\xfe", ""},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    const TrackTags tags = parseVorbisCommentPacket(vorbisCommentBody("vendor", c.comments));
    EXPECT_EQ(tags.artist, c.artist) << c.name;
    EXPECT_EQ(tags.title, c.title) << c.name;
  }
}

TEST(VorbisComment, LogLines) {
  test::LogCapture log;
  // The empty comment still takes index 1, so the artist is Field[2]. Field lines show the quotes
  // raw, while the Extracted line escapes them.
  parseVorbisCommentPacket(vorbisCommentBody("Native Instruments Media Library", {"TITLE=Song", "", "ARTIST=\"Q\""}));
  EXPECT_EQ(log.untimed(), (std::vector<std::string>{
                               "    [OGG]   Vendor  : Native Instruments Media Library",
                               "    [OGG]   Fields  : 3",
                               "    [OGG]   Field[0]: TITLE=Song",
                               "    [OGG]   Field[1]: (empty)",
                               "    [OGG]   Field[2]: ARTIST=\"Q\"",
                               "[+] [OGG]   Extracted  \u2192  Artist: \"\\\"Q\\\"\"  Title: \"Song\"",
                           }));
}

TEST(VorbisComment, DeclaredLengthsAreCheckedAgainstTheBytes) {
  using test::putLE32;
  const auto run = [](const std::string& body) {
    test::LogCapture log;
    const TrackTags tags = parseVorbisCommentPacket(body);
    return std::make_pair(tags, log.untimed());
  };
  {
    auto [tags, lines] = run("abc");
    EXPECT_EQ(lines, std::vector<std::string>{"[!] [OGG]   VorbisComment body too short (3 bytes)"});
  }
  {
    std::string body;
    putLE32(body, kMaxVorbisVendorBytes + 1);
    // All 65537 vendor bytes are really there, so it is the size limit that refuses the body and
    // not a lack of data.
    auto [tags, lines] = run(body + std::string(kMaxVorbisVendorBytes + 1, 'v'));
    EXPECT_EQ(lines, std::vector<std::string>{"[!] [OGG]   Vendor string length suspicious: 65537"});
  }
  {
    std::string body;
    putLE32(body, kMaxVorbisVendorBytes);
    body += std::string(kMaxVorbisVendorBytes, 'v');
    putLE32(body, 1);
    // 7 is the byte length of "TITLE=T", the one comment announced by the count before it.
    putLE32(body, 7);
    body += "TITLE=T";
    auto [tags, lines] = run(body);
    EXPECT_EQ(tags.title, "T") << "a vendor of exactly the limit is accepted";
  }
  {
    std::string body;
    putLE32(body, 100);
    // 100 is within the vendor limit, but only 5 bytes follow, so the read fails instead of the
    // size check.
    auto [tags, lines] = run(body + "short");
    EXPECT_EQ(lines, std::vector<std::string>{"[!] [OGG]   Cannot read vendor string"});
  }
  {
    std::string body;
    putLE32(body, 1);
    // After the one-byte vendor only two of the count's four bytes are left.
    auto [tags, lines] = run(body + "v" + "12");
    EXPECT_EQ(lines.back(), "[!] [OGG]   Cannot read comment count");
  }
  {
    // More comments announced than present: what came before still counts.
    std::string body = vorbisCommentBody("v", {"ARTIST=A"});
    // The count starts at offset 5, after four length bytes and the single "v". Its low byte comes
    // first, so this turns 1 into 5.
    body[5] = 5; // count 5
    auto [tags, lines] = run(body);
    EXPECT_EQ(tags.artist, "A");
    // The summary line is still written after the parse stops early, which puts the warning second
    // to last.
    EXPECT_EQ(lines[lines.size() - 2], "[!] [OGG]   Field[1]: cannot read length");
    EXPECT_EQ(lines.back(), "[+] [OGG]   Extracted  \u2192  Artist: \"A\"  Title: \"\"");
  }
  {
    // A huge field (a picture) after the title stops the reading but keeps the title.
    std::string body = vorbisCommentBody("v", {"TITLE=T"});
    body[5] = 2;
    putLE32(body, 5'000'000);
    // Far fewer than 5000000 bytes follow, yet the expected line names the length and not a read
    // error: the size is checked before the read.
    auto [tags, lines] = run(body + "METADATA_BLOCK_PICTURE=...");
    EXPECT_EQ(tags.title, "T");
    EXPECT_EQ(lines[lines.size() - 2], "[!] [OGG]   Field[1]: length too large (5000000) \u2014 stopping");
  }
  {
    std::string body = vorbisCommentBody("v", {});
    body[5] = 1;
    putLE32(body, 50);
    // 50 bytes are declared and 9 are present, so the cut title is not used and the summary
    // reports no track info.
    auto [tags, lines] = run(body + "TITLE=cut");
    EXPECT_EQ(lines[lines.size() - 2], "[!] [OGG]   Field[0]: read error");
    EXPECT_EQ(lines.back(), "[!] [OGG]   No ARTIST / TITLE / COMMENT field with track info found");
  }
  {
    std::vector<std::string> many(300, "X=1");
    // Indexes 255 and 256 lie on either side of the limit. If the second were read too, "out"
    // would win as the later title.
    many[255] = "TITLE=in";
    many[256] = "TITLE=out";
    auto [tags, lines] = run(vorbisCommentBody("v", many));
    EXPECT_EQ(tags.title, "in") << "only the first 256 are read";
    EXPECT_EQ(lines[1], "    [OGG]   Fields  : 300");
  }
}

} // namespace
} // namespace cuewire
