#include "collection/nml.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/nml_builder.hpp"

#ifndef _WIN32
#include "support/child_process.hpp"
#endif

using namespace cuewire;
using namespace cuewire::collection;
using test::nmlCollection;
using test::nmlEntry;
using test::nmlLocation;

namespace {

// The collection a DJ on Windows has: details on the first entry, entities in names, one
// entry twice (an edit in two folders), a Mac volume, a Mac-only entry.
const std::string kCollection = nmlCollection(
    nmlEntry("Bonobo", "Kerala", nmlLocation("C:", "/:Music/:Bonobo/:", "01 Kerala.mp3"),
          "<ALBUM TRACK=\"1\" TITLE=\"Migration\"></ALBUM><MODIFICATION_INFO AUTHOR_TYPE=\"user\"></MODIFICATION_INFO>"
          "<INFO BITRATE=\"320000\" GENRE=\"Downtempo\" LABEL=\"Ninja Tune\" KEY=\"Am\" PLAYTIME=\"249\" "
          "RELEASE_DATE=\"2017/1/13\" FLAGS=\"12\"></INFO><TEMPO BPM=\"121.999985\" BPM_QUALITY=\"100\"></TEMPO>"
          "<MUSICAL_KEY VALUE=\"21\"></MUSICAL_KEY>") +
    nmlEntry("Simon &amp; Garfunkel", "&quot;Mrs. Robinson&quot; (R&#xF6;yksopp Edit)",
          nmlLocation("C:", "/:Edits/:", "mrs.mp3")) +
    nmlEntry("Simon &amp; Garfunkel", "&quot;Mrs. Robinson&quot; (Röyksopp Edit)",
          nmlLocation("D:", "/:Backup/:Edits/:", "mrs (1).mp3")) +
    nmlEntry("Moderat", "A New Error", nmlLocation("Macintosh HD", "/:Users/:dj/:Music/:", "a new error.m4a"),
          "<INFO RELEASE_DATE=\"2009/0/0\"></INFO>"));

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) {
    out += piece;
  }
  return out;
}

Index read(const std::string& text, const Volumes& volumes = {}, PathStyle style = PathStyle::windows,
           std::vector<std::size_t> pieces = {}) {
  io::MemoryReader in(text, std::move(pieces));
  auto index = readNml(in, volumes, style);
  EXPECT_TRUE(index.has_value()) << index.error();
  return index ? std::move(*index) : Index{};
}

} // namespace

TEST(Nml, ReadsEntriesWithTheirDetailsAndLocalPaths) {
  // Whole, byte by byte and in odd pieces: the same collection.
  for (const std::vector<std::size_t>& pieces : {std::vector<std::size_t>{}, {1}, {7, 4093, 3}}) {
    const Index index = read(kCollection, {}, PathStyle::windows, pieces);
    ASSERT_EQ(index.size(), 4u);
    const auto kerala = index.find("Bonobo", "Kerala");
    ASSERT_EQ(kerala.size(), 1u);
    EXPECT_EQ(kerala[0].file, "C:\\Music\\Bonobo\\01 Kerala.mp3");
    EXPECT_EQ(kerala[0].details, (Details{"Migration", "Ninja Tune", "Downtempo", "Am", 2017, 122.0}));
  }
  const Index index = read(kCollection);
  // Entities and character references decoded; the name matches as Traktor sends it.
  const auto edit = index.find("Simon & Garfunkel", "\"Mrs. Robinson\" (Röyksopp Edit)");
  ASSERT_EQ(edit.size(), 2u);
  EXPECT_EQ(edit[0].file, "C:\\Edits\\mrs.mp3"); // in the collection's order
  EXPECT_EQ(edit[1].file, "D:\\Backup\\Edits\\mrs (1).mp3");
  EXPECT_TRUE(edit[0].details.empty());
  // A Mac volume has no path on Windows; its details still count.
  const auto moderat = index.find("Moderat", "A New Error");
  ASSERT_EQ(moderat.size(), 1u);
  EXPECT_EQ(moderat[0].file, "");
  EXPECT_EQ(moderat[0].details.year, 2009);
  // The playlist's ENTRY elements are references, not tracks.
  EXPECT_TRUE(index.find("", "").empty());
}

TEST(Nml, MatchesTrimmedAndWithoutLetterCase) {
  const Index index = read(kCollection);
  for (const auto& [artist, title] : std::vector<std::pair<std::string, std::string>>{
           {"bonobo", "KERALA"}, {"  Bonobo\t", "Kerala "}, {"BONOBO", "kErAlA"}}) {
    EXPECT_EQ(index.find(artist, title).size(), 1u) << artist << " - " << title;
  }
  EXPECT_EQ(index.find("simon & garfunkel", "\"MRS. ROBINSON\" (RÖYKSOPP EDIT)").size(), 2u);
  for (const auto& [artist, title] : std::vector<std::pair<std::string, std::string>>{
           {"Bonobo", "Kerala (Live)"}, {"Bonob", "Kerala"}, {"Kerala", "Bonobo"}, {"", "Kerala"}}) {
    EXPECT_TRUE(index.find(artist, title).empty()) << artist << " - " << title;
  }
}

