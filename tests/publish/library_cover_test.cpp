// The DJ's collection in publishing: a track's own cover (served at /cover/ID) and its details
// before any web search, and the web search for what the collection cannot give.
#include "publish/library_cover.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "core/digest.hpp"
#include "platform/system.hpp"
#include "publish/cover_cache.hpp"
#include "publish/now_playing.hpp"
#include "publish/overlay_client.hpp"
#include "publish/track.hpp"
#include "server/router.hpp"
#include "support/event_page.hpp"
#include "support/front_door_server.hpp"
#include "support/media.hpp"
#include "support/nml_builder.hpp"
#include "support/publish_fixture.hpp"
#include "support/temp_dir.hpp"

namespace cuewire {
namespace {

using namespace std::chrono_literals;

using test::kMedia;

// An answer as the peer receives it: the head, then the shared body.
std::string received(const Dispatch& d) { return d.answer + (d.body ? *d.body : std::string()); }


class LibraryPublish : public test::PublishTest {
protected:
  LibraryPublish() {
    std::filesystem::create_directories(dir.path() / "music" / "edits");
    std::filesystem::copy_file(kMedia / "v24.mp3", dir.path() / "music" / "kerala.mp3");
    std::filesystem::copy_file(kMedia / "a.flac", dir.path() / "music" / "edits" / "cirrus.flac");
    std::filesystem::copy_file(kMedia / "v23.mp3", dir.path() / "music" / "edits" / "kerala (edit).mp3");
    const std::string details =
        "<ALBUM TITLE=\"Migration\"></ALBUM><INFO GENRE=\"Downtempo\" LABEL=\"Ninja Tune\" KEY=\"Am\" "
        "RELEASE_DATE=\"2017/1/13\"></INFO><TEMPO BPM=\"121.999985\"></TEMPO>";
    const std::string nml = test::nmlCollection(
        test::nmlEntry("Bonobo", "Kerala", test::nmlLocation("Data", "/:music/:", "kerala.mp3"), details) +
        // The same track again, its file with another cover: the first entry's counts.
        test::nmlEntry("Bonobo", "Kerala", test::nmlLocation("Data", "/:music/:edits/:", "kerala (edit).mp3")) +
        // The same track twice: the first copy is gone, the second has its cover.
        test::nmlEntry("Bonobo", "Cirrus", test::nmlLocation("Data", "/:music/:", "gone.flac")) +
        test::nmlEntry("Bonobo", "Cirrus", test::nmlLocation("Data", "/:music/:edits/:", "cirrus.flac")) +
        test::nmlEntry("Moderat", "A New Error", test::nmlLocation("Data", "/:music/:", "missing.mp3"),
                       "<INFO GENRE=\"Techno\"></INFO>"));
    EXPECT_TRUE(platform::replaceFile(dir.path() / "collection.nml", nml));
    collection::LibraryOptions options;
    options.setting = dir.path() / "collection.nml";
    options.volumes = {{"Data", platform::pathText(dir.path())}};
    library = std::make_shared<collection::Library>(options);
    EXPECT_TRUE(library->start());
    for (int i = 0; i < 500 && library->reads() == 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(library->reads(), 1);
    useLibrary(library);
    cfg.edit([&](Config& c) { c.BroadcastPort = 8123; });
    itunes.setReply([](const test::RecordedRequest&) {
      return test::httpAnswer("200 OK", R"({"resultCount":1,"results":[{"artworkUrl100":"https://web/100x100bb.jpg"}]})");
    });
  }
  ~LibraryPublish() override {
    useLibrary(nullptr);
    coverCache().clear();
    nowPlaying().reset();
  }

  test::TempDir dir;
  std::shared_ptr<collection::Library> library;
};

TEST_F(LibraryPublish, TheTracksOwnCoverIsPostedAndServedWithoutAWebSearch) {
  onTrackDetected("bonobo", "KERALA", "admin"); // as Traktor sends it, in any letter case
  published();
  const std::string front = test::fileBytes(kMedia / "front.jpg");
  const std::string url = "http://127.0.0.1:8123/cover/" + sha256Hex(front, 32);
  EXPECT_EQ(overlay.bodies("/api/track"),
            std::vector<std::string>{R"({"artist":"bonobo","title":"KERALA","coverUrl":")" + url + "\"}"});
  EXPECT_TRUE(itunes.requests().empty());
  EXPECT_TRUE(deezer.requests().empty());
  EXPECT_NE(log.all().find("[+] [COVER] From the collection: " +
                           platform::pathText(dir.path() / "music" / "kerala.mp3")),
            std::string::npos)
      << log.all();
  {
    std::lock_guard lock(state.mu);
    EXPECT_TRUE(state.lastCoverFound) << "the window says \"Gefunden\" for it";
  }
  // The pages have the details from the start, and the cover.
  const NowPlaying now = nowPlaying().current();
  EXPECT_EQ(now.coverUrl, url);
  EXPECT_EQ(eventJson(now), R"({"artist":"bonobo","title":"KERALA","coverUrl":")" + url +
                                R"(","album":"Migration","label":"Ninja Tune","genre":"Downtempo","year":2017,)"
                                R"("bpm":122,"key":"Am"})");
  // /cover/ID answers the picture's bytes, to be cached for good.
  const std::string answer = received(coverAnswer(url.substr(url.find("/cover/"))));
  EXPECT_EQ(answer, "HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\nCache-Control: public, max-age=31536000, "
                    "immutable\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: " +
                        std::to_string(front.size()) + "\r\n\r\n" + front);
}

TEST_F(LibraryPublish, TheFirstEntryWithACoverAndTheWebForTheRest) {
  onTrackDetected("Bonobo", "Cirrus", "admin");
  published();
  onTrackDetected("Moderat", "A New Error", "admin"); // its file is missing
  published();
  onTrackDetected("Daft Punk", "One More Time", "admin"); // not in the collection
  published();
  const auto posts = overlay.bodies("/api/track");
  ASSERT_EQ(posts.size(), 3u);
  const std::string flac = test::fileBytes(kMedia / "cover-flac.jpg"); // its front cover, the back one before it
  EXPECT_EQ(posts[0], R"({"artist":"Bonobo","title":"Cirrus","coverUrl":"http://127.0.0.1:8123/cover/)" +
                          sha256Hex(flac, 32) + "\"}");
  const Dispatch served = coverAnswer("/cover/" + sha256Hex(flac, 32));
  ASSERT_TRUE(served.body);
  EXPECT_EQ(*served.body, flac);
  EXPECT_EQ(posts[1], R"({"artist":"Moderat","title":"A New Error","coverUrl":"https://web/600x600bb.jpg"})");
  EXPECT_EQ(posts[2], R"({"artist":"Daft Punk","title":"One More Time","coverUrl":"https://web/600x600bb.jpg"})");
  EXPECT_EQ(itunes.requests().size(), 2u);
  EXPECT_NE(log.all().find("[+] [COVER] From the collection: " +
                           platform::pathText(dir.path() / "music" / "edits" / "cirrus.flac")),
            std::string::npos);
  // A track the collection does not know has no details.
  EXPECT_EQ(nowPlaying().current().details, collection::Details{});
  EXPECT_NE(nowPlayingJson(nowPlaying().current()).find("\"coverUrl\":\"https://web/600x600bb.jpg\",\"startedAt\""),
            std::string::npos);
}

// A stand-in for shares that went away: a read of a file on a volume named in `hung` waits
// until released, as every call on a dead SMB or NFS mount does. A file's volume is what
// `volumeOf` says.
class HungShares {
public:
  HungShares(std::set<std::string> hung, std::function<std::string(const std::filesystem::path&)> volumeOf)
      : hung_(std::move(hung)), volumeOf_(std::move(volumeOf)) {
    setCoverFileAccess({[this](const std::filesystem::path& file) {
                          if (hung_.contains(volumeOf_(file))) {
                            std::unique_lock lock(mu_);
                            released_.wait(lock, [&] { return free_; });
                          }
                          return collection::coverOf(file);
                        },
                        volumeOf_});
  }
  ~HungShares() {
    release();
    EXPECT_TRUE(waitForCoverReads(5s));
    setCoverFileAccess(defaultCoverFileAccess());
  }
  void release() {
    std::lock_guard lock(mu_);
    free_ = true;
    released_.notify_all();
  }

private:
  std::set<std::string> hung_;
  std::function<std::string(const std::filesystem::path&)> volumeOf_;
  std::mutex mu_;
  std::condition_variable released_;
  bool free_ = false;
};

std::string folderName(const std::filesystem::path& file) { return platform::pathText(file.parent_path().filename()); }

// Every track is published while a read of a dead share still hangs: the file is waited for
// as long as a search at most, its share is not read again until it answers (said once), and
// the web search serves meanwhile.
TEST_F(LibraryPublish, AShareThatHangsCostsOneCoverNeverTheShow) {
  publishLimits.coverWait = 300ms;
  HungShares shares({"edits"}, folderName);
  onTrackDetected("Bonobo", "Cirrus", "admin"); // its file is on the share that went away
  published();
  onTrackDetected("Bonobo", "Kerala", "admin"); // elsewhere: its own cover
  published();
  onTrackDetected("Bonobo", "Cirrus", "admin"); // the share is left alone: at once to the web
  published();
  auto posts = overlay.bodies("/api/track");
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0], R"({"artist":"Bonobo","title":"Cirrus","coverUrl":"https://web/600x600bb.jpg"})");
  EXPECT_NE(posts[1].find("/cover/" + sha256Hex(test::fileBytes(kMedia / "front.jpg"), 32)), std::string::npos);
  EXPECT_EQ(posts[2], posts[0]);
  const std::string warning = "[!] [COVER] " + platform::pathText(dir.path() / "music" / "edits" / "cirrus.flac") +
                              " did not answer within 300 ms: edits seems to be gone \u2014 nothing there is read until "
                              "it answers; covers come from the web search meanwhile";
  EXPECT_EQ(log.count("did not answer"), 1) << log.all();
  EXPECT_NE(log.all().find(warning), std::string::npos) << log.all();
  EXPECT_EQ(log.count("cirrus.flac is not read: edits has not answered yet"), 1) << log.all();

  shares.release();
  ASSERT_TRUE(log.waitFor("[COVER] edits answers again", 5s)) << log.all();
  onTrackDetected("Bonobo", "Kerala", "admin");
  published();
  onTrackDetected("Bonobo", "Cirrus", "admin");
  published();
  posts = overlay.bodies("/api/track");
  ASSERT_EQ(posts.size(), 5u);
  EXPECT_NE(posts[4].find("http://127.0.0.1:8123/cover/"), std::string::npos) << "read again: " << posts[4];
}

// However many shares hang, only so many threads wait on them.
TEST_F(LibraryPublish, HungReadsHoldAFixedNumberOfThreads) {
  publishLimits.coverWait = 200ms;
  const auto ownVolume = [](const std::filesystem::path& file) { return platform::pathText(file.stem()); };
  HungShares shares({"gone", "kerala", "missing"}, ownVolume); // each file a share of its own, all gone
  for (const char* title : {"Cirrus", "Kerala", "A New Error"}) {
    onTrackDetected(std::string(title) == "A New Error" ? "Moderat" : "Bonobo", title, "admin");
    published();
  }
  EXPECT_EQ(overlay.bodies("/api/track").size(), 3u);
  EXPECT_EQ(log.count("did not answer"), 2) << log.all();
  EXPECT_NE(log.all().find("[COVER] Not read from the collection: 2 reads of files are still under way"),
            std::string::npos)
      << log.all();
}

// An album of 64 KiB of characters that JSON escapes six times over would make an event larger
// than a page's backlog, and the page would be dropped at every connect: cut to 256 bytes, the
// page gets its event and stays connected.
TEST_F(LibraryPublish, ADetailOfAnyLengthStillFitsThePagesEvent) {
  std::string lessThans;
  for (int i = 0; i < 65536; ++i) {
    lessThans += "&lt;";
  }
  ASSERT_TRUE(platform::replaceFile(
      dir.path() / "huge.nml",
      test::nmlCollection(test::nmlEntry("Huge", "Album", test::nmlLocation("Data", "/:", "none.mp3"),
                                         "<ALBUM TITLE=\"" + lessThans + "\"></ALBUM>"))));
  collection::LibraryOptions options;
  options.setting = dir.path() / "huge.nml";
  auto huge = std::make_shared<collection::Library>(options);
  ASSERT_TRUE(huge->start());
  for (int i = 0; i < 500 && huge->reads() == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(huge->reads(), 1);
  useLibrary(huge);
  test::FrontDoorServer server;
  test::Page page(server.port());
  ASSERT_FALSE(page.connected().empty());
  onTrackDetected("Huge", "Album", "admin");
  std::string escaped;
  for (int i = 0; i < 256; ++i) {
    escaped += "\\u003c";
  }
  EXPECT_NE(page.nextEvent().find("\"album\":\"" + escaped + "\""), std::string::npos);
  published();
  onTrackDetected("Bonobo", "Kerala", "admin");
  std::string next = page.nextEvent(); // the album's cover from the web may come first
  if (next.find("\"title\":\"Album\"") != std::string::npos) {
    next = page.nextEvent();
  }
  EXPECT_NE(next.find("\"title\":\"Kerala\""), std::string::npos) << "still connected: " << next;
}

TEST_F(LibraryPublish, PostDetailsAddsTheDetailsToThePost) {
  cfg.edit([&](Config& c) { c.PostDetails = true; });
  onTrackDetected("Moderat", "A New Error", "admin");
  published();
  onTrackDetected("Bonobo", "Kerala", "admin");
  published();
  const auto posts = overlay.bodies("/api/track");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0],
            R"({"artist":"Moderat","title":"A New Error","coverUrl":"https://web/600x600bb.jpg","genre":"Techno"})");
  EXPECT_NE(posts[1].find(R"(","album":"Migration","label":"Ninja Tune","genre":"Downtempo","year":2017,"bpm":122,"key":"Am"})"),
            std::string::npos)
      << posts[1];
}

TEST(CoverCache, KeepsTheRecentlyUsedWithinItsBound) {
  CoverCache cache(100);
  const std::string a(40, 'a'), b(40, 'b'), c(40, 'c');
  const std::string idA = cache.put(a, "image/png");
  EXPECT_EQ(idA, sha256Hex(a, 32));
  const std::string idB = cache.put(b, "image/png");
  EXPECT_EQ(cache.bytes(), 80u);
  ASSERT_TRUE(cache.find(idA)); // a is the most recently used: b leaves for c
  const std::string idC = cache.put(c, "image/gif");
  EXPECT_EQ(cache.bytes(), 80u);
  EXPECT_FALSE(cache.find(idB));
  ASSERT_TRUE(cache.find(idA));
  EXPECT_EQ(*cache.find(idA)->bytes, a);
  EXPECT_EQ(cache.find(idC)->type, "image/gif");
  EXPECT_EQ(cache.put(c, "image/gif"), idC); // the same bytes, the same ID, kept once
  EXPECT_EQ(cache.bytes(), 80u);
  cache.put(std::string(101, 'x'), "image/png"); // larger than the whole cache: not kept
  EXPECT_EQ(cache.bytes(), 80u);
  EXPECT_TRUE(cache.find(idA) && cache.find(idC));
}

TEST(CoverCache, UnknownAndMalformedIdsAreNotFound) {
  coverCache().clear();
  const std::string id = coverCache().put("\x89PNG\r\n\x1A\n", "image/png");
  EXPECT_TRUE(received(coverAnswer("/cover/" + id)).starts_with("HTTP/1.0 200 OK\r\nContent-Type: image/png\r\n"));
  EXPECT_TRUE(received(coverAnswer("/cover/" + id + "?v=2")).starts_with("HTTP/1.0 200 OK"));
  std::string upper = id;
  for (char& ch : upper) {
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  for (const std::string& path : {"/cover/" + sha256Hex("other", 32), "/cover/" + id.substr(1), "/cover/" + upper,
                                  std::string("/cover/"), std::string("/cover/../config.json"), "/cover/" + id + "0"}) {
    EXPECT_EQ(received(coverAnswer(path)), std::string(kNotFoundAnswer)) << path;
  }
  EXPECT_EQ(chooseRoute("GET", "/cover/" + id), Route::cover);
  EXPECT_EQ(chooseRoute("POST", "/cover/" + id), Route::notFound);
  coverCache().clear();
}

TEST(Details, JsonMembersForWhatIsKnown) {
  const std::pair<collection::Details, std::string> cases[] = {
      {{}, ""},
      {{"Migration", "Ninja Tune", "Downtempo", "Am", 2017, 121.999985}, R"(,"album":"Migration","label":"Ninja Tune","genre":"Downtempo","year":2017,"bpm":122,"key":"Am")"},
      {{"", "", "", "8A", 0, 128.5}, R"(,"bpm":128.5,"key":"8A")"},
      {{"", "", "", "", 0, 174.125}, R"(,"bpm":174.125)"},
      {{"<Live> & \"more\"", "", "", "", 1999, 0}, R"(,"album":"\u003cLive\u003e \u0026 \"more\"","year":1999)"},
  };
  for (const auto& [details, json] : cases) {
    EXPECT_EQ(collection::detailsJsonMembers(details), json);
  }
}

} // namespace
} // namespace cuewire
