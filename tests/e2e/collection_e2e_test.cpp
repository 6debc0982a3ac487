// The DJ's Traktor collection with the real binary: covers from the tracks' own files (M4A,
// FLAC, Opus, MP3 made by ffmpeg, metaflac and opusenc) reach the overlay's post, /cover/ID
// and /nowplaying.json, for tracks sent by a real source client (shout) and by curl.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "core/digest.hpp"
#include "e2e/process.hpp"
#include "e2e/running.hpp"
#include "support/event_page.hpp"
#include "support/loopback.hpp"
#include "support/media.hpp"
#include "support/nml_builder.hpp"
#include "support/publish_fixture.hpp"
#include "support/required.hpp"

namespace cuewire::test {
namespace {

using namespace std::chrono_literals;


// The body of a GET's answer from the binary.
std::string body(std::uint16_t port, const std::string& path) {
  const std::string answer = roundTrip(port, "GET " + path + " HTTP/1.0\r\n\r\n");
  const auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

class CollectionE2E : public ::testing::Test {
protected:
  CollectionE2E() {
    // The music on a share, as Traktor on the DJ's laptop named it.
    const auto music = share.path() / "Music";
    std::filesystem::create_directories(music / "Edits");
    std::filesystem::copy_file(kMedia / "a.m4a", music / "eple.m4a");
    std::filesystem::copy_file(kMedia / "a.flac", music / "Edits" / "kerala (edit).flac");
    std::filesystem::copy_file(kMedia / "a.opus", music / "a new error.opus");
    std::filesystem::copy_file(kMedia / "v22.mp3", music / "odessa.mp3");
    std::filesystem::create_directories(music / "Promos");
    std::filesystem::copy_file(kMedia / "plain.mp3", music / "Promos" / "white label.mp3");
    std::filesystem::copy_file(kMedia / "sidecar" / "Cover.JPG", music / "Promos" / "Cover.JPG");
    const std::string nml = nmlCollection(
        nmlEntry("R&#xF6;yksopp", "Eple", nmlLocation("C:", "/:Music/:", "eple.m4a"),
                 "<ALBUM TITLE=\"Melody A.M.\"></ALBUM><INFO LABEL=\"Wall of Sound\" KEY=\"5A\" "
                 "RELEASE_DATE=\"2001/0/0\"></INFO><TEMPO BPM=\"110\"></TEMPO>") +
        nmlEntry("Bonobo", "Kerala", nmlLocation("C:", "/:Music/:Edits/:", "kerala (edit).flac")) +
        nmlEntry("Moderat", "A New Error", nmlLocation("C:", "/:Music/:", "a new error.opus"),
                 "<INFO GENRE=\"Electronica\"></INFO>") +
        nmlEntry("Caribou", "Odessa", nmlLocation("C:", "/:Music/:", "odessa.mp3")) +
        nmlEntry("Unknown", "White Label", nmlLocation("C:", "/:Music/:Promos/:", "white label.mp3")));
    writeFile(share.path() / "collection.nml", nml);
    setEnv("CUEWIRE_ITUNES_URL", itunes.baseURL());
    setEnv("CUEWIRE_DEEZER_URL", itunes.baseURL());
    app = std::make_unique<Running>(
        std::vector<std::string>{},
        "\"apiUrl\": \"" + overlay.baseURL() + "\", \"traktorCollection\": \"" + (share.path() / "collection.nml").string() +
            "\", \"traktorVolumes\": {\"C:\": \"" + share.path().string() + "\"}");
    EXPECT_TRUE(app->proc->waitForOutput(
        "[+] Traktor collection: 5 tracks \u2014 " + (share.path() / "collection.nml").string() + "\n", 10s))
        << app->proc->output();
  }

  std::vector<std::string> posted() { return overlay.bodies("/api/track"); }
  bool waitForPosts(std::size_t n) {
    for (int i = 0; i < 300 && posted().size() < n; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    return posted().size() >= n;
  }
  // The URL of a file's own cover, by the picture it holds.
  std::string coverURL(const char* picture) const {
    return "http://127.0.0.1:" + std::to_string(app->port) + "/cover/" + sha256Hex(slurp(kMedia / picture), 32);
  }

  TempDir share;
  StubHttpServer overlay{[](const RecordedRequest&) { return std::string("HTTP/1.0 200 OK\r\n\r\n"); }};
  StubHttpServer itunes{[](const RecordedRequest&) { return httpAnswer("200 OK", R"({"resultCount":0,"results":[]})"); }};
  std::unique_ptr<Running> app;
};

TEST_F(CollectionE2E, ASourcesTracksGetTheirFilesCovers) {
  for (const auto& [file, artist, title] : std::vector<std::array<std::string, 3>>{
           {"1.ogg", "Bonobo", "Kerala"}, {"2.ogg", "Caribou", "Odessa"}, {"3.ogg", "R\u00f6yksopp", "Eple"}}) {
    writeFile(app->installed.dir() / "silence.raw", std::string(44100 * 4, '\0'));
    Process enc({"oggenc", "-Q", "-r", "-B", "16", "-C", "2", "-R", "44100", "-a", artist, "-t", title, "-o", file,
                 "silence.raw"},
                app->installed.dir());
    ASSERT_EQ(enc.waitExit(60s), 0) << enc.output();
  }
  Process shout({"sh", "-c",
                 "cat 1.ogg 2.ogg 3.ogg | shout --format ogg -H 127.0.0.1 -P " + std::to_string(app->port) +
                     " --mount /traktor --user source --pass plumbax"},
                app->installed.dir());
  ASSERT_EQ(shout.waitExit(60s), 0) << shout.output() << app->proc->output();
  // The last track is always posted; one that the next followed within its post may be skipped.
  const std::string last =
      "{\"artist\":\"R\u00f6yksopp\",\"title\":\"Eple\",\"coverUrl\":\"" + coverURL("cover-m4a.jpg") + "\"}";
  for (int i = 0; i < 300 && (posted().empty() || posted().back() != last); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  const auto posts = posted();
  ASSERT_FALSE(posts.empty()) << app->proc->output();
  EXPECT_EQ(posts.back(), last);
  // FLAC (metaflac), MP3 with an ID3v2.2 tag, M4A (ffmpeg): each track its own file's picture.
  const std::map<std::string, const char*> pictures{
      {"Kerala", "cover-flac.jpg"}, {"Odessa", "cover-v22.jpg"}, {"Eple", "cover-m4a.jpg"}};
  for (const std::string& post : posts) {
    const auto picture = std::find_if(pictures.begin(), pictures.end(), [&](const auto& p) {
      return post.find("\"title\":\"" + p.first + "\"") != std::string::npos;
    });
    ASSERT_NE(picture, pictures.end()) << post;
    const std::string url = coverURL(picture->second);
    EXPECT_NE(post.find(",\"coverUrl\":\"" + url + "\"}"), std::string::npos) << post;
    EXPECT_EQ(body(app->port, url.substr(url.find("/cover/"))), slurp(kMedia / picture->second)) << picture->first;
  }
  EXPECT_TRUE(itunes.requests().empty()) << "no web search for a track whose file has its cover";
  const std::string out = app->proc->output();
  EXPECT_NE(out.find("] [+] [COVER] From the collection: " + (share.path() / "Music" / "eple.m4a").string() + "\n"),
            std::string::npos)
      << out;
}

// Every played track's file, and a folder's picture, is opened for reading only: strace,
// attached to the running binary, sees each of them opened and none with a mode that could write.
TEST_F(CollectionE2E, TheDJsFilesAreOpenedForReadingOnly) {
  CUEWIRE_REQUIRE(std::system("strace -V >/dev/null 2>&1") == 0, "strace is not installed");
  const auto trace = app->installed.dir() / "openat.trace";
  Process strace({"strace", "-f", "-qq", "-e", "trace=open,openat,openat2,creat", "-o", trace.string(), "-p",
                  std::to_string(app->proc->pid())},
                 app->installed.dir());
  const std::vector<std::string> tracks{"Bonobo - Kerala", "Caribou - Odessa", "R\u00f6yksopp - Eple",
                                        "Moderat - A New Error", "Unknown - White Label"};
  const std::vector<std::string> files{"kerala (edit).flac", "odessa.mp3", "eple.m4a", "a new error.opus",
                                       "white label.mp3", "Cover.JPG"};
  const auto seenAll = [&] {
    const std::string text = slurp(trace);
    return std::all_of(files.begin(), files.end(), [&](const std::string& f) { return text.find(f) != std::string::npos; });
  };
  // The tracks again and again until the trace has them all: strace may attach after the first.
  for (int round = 0; round < 10 && !seenAll(); ++round) {
    for (const std::string& song : tracks) {
      Process curl({"curl", "-s", "-u", "source:plumbax", "--get", "--data-urlencode", "song=" + song,
                    "http://127.0.0.1:" + std::to_string(app->port) + "/admin/metadata"},
                   app->installed.dir());
      ASSERT_EQ(curl.waitExit(15s), 0);
      std::this_thread::sleep_for(200ms);
    }
  }
  strace.signal(SIGINT); // detaches; the binary goes on
  ASSERT_TRUE(strace.waitExit(10s).has_value());
  EXPECT_TRUE(seenAll()) << slurp(trace);
  std::istringstream lines(slurp(trace));
  int opened = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(share.path().string()) == std::string::npos) {
      continue;
    }
    ++opened;
    EXPECT_NE(line.find("O_RDONLY"), std::string::npos) << line;
    for (const char* mode : {"O_RDWR", "O_WRONLY", "O_CREAT", "O_TRUNC", "O_APPEND", "creat("}) {
      EXPECT_EQ(line.find(mode), std::string::npos) << line;
    }
  }
  EXPECT_GE(opened, 6);
}

TEST_F(CollectionE2E, AdminUpdatesGetCoverAndDetailsAndTheRestGoesToTheWeb) {
  const auto update = [&](const std::string& song) {
    Process curl({"curl", "-s", "-u", "source:plumbax", "--get", "--data-urlencode", "song=" + song,
                  "http://127.0.0.1:" + std::to_string(app->port) + "/admin/metadata"},
                 app->installed.dir());
    ASSERT_EQ(curl.waitExit(15s), 0);
  };
  update("Moderat - A New Error"); // Opus, from opusenc --picture
  ASSERT_TRUE(waitForPosts(1));
  const std::string opus = coverURL("cover-opus.jpg"); // its front cover, not the back one before it
  EXPECT_EQ(posted()[0], "{\"artist\":\"Moderat\",\"title\":\"A New Error\",\"coverUrl\":\"" + opus + "\"}");
  const std::string now = body(app->port, "/nowplaying.json");
  EXPECT_NE(now.find("\"coverUrl\":\"" + opus + "\",\"genre\":\"Electronica\",\"startedAt\":"),
            std::string::npos)
      << now;
  update("r\u00f6yksopp - EPLE"); // letter case as another tool may send it
  ASSERT_TRUE(waitForPosts(2));
  const std::string eple = body(app->port, "/nowplaying.json");
  EXPECT_NE(eple.find(R"("album":"Melody A.M.","label":"Wall of Sound","year":2001,"bpm":110,"key":"5A")"),
            std::string::npos)
      << eple;
  update("Daft Punk - One More Time"); // not in the collection: the web search as ever
  ASSERT_TRUE(waitForPosts(3));
  EXPECT_EQ(posted()[2], R"({"artist":"Daft Punk","title":"One More Time"})");
  ASSERT_EQ(itunes.requests().size(), 2u); // iTunes, then Deezer
  EXPECT_EQ(itunes.requests()[0].target(), "/search?term=Daft+Punk+One+More+Time&media=music&entity=musicTrack&limit=5");
  EXPECT_EQ(body(app->port, "/cover/" + sha256Hex("not held", 32)), "");
}

// A share that went away (tests/e2e/hung_share.py), mounted at `folder`/nas: its Music folder
// never answers; the mount goes with this.
struct HungShare {
  explicit HungShare(const std::filesystem::path& folder)
      : mount(folder / "nas"), share((std::filesystem::create_directories(folder / "nas"),
                                      std::vector<std::string>{"/usr/bin/python3", HUNG_SHARE, (folder / "nas").string()}),
                                     folder) {
    for (int i = 0; i < 100 && !mounted(); ++i) {
      std::this_thread::sleep_for(50ms);
    }
  }
  ~HungShare() {
    share.signal(SIGKILL); // the kernel fails every request still waiting
    share.waitExit(10s);
    Process umount({"umount", "-l", mount.string()}, mount.parent_path());
    umount.waitExit(10s);
  }
  bool mounted() const { return slurp("/proc/self/mountinfo").find(" " + mount.string() + " ") != std::string::npos; }
  std::filesystem::path mount;
  Process share;
};

#define CUEWIRE_REQUIRE_FUSE()                                                                                          \
  CUEWIRE_REQUIRE(std::filesystem::exists("/dev/fuse") &&                                                               \
                      std::system("/usr/bin/python3 -c 'import fusepy' 2>/dev/null") == 0,                              \
                  "FUSE (/dev/fuse, python3-fusepy) is not available")

// A share that went away (a FUSE file system whose look-ups and reads of the music never
// return, as a hard NFS or SMB mount's do) and a folder of 50 000 files: the tracks after the
// one whose file hangs still reach the post, /nowplaying.json and the now-playing file while
// that read still hangs, and the log says why once.
TEST(HungShareE2E, TheNextTracksArePublishedWhileAReadHangs) {
  CUEWIRE_REQUIRE_FUSE();
  TempDir dir;
  HungShare hung(dir.path());
  ASSERT_TRUE(hung.mounted()) << hung.share.output();
  const std::filesystem::path& mount = hung.mount;

  const auto crowded = dir.path() / "everything";
  std::filesystem::create_directories(crowded);
  for (int i = 0; i < 50'000; ++i) {
    std::ofstream(crowded / ("track " + std::to_string(i) + ".mp3"));
  }
  std::filesystem::copy_file(kMedia / "plain.mp3", crowded / "crowded.mp3", std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(kMedia / "front.jpg", crowded / "cover.jpg");
  std::filesystem::copy_file(kMedia / "v23.mp3", dir.path() / "odessa.mp3");
  writeFile(dir.path() / "collection.nml",
            nmlCollection(nmlEntry("Stuck", "One", nmlLocation("NAS", "/:Music/:", "one.mp3")) +
                          nmlEntry("Stuck", "Two", nmlLocation("NAS", "/:Music/:", "two.mp3")) +
                          nmlEntry("Crowded", "Folder", nmlLocation("Local", "/:everything/:", "crowded.mp3")) +
                          nmlEntry("Caribou", "Odessa", nmlLocation("Local", "/:", "odessa.mp3"))));
  StubHttpServer overlay{[](const RecordedRequest&) { return std::string("HTTP/1.0 200 OK\r\n\r\n"); }};
  StubHttpServer itunes{[](const RecordedRequest&) {
    return httpAnswer("200 OK", R"({"resultCount":1,"results":[{"artworkUrl100":"https://web/100x100bb.jpg"}]})");
  }};
  setEnv("CUEWIRE_ITUNES_URL", itunes.baseURL());
  setEnv("CUEWIRE_DEEZER_URL", itunes.baseURL());
  Running app({"-d"}, "\"apiUrl\": \"" + overlay.baseURL() + "\", \"nowPlayingFile\": \"np.txt\", \"traktorCollection\": \"" +
                          (dir.path() / "collection.nml").string() + "\", \"traktorVolumes\": {\"NAS\": \"" +
                          mount.string() + "\", \"Local\": \"" + dir.path().string() + "\"}");
  ASSERT_TRUE(app.proc->waitForOutput("[+] Traktor collection: 4 tracks", 10s)) << app.proc->output();

  const std::vector<std::pair<std::string, std::string>> tracks{
      {"Stuck", "One"}, {"Stuck", "Two"}, {"Crowded", "Folder"}, {"Caribou", "Odessa"}};
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const auto& [artist, title] = tracks[i];
    Process curl({"curl", "-s", "-u", "source:plumbax", "--get", "--data-urlencode", "song=" + artist + " - " + title,
                  "http://127.0.0.1:" + std::to_string(app.port) + "/admin/metadata"},
                 dir.path());
    ASSERT_EQ(curl.waitExit(15s), 0);
    const std::string post = "{\"artist\":\"" + artist + "\",\"title\":\"" + title + "\",\"coverUrl\":\"";
    bool arrived = false;
    for (int wait = 0; wait < 300 && !arrived; ++wait) {
      const auto posts = overlay.bodies("/api/track");
      arrived = posts.size() == i + 1 && posts.back().starts_with(post);
      if (!arrived) {
        std::this_thread::sleep_for(50ms);
      }
    }
    ASSERT_TRUE(arrived) << artist << " - " << title << "\n" << app.proc->output();
    EXPECT_NE(body(app.port, "/nowplaying.json").find("\"title\":\"" + title + "\""), std::string::npos);
    EXPECT_EQ(slurp(app.installed.dir() / "np.txt"), artist + " - " + title);
  }
  const auto posts = overlay.bodies("/api/track");
  EXPECT_NE(posts[0].find("https://web/600x600bb.jpg"), std::string::npos) << "the web search served: " << posts[0];
  EXPECT_NE(posts[1].find("https://web/600x600bb.jpg"), std::string::npos) << posts[1];
  EXPECT_NE(posts[2].find("https://web/600x600bb.jpg"), std::string::npos) << "no folder picture among 50 000 files";
  EXPECT_NE(posts[3].find("http://127.0.0.1:" + std::to_string(app.port) + "/cover/"), std::string::npos)
      << "the files elsewhere are read as ever: " << posts[3];
  const std::string out = app.proc->output();
  const std::string warning = "[!] [COVER] " + (mount / "Music" / "one.mp3").string() + " did not answer within 3 s: " +
                              mount.string() + " seems to be gone";
  EXPECT_NE(out.find(warning), std::string::npos) << out;
  std::size_t warnings = 0;
  for (std::size_t at = out.find("did not answer"); at != std::string::npos; at = out.find("did not answer", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << out;
  EXPECT_NE(out.find("two.mp3 is not read: " + mount.string() + " has not answered yet"), std::string::npos) << out;
  EXPECT_NE(out.find("holds over 10000 files: no folder picture is looked for there"), std::string::npos) << out;
}

// The DJ's designs folder on a share that went away: its readings hang on a thread of their
// own; the overlay's pages (in a design of the DJ's own named, too), their files, their events
// and the admin updates go on from what was read before.
TEST(HungShareE2E, AnOverlaysFolderThatHangsHoldsNoPage) {
  CUEWIRE_REQUIRE_FUSE();
  TempDir dir;
  HungShare hung(dir.path());
  ASSERT_TRUE(hung.mounted()) << hung.share.output();
  Running app;
  std::filesystem::create_directory_symlink(hung.mount / "Music", app.installed.dir() / "overlays");
  Page first(app.port);
  ASSERT_FALSE(first.connected(5s).empty()) << app.proc->output();
  std::this_thread::sleep_for(2500ms); // a look at the folder is under way and hangs
  Page second(app.port);
  ASSERT_FALSE(second.connected(5s).empty()) << "a page connects while the folder hangs";
  EXPECT_EQ(roundTrip(app.port, "GET /overlay?design=neon HTTP/1.0\r\n\r\n").substr(0, 15), "HTTP/1.0 200 OK")
      << "the card, for a design the folder did not hold when last read";
  EXPECT_EQ(roundTrip(app.port, "GET /overlays/neon.css HTTP/1.0\r\n\r\n").substr(0, 22), "HTTP/1.0 404 Not Found");
  const std::string answer = roundTrip(app.port, "GET /admin/metadata?mode=updinfo&song=Caribou+-+Odessa HTTP/1.0\r\n"
                                                 "Authorization: Basic c291cmNlOnBsdW1iYXg=\r\n\r\n");
  EXPECT_NE(answer.find("Metadata update successful"), std::string::npos) << answer;
  EXPECT_NE(first.nextEvent(5s).find("\"title\":\"Odessa\""), std::string::npos);
  EXPECT_NE(second.nextEvent(5s).find("\"title\":\"Odessa\""), std::string::npos);
}

// Discord gets every shown track once it stayed: a cover from the DJ's own file attached byte
// for byte (Discord cannot fetch it from this machine), the collection's details in the embed,
// a 429 waited out as asked; the webhook's token never in the log.
TEST(CollectionDiscordE2E, AShownTracksOwnCoverIsAttachedByteForByte) {
  TempDir share;
  std::filesystem::copy_file(kMedia / "a.flac", share.path() / "kerala.flac");
  writeFile(share.path() / "collection.nml",
            nmlCollection(nmlEntry("Bonobo", "Kerala", nmlLocation("C:", "/:", "kerala.flac"),
                                   "<ALBUM TITLE=\"Migration\"></ALBUM><INFO RELEASE_DATE=\"2017/1/13\"></INFO>")));
  std::mutex mu;
  int answered = 0;
  StubHttpServer discord([&](const RecordedRequest&) {
    std::lock_guard lock(mu);
    return ++answered == 1 ? httpAnswer("429 Too Many Requests", R"({"retry_after": 1.5, "global": false})")
                           : std::string("HTTP/1.1 204 No Content\r\n\r\n");
  });
  const std::string webhook = discord.baseURL() + "/api/webhooks/42/hook-token-e2e";
  Running app({}, "\"traktorCollection\": \"" + (share.path() / "collection.nml").string() +
                      "\", \"traktorVolumes\": {\"C:\": \"" + share.path().string() + "\"}, \"discordWebhook\": \"" +
                      webhook + "\"");
  ASSERT_TRUE(app.proc->waitForOutput("[+] Traktor collection: 1 tracks", 10s)) << app.proc->output();
  EXPECT_NE(app.proc->output().find("    Discord:    every track posted to " + discord.baseURL() +
                                    "/api/webhooks/42/\u2026\n"),
            std::string::npos)
      << app.proc->output();
  const std::string answer = roundTrip(app.port, "GET /admin/metadata?song=Bonobo+-+Kerala HTTP/1.0\r\n"
                                                 "Authorization: Basic c291cmNlOnBsdW1iYXg=\r\n\r\n");
  ASSERT_NE(answer.find("Metadata update successful"), std::string::npos) << answer;
  ASSERT_TRUE(discord.waitForRequests(2, 20s)) << app.proc->output(); // after 10 s, then again after the 429
  const auto requests = discord.requests();
  EXPECT_TRUE(requests[1].head.starts_with("POST /api/webhooks/42/hook-token-e2e HTTP/1.1\r\n")) << requests[1].head;
  EXPECT_EQ(requests[0].body, requests[1].body);
  const std::string cover = slurp(kMedia / "cover-flac.jpg");
  const std::string fileHead = "filename=\"cover.jpg\"\r\nContent-Type: image/jpeg\r\n\r\n";
  const auto at = requests[1].body.find(fileHead);
  ASSERT_NE(at, std::string::npos) << requests[1].body.substr(0, 600);
  EXPECT_EQ(requests[1].body.substr(at + fileHead.size(), cover.size()), cover);
  EXPECT_NE(requests[1].body.find(R"({"name":"Album","value":"Migration","inline":true})"), std::string::npos)
      << requests[1].body.substr(0, 600);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(discord.requests().size(), 2U) << "one post per shown track";
  EXPECT_EQ(app.proc->output().find("hook-token-e2e"), std::string::npos);
}

} // namespace
} // namespace cuewire::test