TEST(Nml, VolumesMapToLocalFolders) {
  const Volumes volumes{{"C:", "/mnt/dj-c/"}, {"Macintosh HD", "/mnt/mac"}};
  const Index linux = read(kCollection, volumes, PathStyle::posix);
  EXPECT_EQ(linux.find("Bonobo", "Kerala")[0].file, "/mnt/dj-c/Music/Bonobo/01 Kerala.mp3");
  EXPECT_EQ(linux.find("Moderat", "A New Error")[0].file, "/mnt/mac/Users/dj/Music/a new error.m4a");
  const auto edit = linux.find("Simon & Garfunkel", "\"Mrs. Robinson\" (Röyksopp Edit)");
  EXPECT_EQ(edit[1].file, ""); // D: is not mapped: no way to it here

  struct Case {
    const char* volume;
    const char* dir;
    const char* file;
    PathStyle style;
    const char* path;
  };
  for (const Case& c : std::vector<Case>{
           {"C:", "/:Music/:", "a.mp3", PathStyle::windows, "C:\\Music\\a.mp3"},
           {"e:", "/:", "a.mp3", PathStyle::windows, "e:\\a.mp3"},
           {"Macintosh HD", "/:Users/:dj/:", "a.mp3", PathStyle::posix, "/Volumes/Macintosh HD/Users/dj/a.mp3"},
           {"Macintosh HD", "/:Users/:", "a.mp3", PathStyle::windows, ""},
           {"C:", "/:Music/:", "a.mp3", PathStyle::posix, ""},
           {"C:", "/:Music/:", "", PathStyle::windows, ""},
           {"", "/:Music/:", "a.mp3", PathStyle::posix, ""},
           {"C:", "", "a.mp3", PathStyle::windows, "C:\\a.mp3"},
           {"\\\\nas\\music", "/:House/:", "a.mp3", PathStyle::windows, "\\\\nas\\music\\House\\a.mp3"},
           {"\\\\nas\\music", "/:House/:", "a.mp3", PathStyle::posix, ""},
       }) {
    EXPECT_EQ(localPath(c.volume, c.dir, c.file, {}, c.style), c.path) << c.volume << c.dir << c.file;
  }
  EXPECT_EQ(localPath("C:", "/:Music/:", "a.mp3", {{"C:", "Z:\\Share\\"}}, PathStyle::windows), "Z:\\Share\\Music\\a.mp3");
  EXPECT_EQ(localPath("Data", "/:x/:", "a.mp3", {{"Data", "/"}}, PathStyle::posix), "/x/a.mp3");
}

// What is not a collection, or is built to hurt the reader, ends the read with a reason.
TEST(Nml, RefusesWhatIsNotACollection) {
  const std::string big(2u << 20, 'a');
  struct Case {
    std::string name;
    std::string text;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"cut short", kCollection.substr(0, kCollection.size() / 2), "it ends inside the collection (line "},
      {"empty", "", "it is not well-formed XML (line 1: no element found)"},
      {"another XML file", "<?xml version=\"1.0\"?><rss><channel/></rss>",
       "it is not a Traktor collection (its root element is \"rss\", not NML)"},
      {"no collection", "<NML VERSION=\"19\"><PLAYLISTS/></NML>",
       "it is not a Traktor collection (it has no COLLECTION element)"},
      {"not XML", "ARTIST=Bonobo\nTITLE=Kerala\n", "it is not well-formed XML (line 1: not well-formed (invalid token))"},
      {"entity expansion",
       "<?xml version=\"1.0\"?><!DOCTYPE NML [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
       "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">]><NML><COLLECTION><ENTRY ARTIST=\"&c;\" TITLE=\"x\"/></COLLECTION></NML>",
       "it has a document type declaration, which no Traktor collection has"},
      {"default attributes", "<!DOCTYPE NML [<!ATTLIST ENTRY TITLE CDATA \"x\">]><NML><COLLECTION/></NML>",
       "it has a document type declaration, which no Traktor collection has"},
      {"nested deeper than any collection", "<NML>" + repeated("<a>", 65) + repeated("</a>", 65) + "</NML>",
       "its elements nest over 64 deep, which no Traktor collection's do"},
      {"an attribute of 2 MiB", nmlCollection("<ENTRY ARTIST=\"" + big + "\" TITLE=\"x\"></ENTRY>"),
       "it has an element or text over 1 MiB long, which no Traktor collection does"},
  };
  for (const Case& c : cases) {
    io::MemoryReader in(c.text);
    const auto index = readNml(in, {}, PathStyle::windows);
    ASSERT_FALSE(index.has_value()) << c.name;
    EXPECT_EQ(index.error().substr(0, c.reason.size()), c.reason) << c.name << ": " << index.error();
  }
  // A read that fails midway says so.
  io::MemoryReader broken(kCollection.substr(0, 300), {}, io::Error{io::ErrorKind::failed, "disk gone"});
  const auto index = readNml(broken, {}, PathStyle::windows);
  ASSERT_FALSE(index.has_value());
  EXPECT_EQ(index.error(), "it could not be read to its end: disk gone");
}

