/*
 * Drives a Library over collection files in temporary folders and checks when it reads them, what
 * find returns meanwhile and what it logs. start sets off the first read in the background, so the
 * tests wait for a log line or for reads() before they rely on the index. From then on look-ups
 * are what lead to a changed file being noticed, at most once per lookInterval, while find goes on
 * answering from the index it has. The last tests cover where the collection is found and what is
 * said when there is none.
 */
#include "collection/library.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/system.hpp"
#include "support/log_capture.hpp"
#include "support/nml_builder.hpp"
#include "support/temp_dir.hpp"

using namespace cuewire;
using namespace cuewire::collection;
using namespace std::chrono_literals;
using test::nmlCollection;
using test::nmlEntry;
using test::nmlLocation;

namespace {

// Every title becomes a track by Bonobo in C:/Music, so {"Kerala"} gives one entry with the file
// Kerala.mp3. An empty list gives a collection without entries.
std::string collectionOf(std::initializer_list<const char*> titles) {
  std::string entries;
  for (const char* title : titles) {
    entries += nmlEntry("Bonobo", title, nmlLocation("C:", "/:Music/:", std::string(title) + ".mp3"));
  }
  return nmlCollection(entries);
}

// A failed ASSERT_TRUE returns from this helper only: the failure is recorded, but the calling
// test runs on.
void write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  ASSERT_TRUE(platform::replaceFile(path, text));
}

// For setting, std::nullopt means not set, which leaves the search to documents, while an empty
// path turns the collection off.
LibraryOptions options(std::optional<std::filesystem::path> setting, std::optional<std::filesystem::path> documents,
                       std::chrono::milliseconds lookInterval) {
  LibraryOptions o;
  o.setting = std::move(setting);
  o.documents = std::move(documents);
  o.lookInterval = lookInterval;
  return o;
}

// Polls until `done` holds, for at most five seconds.
template <typename F>
bool eventually(F done) {
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
    if (done()) {
      return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  // One last try after the deadline, for a condition that came true during the final sleep.
  return done();
}

} // namespace

