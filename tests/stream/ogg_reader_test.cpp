/*
 * Builds Ogg streams in memory, page by page, and checks which tracks readOggStream reports and
 * what it logs for Vorbis, Opus and FLAC. Stream tests usually go through read(), which returns
 * the recorded tracks together with the captured log. The page helpers let a test choose serial,
 * flags and lacing, so packets can be split, interleaved, cut short or left open. Two tests work
 * below the stream reader, on the lacing of a single OggBitstream and on bare FLAC metadata
 * blocks. Many log lines are compared word for word, so a reworded message fails here even if the
 * tracks are right.
 */
#include "stream/ogg_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "stream/flac_metadata.hpp"
#include "support/log_capture.hpp"
#include "support/ogg_builder.hpp"
#include "support/pieces.hpp"
#include "support/track_recorder.hpp"

namespace cuewire {
namespace {

using test::chainedTrack;
using test::oggPage;
using test::pageOf;
using test::Reported;
using test::vorbisComment;
using test::vorbisIdentification;
using test::vorbisSetup;

struct OggRun {
  std::vector<Reported> tracks;
  std::vector<std::string> log;
};

// The capture and the recorder exist before the reader starts and last for one run, so neither
// tracks nor log lines carry over between calls. Calls that leave out bufferSize use the reader's
// own default.
OggRun read(const std::string& stream, const std::vector<std::size_t>& pieces = {},
           std::size_t bufferSize = kOggReaderBufferSize) {
  test::LogCapture log;
  test::TrackRecorder rec;
  io::MemoryReader mem(stream, pieces);
  readOggStream(mem, rec.sink(), bufferSize);
  return {rec.tracks, log.untimed()};
}

// Compares whole lines, so a caller must spell out the indentation and the mark in brackets as
// well.
bool has(const std::vector<std::string>& lines, std::string_view line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The source label is the same for Opus and FLAC tracks, so the later tests of those codecs use
// this helper too.
Reported ogg(std::string artist, std::string title) { return {std::move(artist), std::move(title), "ogg-vorbiscomment"}; }

TEST(OggReader, TraktorShapedChainReportsEachTrackOnceInOrderWhateverTheCut) {
  // Traktor's first bitstream carries only an ENCODER field; each later track is a new
  // bitstream with ARTIST and TITLE.
  std::string stream = chainedTrack(0x1000, {"ENCODER=Traktor"});
  const std::vector<std::pair<std::string, std::string>> tracks = {
      {"Bicep", "Glue"}, {"R\u00f6yksopp", "Eple"}, {"Ben B\u00f6hmer", "Beyond Beliefs"}, {"Bicep", "Apricots"}};
  std::uint32_t serial = 0x2000;
  for (const auto& [artist, title] : tracks) {
    // Each track gets a serial of its own, 0x2000 to 0x2003, since a new bitstream is what marks a
    // track change in such a chain.
    stream += chainedTrack(serial++, {"ARTIST=" + artist, "TITLE=" + title}, 3);
  }
  for (const auto& cut : test::cuts()) {
    const OggRun r = read(stream, cut.pieces);
    // Four tracks come from five bitstreams: the one with only ENCODER leads to the warning
    // checked below and not to a report. The assertion stops the test before the loop could index
    // past a shorter result.
    ASSERT_EQ(r.tracks.size(), tracks.size()) << cut.name;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
      EXPECT_EQ(r.tracks[i], ogg(tracks[i].first, tracks[i].second)) << cut.name;
    }
    EXPECT_TRUE(has(r.log, "[!] [OGG]   No track info found in VorbisComment \u2014 check raw fields above"));
    EXPECT_EQ(r.log.back(), "[!] [OGG] Stream ended (Traktor disconnected) after 24 pages") << cut.name;
  }
}

TEST(OggReader, WhatATrackChangeLogsWithoutDebug) {
  test::DebugScope quiet(false);
  // The second argument holds the page's flags: 0x01 continues a packet from the page before, 0x02
  // marks the first page of a bitstream and 0x04 its last. The third is the page's sequence
  // number. The comment and setup headers share the second page, so one page must yield two
  // packets.
  const OggRun r = read(pageOf(0xAB, 0x02, 0, {vorbisIdentification()}) +
                     pageOf(0xAB, 0x00, 1, {vorbisComment("v", {"TITLE=T", "ARTIST=A"}), vorbisSetup()}));
  // The whole log is compared, so any extra line fails, such as a debug line for the
  // identification or setup header. The fields are listed in the order they were sent, TITLE
  // first, while the extracted line puts the artist first.
  EXPECT_EQ(r.log, (std::vector<std::string>{
                       "[+] Ogg/Vorbis stream \u2014 continuous metadata listener active",
                       "    [OGG] New bitstream serial=0x000000AB \u2014 potential track change",
                       "    [OGG]   VorbisComment packet  serial=0x000000AB  len=" +
                           std::to_string(vorbisComment("v", {"TITLE=T", "ARTIST=A"}).size()) + " bytes",
                       "    [OGG]   Vendor  : v",
                       "    [OGG]   Fields  : 2",
                       "    [OGG]   Field[0]: TITLE=T",
                       "    [OGG]   Field[1]: ARTIST=A",
                       "[+] [OGG]   Extracted  \u2192  Artist: \"A\"  Title: \"T\"",
                       "[!] [OGG] Stream ended (Traktor disconnected) after 2 pages",
                   }));
  EXPECT_EQ(r.tracks, std::vector<Reported>{ogg("A", "T")});
}

TEST(OggReader, WhatEachHeaderLogsWithDebug) {
  test::DebugScope debug(true);
  const std::string id = vorbisIdentification();
  const std::string unknown = "\x0Bvorbis";
  const OggRun r = read(pageOf(0xAB, 0x02, 0, {id}) + pageOf(0xAB, 0x04, 1, {vorbisSetup(), unknown}) +
                        pageOf(0xCD, 0x02, 0, {test::opusHead()}) + pageOf(0xEF, 0x02, 0, {test::flacIdentification(1)}));
  std::vector<std::string> headerLines;
  // Header lines have two blanks after [OGG], which the prefix relies on. The line for an ended
  // bitstream has only one, so it is picked by its (EOS) ending instead.
  std::copy_if(r.log.begin(), r.log.end(), std::back_inserter(headerLines),
               [](const std::string& line) { return line.starts_with("[D] [OGG]  ") || line.ends_with("(EOS)"); });
  EXPECT_EQ(headerLines, (std::vector<std::string>{
                             "[D] [OGG]   Identification header  serial=0x000000AB  len=" + std::to_string(id.size()),
                             "[D] [OGG]   Setup header  serial=0x000000AB  len=" + std::to_string(vorbisSetup().size()),
                             "[D] [OGG]   Unknown header type 0x0B  serial=0x000000AB",
                             "[D] [OGG] Bitstream 0x000000AB ended (EOS)",
                             "[D] [OGG]   Opus identification header  serial=0x000000CD  len=19",
                             "[D] [OGG]   FLAC identification header  serial=0x000000EF  len=" +
                                 std::to_string(test::flacIdentification(1).size()),
                         }));
}

TEST(OggReader, PacketsAcrossPages) {
  const std::string comment = vorbisComment("v", {"ARTIST=Split", "TITLE=" + std::string(600, 't')});
  const std::size_t cut = 255 * 2; // the first page ends inside the packet on a 255 lacing value
  {
    // Continued on the next page: reassembled and parsed once.
    const std::string s = pageOf(1, 0x02, 0, {vorbisIdentification()}) +
                          oggPage(1, 0x00, 1, {255, 255}, comment.substr(0, cut)) +
                          oggPage(1, 0x01, 2, test::lacingFor(comment.size() - cut), comment.substr(cut));
    // The title alone is longer than the 510 bytes on the first page, so its 600 letters come out
    // whole only if both parts were joined in order.
    EXPECT_EQ(read(s).tracks, std::vector<Reported>{ogg("Split", std::string(600, 't'))});
  }
  {
    // The next page lacks the continued flag: the unfinished packet is dropped.
    const std::string s = pageOf(1, 0x02, 0, {vorbisIdentification()}) +
                          oggPage(1, 0x00, 1, {255, 255}, comment.substr(0, cut)) +
                          pageOf(1, 0x00, 2, {vorbisComment("v", {"TITLE=Fresh"})});
    EXPECT_EQ(read(s).tracks, std::vector<Reported>{ogg("", "Fresh")});
  }
  {
    // Joined mid-stream: the continuation alone is no header.
    const std::string s = oggPage(9, 0x01, 5, test::lacingFor(comment.size() - 7), comment.substr(7));
    EXPECT_TRUE(read(s).tracks.empty());
  }
  {
    // A packet of exactly 255 bytes ends with a 0 lacing value.
    std::string exact = vorbisComment("v", {"TITLE=x"});
    // The NULs appended after the last field must not disturb the parsing. A lacing value of 255
    // means that the packet goes on, so the 0 after it is needed to end a packet of exactly 255
    // bytes.
    exact += std::string(255 - exact.size(), '\0');
    ASSERT_EQ(exact.size(), 255U);
    const OggRun r = read(oggPage(3, 0x00, 0, {255, 0}, exact));
    EXPECT_EQ(r.tracks, std::vector<Reported>{ogg("", "x")});
    EXPECT_TRUE(has(r.log, "    [OGG]   VorbisComment packet  serial=0x00000003  len=255 bytes"));
  }
  {
    // Two interleaved bitstreams keep separate unfinished packets.
    const std::string a = vorbisComment("v", {"TITLE=A" + std::string(500, 'a')});
    const std::string b = vorbisComment("v", {"TITLE=B" + std::string(500, 'b')});
    // Both first pages leave 255 bytes open before either packet is completed. With one shared
    // buffer, the rest of A would be joined to the start of B. The tracks come in the order in
    // which the packets end. No identification header precedes the comments, and they are read all
    // the same.
    const std::string s = oggPage(10, 0x02, 0, {255}, a.substr(0, 255)) + oggPage(20, 0x02, 0, {255}, b.substr(0, 255)) +
                          oggPage(10, 0x01, 1, test::lacingFor(a.size() - 255), a.substr(255)) +
                          oggPage(20, 0x01, 1, test::lacingFor(b.size() - 255), b.substr(255));
    EXPECT_EQ(read(s).tracks, (std::vector<Reported>{ogg("", "A" + std::string(500, 'a')),
                                                      ogg("", "B" + std::string(500, 'b'))}));
  }
  {
    // A page that is both BOS and EOS.
    const OggRun r = read(pageOf(7, 0x06, 0, {vorbisIdentification(), vorbisComment("v", {"TITLE=Short"})}));
    EXPECT_EQ(r.tracks, std::vector<Reported>{ogg("", "Short")});
    EXPECT_TRUE(has(r.log, "    [OGG] New bitstream serial=0x00000007 \u2014 potential track change"));
  }
}

TEST(OggReader, SyncLossAndEndings) {
  const std::string page = pageOf(0x51, 0x02, 0, {vorbisComment("v", {"TITLE=Behind"})});
  {
    // The page number in the message counts the pages read so far: 0 before the first page and 1
    // after it. The four bytes shown are those found where a page should begin, here the
    // characters 0 to 3. The same page sent again, with the same serial, reports its track a
    // second time.
    const OggRun r = read("0123456789" + page + "\xab\xcd\xef\x0f" + page);
    EXPECT_TRUE(has(r.log, "[!] [OGG] Sync lost at page 0 (got bytes 30 31 32 33) \u2014 re-syncing"));
    EXPECT_TRUE(has(r.log, "[!] [OGG] Sync lost at page 1 (got bytes ab cd ef 0f) \u2014 re-syncing"));
    EXPECT_EQ(r.tracks, (std::vector<Reported>{ogg("", "Behind"), ogg("", "Behind")}));
  }
  {
    const OggRun r = read(std::string(kOggResyncLimit + 10, 'x'));
    EXPECT_EQ(r.log.back(), "[!] [OGG] Cannot re-sync \u2014 connection lost");
  }
  // After the four bytes that lost the sync, a capture pattern must start within the limit,
  // wherever the reads cut it ("OOggS" included).
  for (const std::vector<std::size_t>& pieces : {std::vector<std::size_t>{}, {3}, {4093}}) {
    const std::string lost = "Oggx";
    // The last O of the filler stands right before the pattern and makes "OOggS". A search that
    // gives up its partial match at the second O without starting a new one there would miss the
    // page.
    EXPECT_EQ(read(lost + std::string(kOggResyncLimit - 2, 'O') + page, pieces).tracks,
              std::vector<Reported>{ogg("", "Behind")});
    // Counted from the byte after "Oggx", the pattern starts here at kOggResyncLimit - 1, the last
    // position accepted. The next case moves it one byte further, and the connection counts as
    // lost although a whole page follows.
    EXPECT_EQ(read(lost + std::string(kOggResyncLimit - 1, 'x') + page, pieces).tracks,
              std::vector<Reported>{ogg("", "Behind")});
    const OggRun late = read(lost + std::string(kOggResyncLimit, 'x') + page, pieces);
    EXPECT_TRUE(late.tracks.empty());
    EXPECT_EQ(late.log.back(), "[!] [OGG] Cannot re-sync \u2014 connection lost");
  }
  EXPECT_EQ(read(page).log.back(), "[!] [OGG] Stream ended (Traktor disconnected) after 1 pages");
  // A stream that stops inside the capture pattern ends like one that stops between pages. Once
  // "OggS" is complete, as in the next case, a missing rest is a header read error. The length 6
  // is given there because the literal contains a NUL.
  EXPECT_EQ(read(page + "Og").log.back(), "[!] [OGG] Stream ended (Traktor disconnected) after 1 pages");
  EXPECT_EQ(read(page + std::string("OggS\0\x02", 6)).log.back(), "[!] [OGG] Page header read error: unexpected end of stream");
  // The fixed part of a page header is 27 bytes, so nothing of the segment table arrives. The
  // message then says "end of stream"; "unexpected" is added when a part has begun and breaks off,
  // as in the next case, which lacks only the last byte of the body.
  EXPECT_EQ(read(page.substr(0, 27)).log.back(), "[!] [OGG] Segment table read error: end of stream");
  EXPECT_EQ(read(page.substr(0, page.size() - 1)).log.back(), "[!] [OGG] Page data read error: unexpected end of stream");
  {
    test::LogCapture log;
    test::TrackRecorder rec;
    // The source fails after the page instead of ending, and the reader must log that message with
    // the page count. read() has no parameter for such an error, so the capture and the recorder
    // are set up by hand.
    io::MemoryReader mem(page, {}, io::Error{io::ErrorKind::failed, "connection reset by peer"});
    readOggStream(mem, rec.sink());
    EXPECT_EQ(log.untimed().back(), "[!] [OGG] Read error after 1 pages: connection reset by peer");
  }
}

// A page's body arrives in steps: a large one is read whole, whatever the cut, and one that
// ends early, even where a step begins, ends the stream as an unexpected end.
TEST(OggReader, ALargePageWholeOrCutShort) {
  const std::string big(20'000, 'b');
  const std::string page = pageOf(0x77, 0x02, 0, {vorbisComment("v", {"ARTIST=Big", "TITLE=Page", "PAD=" + big})});
  // Makes sure that the body really takes several steps. If the builder made smaller pages, the
  // cases below would pass without testing that.
  ASSERT_GT(page.size(), 4 * 4096U);
  for (const auto& cut : test::cuts()) {
    EXPECT_EQ(read(page, cut.pieces).tracks, std::vector<Reported>{ogg("Big", "Page")}) << cut.name;
  }
  const std::size_t body = page.find("\x03vorbis"); // where the page's body begins
  ASSERT_NE(body, std::string::npos);
  // The body breaks off after its first byte, one byte before 4096, exactly at 4096 and at twice
  // that. The two multiples matter because nothing of the next step has arrived there, yet the
  // body has begun, so the end must still be called unexpected.
  for (const std::size_t arrived : {std::size_t{1}, std::size_t{4095}, std::size_t{4096}, std::size_t{8192}}) {
    EXPECT_EQ(read(page.substr(0, body + arrived)).log.back(),
              "[!] [OGG] Page data read error: unexpected end of stream")
        << arrived;
  }
  // With no byte of the body at all, the plain "end of stream" is expected, as for the missing
  // segment table.
  EXPECT_EQ(read(page.substr(0, body)).log.back(), "[!] [OGG] Page data read error: end of stream");
}

TEST(OggReader, MemoryStaysWithinTheCaps) {
  {
    // A packet that never ends: dropped at the cap, and the next packet is read again.
    std::string s = pageOf(1, 0x02, 0, {vorbisIdentification()});
    // 255 segments of 255 bytes make 65025, the most a page can hold. No lacing value is below
    // 255, so a page filled this way never ends its packet.
    const std::string chunk(255 * 255, 'z');
    const std::vector<std::uint8_t> all255(255, 255);
    // The division rounds down, so one more page reaches or passes the cap, and the second keeps
    // the packet going after the drop.
    const std::size_t pages = kMaxOggPacketBytes / chunk.size() + 2;
    for (std::size_t i = 0; i < pages; ++i) {
      s += oggPage(1, i == 0 ? 0x00 : 0x01, static_cast<std::uint32_t>(i + 1), all255, chunk);
    }
    s += oggPage(1, 0x01, 9999, {10}, std::string(10, 'z')); // the end of the oversize packet
    s += pageOf(1, 0x00, 10000, {vorbisComment("v", {"TITLE=After"})});
    const OggRun r = read(s);
    EXPECT_EQ(r.tracks, std::vector<Reported>{ogg("", "After")});
    // Pages of the same packet still arrive after it was dropped. They must be skipped without
    // starting a new buffer or logging the drop again.
    EXPECT_EQ(std::count_if(r.log.begin(), r.log.end(),
                            [](const std::string& l) { return l.find("bytes \u2014 dropped") != std::string::npos; }),
              1);
  }
  {
    // Unfinished packets of several bitstreams share one budget: two of 6 MiB fit, the third
    // is dropped once it would take them past 16 MiB. The others still complete.
    const std::string chunk(255 * 255, 'z');
    const std::vector<std::uint8_t> all255(255, 255);
    // 6291456 / 65025 gives 96, plus 1 makes 97 pages or 6307425 bytes per packet. Two packets
    // take 12614850 bytes and stay under the budget of 16777216, while three would need 18922275.
    const std::size_t pagesPerPacket = 6 * 1024 * 1024 / chunk.size() + 1;
    std::string s;
    for (std::uint32_t serial = 1; serial <= 3; ++serial) {
      s += pageOf(serial, 0x02, 0, {vorbisIdentification()});
    }
    for (std::size_t i = 0; i < pagesPerPacket; ++i) {
      // One page of each bitstream in turn makes the three packets grow together, so all of them
      // are open when the budget is crossed.
      for (std::uint32_t serial = 1; serial <= 3; ++serial) {
        s += oggPage(serial, i == 0 ? 0x00 : 0x01, static_cast<std::uint32_t>(i + 1), all255, chunk);
      }
    }
    for (std::uint32_t serial = 1; serial <= 3; ++serial) {
      s += oggPage(serial, 0x01, 9999, {10}, std::string(10, 'z'));
      s += pageOf(serial, 0x00, 10000, {vorbisComment("v", {"TITLE=After " + std::to_string(serial)})});
    }
    const OggRun r = read(s);
    // The bitstream that lost its packet reports its next title like the other two: a drop costs
    // the packet, not the bitstream.
    EXPECT_EQ(r.tracks, (std::vector<Reported>{ogg("", "After 1"), ogg("", "After 2"), ogg("", "After 3")}));
    EXPECT_EQ(std::count_if(r.log.begin(), r.log.end(),
                            [](const std::string& l) {
                              // The text stops before the last digit of the serial, so a drop of
                              // bitstream 1, 2 or 3 matches. The number is 16 * 1024 * 1024.
                              return l.starts_with("[!] [OGG] Unfinished packets of this source over 16777216 bytes "
                                                   "\u2014 dropped the one of bitstream 0x0000000");
                            }),
              1)
        << "whichever of them crossed the budget, and only one";
  }
  {
    // Bitstreams that never end: the least recently seen is forgotten, new tracks still count.
    std::string s;
    // No page carries the end flag, so these bitstreams all stay open. With the limit of 32 that
    // the message names, the serials run from 0 to 36, and opening serial 32 is what pushes out
    // serial 0.
    for (std::uint32_t serial = 0; serial < kMaxOggBitstreams + 5; ++serial) {
      s += pageOf(serial, 0x02, 0, {vorbisIdentification()});
    }
    s += pageOf(kMaxOggBitstreams + 4, 0x00, 1, {vorbisComment("v", {"TITLE=Newest"})});
    const OggRun r = read(s);
    EXPECT_EQ(r.tracks, std::vector<Reported>{ogg("", "Newest")});
    EXPECT_TRUE(has(r.log, "[!] [OGG] More than 32 open bitstreams \u2014 forgetting 0x00000000"));
  }
}

TEST(OggBitstream, ExtractPacketsFollowsTheLacing) {
  OggBitstream b;
  std::vector<std::string> got;
  const auto collect = [&](std::string_view p) { got.emplace_back(p); };
  // The values 3, 0 and 4 are each below 255, so each ends a packet: "aaa", an empty one and
  // "bbbb". The empty packet must not reach the callback.
  b.extractPackets("aaabbbb", std::vector<std::uint8_t>{3, 0, 4}, false, collect);
  EXPECT_EQ(got, (std::vector<std::string>{"aaa", "bbbb"})) << "a zero-length packet yields nothing";
  got.clear();
  // From here on the calls build on each other through carryBuf. A lone 255 leaves its bytes
  // there, the page without segments changes nothing, and the final value 2 completes a packet of
  // 257 bytes and empties the buffer.
  b.extractPackets(std::string(255, 'c'), std::vector<std::uint8_t>{255}, false, collect);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(b.carryBuf.size(), 255U);
  b.extractPackets("dd", std::vector<std::uint8_t>{}, true, collect);
  EXPECT_EQ(b.carryBuf.size(), 255U) << "a page without segments carries on";
  b.extractPackets("ee", std::vector<std::uint8_t>{2}, true, collect);
  EXPECT_EQ(got, std::vector<std::string>{std::string(255, 'c') + "ee"});
  EXPECT_TRUE(b.carryBuf.empty());
}

} // namespace
} // namespace cuewire

namespace cuewire {
namespace {

using test::flacBlock;
using test::flacIdentification;
using test::flacTrack;
using test::opusTags;
using test::opusTrack;

TEST(OggReader, OpusAndFlacTracksInOneChainWhateverTheCut) {
  // What Mixxx, butt and Liquidsoap send besides Vorbis: each track a bitstream of its own.
  std::string stream = test::chainedTrack(1, {"ARTIST=Vorbis Artist", "TITLE=One"});
  stream += opusTrack(2, {"ARTIST=Opus Artist", "TITLE=Two"});
  // A page holds at most 65025 body bytes, so this picture of 204800 needs at least four. The
  // comment must be found whether or not other blocks come with it.
  stream += flacTrack(3, {"ARTIST=FLAC Artist", "TITLE=Three"}, 200 * 1024); // its picture spans pages
  // There is neither ARTIST nor TITLE here, so both names must come from COMMENT, split at " - ".
  // The FLAC track after it has only a title and is reported with an empty artist.
  stream += opusTrack(4, {"COMMENT=Commented - Four"});
  stream += flacTrack(5, {"TITLE=Five"});
  const std::vector<Reported> expected = {ogg("Vorbis Artist", "One"), ogg("Opus Artist", "Two"),
                                          ogg("FLAC Artist", "Three"), ogg("Commented", "Four"), ogg("", "Five")};
  for (const auto& cut : test::cuts()) {
    EXPECT_EQ(read(stream, cut.pieces).tracks, expected) << cut.name;
  }
  // The reader's buffer decides only how the source is read (the fuzz target uses 4 KiB).
  for (const std::size_t bufferSize : {std::size_t{16}, std::size_t{4096}}) {
    EXPECT_EQ(read(stream, {}, bufferSize).tracks, expected) << bufferSize;
    EXPECT_EQ(read(stream, {7}, bufferSize).tracks, expected) << bufferSize;
  }
  const OggRun r = read(opusTrack(0xC0, {"TITLE=T"}) + flacTrack(0xF1, {"TITLE=F"}));
  EXPECT_TRUE(has(r.log, "    [OGG]   OpusTags packet  serial=0x000000C0  len=" +
                             std::to_string(opusTags({"TITLE=T"}).size()) + " bytes"));
  EXPECT_TRUE(has(r.log, "    [OGG]   Vendor  : libopus 1.3.1"));
  // This length counts the body of the comment block without its four-byte block header. The
  // OpusTags length above covers the whole packet, its leading mark included.
  EXPECT_TRUE(has(r.log, "    [OGG]   FLAC VORBIS_COMMENT block  serial=0x000000F1  len=" +
                             std::to_string(test::vorbisCommentBody("reference libFLAC 1.4.2", {"TITLE=F"}).size()) +
                             " bytes"));
}

TEST(OggReader, OpusAndFlacHeadersThatLie) {
  // A field count past the end: the fields that are there still count.
  std::string lyingCount = "OpusTags";
  test::putLE32(lyingCount, 1);
  lyingCount += "v";
  // Five fields are announced and one follows, 7 bytes long: "TITLE=X". The packet ends where the
  // length of field 1 should stand. That gives the warning checked below, and the title already
  // read is still reported.
  test::putLE32(lyingCount, 5);
  test::putLE32(lyingCount, 7);
  lyingCount += "TITLE=X";
  // A block length past the packet: nothing read from it, the next track still counts.
  const std::string lyingBlock = flacBlock(4, test::vorbisCommentBody("v", {"TITLE=Never"}), true).substr(0, 20);
  const std::string stream = test::pageOf(1, 0x02, 0, {test::opusHead()}) + test::pageOf(1, 0x04, 1, {lyingCount}) +
                             test::pageOf(2, 0x02, 0, {flacIdentification(1)}) + test::pageOf(2, 0x04, 1, {lyingBlock}) +
                             flacTrack(3, {"TITLE=After"});
  for (const auto& cut : test::cuts()) {
    const OggRun r = read(stream, cut.pieces);
    EXPECT_EQ(r.tracks, (std::vector<Reported>{ogg("", "X"), ogg("", "After")})) << cut.name;
    EXPECT_TRUE(has(r.log, "[!] [OGG]   Field[1]: cannot read length")) << cut.name;
    EXPECT_TRUE(has(r.log, "[!] [OGG]   FLAC metadata block longer than its packet  serial=0x00000002")) << cut.name;
  }
  // Tags that name no track get the usual warning, with the codec named.
  const OggRun none = read(opusTrack(9, {"ENCODER=x"}) + flacTrack(10, {"ENCODER=y"}));
  EXPECT_TRUE(none.tracks.empty());
  EXPECT_TRUE(has(none.log, "[!] [OGG]   No track info found in OpusTags \u2014 check raw fields above"));
  EXPECT_TRUE(has(none.log, "[!] [OGG]   No track info found in FLAC VORBIS_COMMENT \u2014 check raw fields above"));
}

TEST(FlacMetadata, BlocksAreSkippedByTheirLength) {
  const std::string comment = test::vorbisCommentBody("v", {"TITLE=T"});
  // 70000 does not fit in 16 bits, so skipping this block needs all three bytes of the FLAC length
  // field. Type 6 is a picture.
  const std::string picture = flacBlock(6, std::string(70000, 'p'), false);
  struct Case {
    std::string name;
    std::string blocks;
    std::optional<std::string> want;
    bool truncated;
    bool last;
  };
  // The last flag is the top bit of a block's first byte, so 0x84 is a comment block flagged last.
  // Two bytes are too few for a header and count neither as truncated nor as last. A body that is
  // cut short sets truncated and leaves sawLast false, although its header carries the flag.
  const Case cases[] = {
      {"empty", "", std::nullopt, false, false},
      {"comment alone, last", flacBlock(4, comment, true), comment, false, true},
      {"after a large picture", picture + flacBlock(4, comment, true), comment, false, true},
      {"streaminfo flagged last ends the walk", flacBlock(0, std::string(34, 's'), true) + flacBlock(4, comment, true),
       std::nullopt, false, true},
      {"length past the end", flacBlock(4, comment, true).substr(0, 10), std::nullopt, true, false},
      {"a header cut short", std::string("\x84\x00", 2), std::nullopt, false, false},
      {"padding then comment", flacBlock(1, std::string(8, '\0'), false) + flacBlock(4, comment, false), comment, false,
       false},
  };
  for (const auto& c : cases) {
    const FlacBlocks got = walkFlacMetadata(c.blocks);
    // An absent comment stays nullopt in this conversion, so it cannot be mistaken for a block
    // with an empty body.
    EXPECT_EQ(got.vorbisComment ? std::optional<std::string>(std::string(*got.vorbisComment)) : std::nullopt, c.want)
        << c.name;
    EXPECT_EQ(got.truncated, c.truncated) << c.name;
    EXPECT_EQ(got.sawLast, c.last) << c.name;
  }
}

} // namespace
} // namespace cuewire