#ifndef _WIN32
// Built to take the reader's memory: each refused with its reason in a child process whose
// address space may grow by 64 MiB at most (unbounded under the sanitizers, which reserve
// their shadow memory up front; the reason is checked there all the same).
TEST(Nml, HostileCollectionsAreRefusedWithinBoundedMemory) {
  // Every ENTRY gets a 60 KB artist from the document's own DTD: 1.3 MB that would index as 1.2 GB.
  const std::string defaults = "<?xml version=\"1.0\"?><!DOCTYPE NML [<!ATTLIST ENTRY ARTIST CDATA \"" +
                               std::string(60'000, 'v') + "\" TITLE CDATA \"t\">]><NML><COLLECTION>" +
                               repeated("<ENTRY/>", 20'000) + "</COLLECTION></NML>";
  const std::string nested = "<NML><COLLECTION>" + repeated("<a>", 1'000'000) + "</COLLECTION></NML>";
  struct Case {
    const char* name;
    const std::string& text;
    std::string reason;
  };
  for (const Case& c : {Case{"default attributes", defaults, "it has a document type declaration"},
                        Case{"3 MB of nesting", nested, "its elements nest over 64 deep"}}) {
    const test::ChildResult child = test::inChildWithMemoryLimit(64u << 20, [&] {
      io::MemoryReader in(c.text, {std::size_t{64 * 1024}});
      const auto index = readNml(in, {}, PathStyle::posix);
      return index ? std::string("read") : index.error();
    });
    EXPECT_TRUE(child.exited) << c.name << ": " << child.output;
    EXPECT_EQ(child.output.substr(0, c.reason.size()), c.reason) << c.name << ": " << child.output;
  }
}
#endif

// Details are one line each, of a length every page's event has room for.
TEST(Nml, DetailsAreCutAndOnOneLine) {
  const std::string album = "Migration\tDeluxe\x7F" + std::string(300, 'a');
  const std::string label = std::string(255, 'b') + "\xC3\xA9"; // é across the 256th byte
  const Index index = read(nmlCollection(nmlEntry(
      "Bonobo", "Kerala", "",
      "<ALBUM TITLE=\"" + album + "\"></ALBUM><INFO LABEL=\"" + label + "\" GENRE=\"Down&#10;tempo\" KEY=\"A&#13;m\"></INFO>")));
  const auto found = index.find("Bonobo", "Kerala");
  ASSERT_EQ(found.size(), 1u);
  const Details& d = found[0].details;
  EXPECT_EQ(d.album, "Migration Deluxe " + std::string(256 - 17, 'a'));
  EXPECT_EQ(d.label, std::string(255, 'b'));
  EXPECT_EQ(d.genre, "Down tempo");
  EXPECT_EQ(d.key, "A m");
}

TEST(Nml, TextOutsideAnyElementOrInsideOneIsNotBounded) {
  // Long text streams through the parser: only a single unfinished piece is bounded.
  const Index index = read(nmlCollection(std::string(3u << 20, ' ') + nmlEntry("A", "B", nmlLocation("C:", "/:", "b.mp3"))));
  EXPECT_EQ(index.find("a", "b").size(), 1u);
}

TEST(Index, EntriesAcrossItsBlocksAndOverlongFields) {
  Index index;
  const std::string folder(200, 'f');
  for (int i = 0; i < 20000; ++i) { // some 4 MB of text: several blocks
    index.add({"Artist " + std::to_string(i % 97), "Title " + std::to_string(i), folder + std::to_string(i) + ".mp3",
               Details{"Album", "", "", "", 2000 + i % 20, 120.5}});
  }
  // A field past 64 KiB is cut at a character boundary; the next entry is unharmed.
  const std::string longTitle = std::string(65534, 'x') + "\u00e9\u00e9";
  index.add({"Long", longTitle, "C:\\a.mp3", {}});
  index.add({"After", "Long", "C:\\b.mp3", {}});
  index.seal();
  ASSERT_EQ(index.size(), 20002u);
  for (int i : {0, 1, 9999, 19999}) {
    const auto found = index.find("artist " + std::to_string(i % 97), "TITLE " + std::to_string(i));
    ASSERT_EQ(found.size(), 1u) << i;
    EXPECT_EQ(found[0].file, folder + std::to_string(i) + ".mp3");
    EXPECT_EQ(found[0].details.year, 2000 + i % 20);
    EXPECT_EQ(found[0].details.bpm, 120.5);
  }
  EXPECT_TRUE(index.find("Long", longTitle).empty()) << "stored cut, so it is no longer the same title";
  const auto cut = index.find("Long", std::string(65534, 'x'));
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].title.size(), 65534u);
  EXPECT_EQ(index.find("After", "Long").at(0).file, "C:\\b.mp3");
  EXPECT_GT(index.memoryBytes(), 4'000'000u);
}