TEST(Library, ReadsInTheBackgroundAndAgainAfterALookUpWhenTheFileChanged) {
  test::TempDir dir;
  const auto path = dir.path() / "collection.nml";
  write(path, collectionOf({"Kerala", "Cirrus"}));
  test::LogCapture log;
  Library library(options(dir.path(), std::nullopt, 200ms)); // a folder names its collection.nml
  ASSERT_TRUE(library.start());
  ASSERT_TRUE(log.waitFor("Traktor collection: 2 tracks", 5s));
  EXPECT_EQ(log.untimed()[0], "[+] Traktor collection: 2 tracks \u2014 " + platform::pathText(path));
  EXPECT_EQ(library.find("bonobo", "kerala").size(), 1u);

  // Traktor saves: the track added since is found after a miss, once the interval has passed.
  write(path, collectionOf({"Kerala", "Cirrus", "Linked"}));
  const auto missed = std::chrono::steady_clock::now();
  // The miss is answered at once from the old index. It is also the only look-up before the second
  // read, since the wait below polls reads() alone: one miss has to be enough.
  EXPECT_TRUE(library.find("Bonobo", "Linked").empty());
  ASSERT_TRUE(eventually([&] { return library.reads() == 2; }));
  // The bound lies 50 ms under the interval of 200 ms, as some of that has already passed since
  // the first read.
  EXPECT_GE(std::chrono::steady_clock::now() - missed, 150ms) << "looked sooner than the interval allows";
  EXPECT_EQ(library.find("Bonobo", "Linked").size(), 1u);
  EXPECT_EQ(library.find("Bonobo", "Kerala").size(), 1u);

  // A file that has not changed is not read again, however many look-ups.
  for (int i = 0; i < 5; ++i) {
    // Five look-ups 60 ms apart span 300 ms, so the later ones fall after the interval; the sleep
    // below gives a read they might have caused time to show.
    EXPECT_TRUE(library.find("Bonobo", "Nobody").empty());
    std::this_thread::sleep_for(60ms);
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(library.reads(), 2);
}

// Details Traktor saved for a track that keeps being found arrive too: every look-up may
// notice the changed file, not only a miss.
TEST(Library, ALookUpThatFindsNoticesTheFileChanged) {
  test::TempDir dir;
  const auto path = dir.path() / "collection.nml";
  const auto withGenre = [](const char* genre) {
    return nmlCollection(nmlEntry("Bonobo", "Kerala", nmlLocation("C:", "/:Music/:", "Kerala.mp3"),
                                  std::string("<INFO GENRE=\"") + genre + "\"></INFO>"));
  };
  write(path, withGenre("Downtempo"));
  Library library(options(path, std::nullopt, 100ms));
  ASSERT_TRUE(library.start());
  // The index has to be there first: at(0) throws on an empty result.
  ASSERT_TRUE(eventually([&] { return library.reads() == 1; }));
  ASSERT_EQ(library.find("Bonobo", "Kerala").at(0).details.genre, "Downtempo");
  write(path, withGenre("Electronica"));
  // Each poll is itself a look-up that finds its track, so no miss helps the change to be noticed.
  EXPECT_TRUE(eventually([&] { return library.find("Bonobo", "Kerala").at(0).details.genre == "Electronica"; }));
  EXPECT_EQ(library.reads(), 2);
}

TEST(Library, AFileThatCannotBeReadLeavesTheOldIndexWithOneWarning) {
  test::TempDir dir;
  const auto path = dir.path() / "collection.nml";
  const std::string whole = collectionOf({"Kerala", "Cirrus"});
  write(path, whole);
  test::LogCapture log;
  Library library(options(path, std::nullopt, 50ms));
  ASSERT_TRUE(library.start());
  ASSERT_TRUE(eventually([&] { return library.reads() == 1; }));

  write(path, whole.substr(0, whole.size() / 2)); // Traktor stopped halfway through writing it
  EXPECT_TRUE(library.find("Bonobo", "Linked").empty());
  ASSERT_TRUE(log.waitFor("not read", 5s));
  for (int i = 0; i < 5; ++i) { // misses go on: the same file is not warned about again
    EXPECT_EQ(library.find("Bonobo", "Kerala").size(), 1u) << "the old index serves";
    EXPECT_TRUE(library.find("Bonobo", "Linked").empty());
    // Longer than the interval of 50 ms, so each round leaves room for another look at the broken
    // file.
    std::this_thread::sleep_for(80ms);
  }
  const auto warnings = log.untimed();
  ASSERT_EQ(std::count_if(warnings.begin(), warnings.end(), [](const std::string& l) { return l.starts_with("[!]"); }),
            1)
      << log.all();
  // The line number depends on where half of the text ends: other titles or another layout from
  // nmlCollection can move it.
  EXPECT_EQ(warnings.back(), "[!] Traktor collection " + platform::pathText(path) +
                                 " not read: it ends inside the collection (line 6): cut short? \u2014 the one read "
                                 "before stays in use");

  write(path, collectionOf({"Kerala", "Cirrus", "Linked"})); // and finished it
  EXPECT_TRUE(library.find("Bonobo", "Linked").empty());
  // Two and not three: the read that failed is not counted.
  ASSERT_TRUE(eventually([&] { return library.reads() == 2; }));
  EXPECT_EQ(library.find("Bonobo", "Linked").size(), 1u);
}

// start returns false when there is no place to look, and true when there is one, even if no
// collection is in it yet.
TEST(Library, WithoutACollectionItSaysSoOnce) {
  test::TempDir dir;
  struct Case {
    const char* name;
    LibraryOptions options;
    bool starts;
    std::string line;
  };
  const Case cases[] = {
      {"off", options(std::filesystem::path(), std::nullopt, 20ms), false,
       "    Traktor collection: off (traktorCollection is \"\")"},
      {"not set", options(std::nullopt, std::nullopt, 20ms), false,
       "    No Traktor collection set (traktorCollection) \u2014 covers come from the web search"},
      {"none in Documents", options(std::nullopt, dir.path(), 20ms), true,
       "    No Traktor collection in " + platform::pathText(dir.path() / "Native Instruments") +
           " \u2014 covers come from the web search"},
      {"missing file", options(dir.path() / "gone.nml", std::nullopt, 20ms), true,
       "[!] Traktor collection " + platform::pathText(dir.path() / "gone.nml") +
           " not found \u2014 covers come from the web search"},
  };
  for (const Case& c : cases) {
    test::LogCapture log;
    {
      // The inner block destroys the library before the log is compared, so whatever it logs up to
      // its end counts too.
      Library library(c.options);
      EXPECT_EQ(library.start(), c.starts) << c.name;
      // Without its first letter the word matches both "collection" and "traktorCollection".
      ASSERT_TRUE(log.waitFor("ollection", 5s)) << c.name;
      // Pauses of 30 ms against an interval of 20 ms give the message several chances to be
      // repeated, which the comparison with a single line would show.
      for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(library.find("Bonobo", "Kerala").empty());
        std::this_thread::sleep_for(30ms);
      }
    }
    EXPECT_EQ(log.untimed(), std::vector<std::string>{c.line}) << c.name;
  }
}

TEST(Library, FindsTraktorsOwnCollectionTheNewestFirst) {
  test::TempDir documents;
  const auto ni = documents.path() / "Native Instruments";
  EXPECT_EQ(findTraktorCollection(documents.path()), std::nullopt);
  write(ni / "Traktor 3.10.1" / "collection.nml", collectionOf({"Kerala"}));
  write(ni / "Traktor 3.11.0" / "collection.nml", collectionOf({"Kerala", "Cirrus"}));
  write(ni / "Traktor Kontrol S2" / "notes.txt", "not a collection");
  write(ni / "Maschine 2" / "collection.nml", collectionOf({}));
  // Times are set by hand, after the writing that would change them. They go against the version
  // numbers: 3.10.1 is an hour newer than 3.11.0 and wins. The newest file of all lies under
  // Maschine 2 and is passed over, as that is no Traktor folder.
  const auto now = std::filesystem::file_time_type::clock::now();
  std::filesystem::last_write_time(ni / "Traktor 3.10.1" / "collection.nml", now);
  std::filesystem::last_write_time(ni / "Traktor 3.11.0" / "collection.nml", now - 1h);
  std::filesystem::last_write_time(ni / "Maschine 2" / "collection.nml", now + 1h);
  EXPECT_EQ(findTraktorCollection(documents.path()), ni / "Traktor 3.10.1" / "collection.nml");

  test::LogCapture log;
  Library library(options(std::nullopt, documents.path(), 20ms));
  ASSERT_TRUE(library.start());
  // The count tells which file was read: 3.10.1 holds one track, 3.11.0 two and Maschine 2 none.
  ASSERT_TRUE(log.waitFor("Traktor collection: 1 tracks", 5s)) << log.all();
}
