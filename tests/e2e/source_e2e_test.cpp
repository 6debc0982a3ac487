// Real source clients streaming to the real binary: libshout's shout with chained Ogg Vorbis,
// Opus and FLAC files made by oggenc, opusenc and flac, ffmpeg's icecast output, a
// Traktor-shaped stream, and an MP3 source with Latin-1 ICY titles.
#include <gtest/gtest.h>

#include "support/regex.hpp"

#include <algorithm>

#include "e2e/process.hpp"
#include "e2e/running.hpp"
#include "support/loopback.hpp"
#include "support/ogg_builder.hpp"
#include "support/publish_fixture.hpp"

namespace cuewire::test {
namespace {

using namespace std::chrono_literals;

class RealSources : public ::testing::Test {
protected:
  StubHttpServer overlay{[](const RecordedRequest&) { return std::string("HTTP/1.0 200 OK\r\n\r\n"); }};
  Running app{{}, "\"apiUrl\": \"" + overlay.baseURL() + "\""};

  // The bodies posted after the startup probe.
  std::vector<std::string> posted() { return overlay.bodies("/api/track"); }
  bool waitForPosts(std::size_t n) {
    for (int i = 0; i < 300 && posted().size() < n; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    return posted().size() >= n;
  }
  // Waits until the overlay has the posts `want`, in order, at the end of what it got.
  bool waitForPosted(const std::vector<std::string>& want) {
    for (int i = 0; i < 300; ++i) {
      const auto got = posted();
      if (got.size() >= want.size() && std::equal(want.begin(), want.end(), got.end() - static_cast<std::ptrdiff_t>(want.size()))) {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  void silence() { writeFile(app.installed.dir() / "silence.raw", std::string(44100 * 4 * 2, '\0')); }
  // Two seconds of silence as Ogg Opus (opus-tools) or Ogg FLAC (flac --ogg) with the given tags.
  void encodeOpus(const std::string& file, const std::string& artist, const std::string& title) {
    silence();
    Process enc({"opusenc", "--quiet", "--raw", "--raw-rate", "44100", "--artist", artist, "--title", title,
                 "silence.raw", file},
                app.installed.dir());
    ASSERT_EQ(enc.waitExit(60s), 0) << enc.output();
  }
  void encodeFlac(const std::string& file, const std::string& artist, const std::string& title) {
    silence();
    Process enc({"flac", "--silent", "--ogg", "-T", "ARTIST=" + artist, "-T", "TITLE=" + title, "--force-raw-format",
                 "--endian=little", "--sign=signed", "--channels=2", "--bps=16", "--sample-rate=44100", "silence.raw",
                 "-o", file},
                app.installed.dir());
    ASSERT_EQ(enc.waitExit(60s), 0) << enc.output();
  }
  void shout(const std::string& files) {
    Process client({"sh", "-c",
                    "cat " + files + " | shout --format ogg -H 127.0.0.1 -P " + std::to_string(app.port) +
                        " --mount /traktor --user source --pass plumbax"},
                   app.installed.dir());
    ASSERT_EQ(client.waitExit(60s), 0) << client.output() << app.proc->output();
  }
  // Two seconds of silence encoded as Ogg Vorbis with the given tags.
  void encode(const std::string& file, const std::string& artist, const std::string& title) {
    writeFile(app.installed.dir() / "silence.raw", std::string(44100 * 4 * 2, '\0'));
    Process enc({"oggenc", "-Q", "-r", "-B", "16", "-C", "2", "-R", "44100", "-a", artist, "-t", title, "-o", file,
                 "silence.raw"},
                app.installed.dir());
    ASSERT_EQ(enc.waitExit(60s), 0) << enc.output();
  }
};

TEST_F(RealSources, ShoutStreamsAChainedOggFileTrackByTrack) {
  encode("1.ogg", "R\u00f6yksopp", "Eple");
  encode("2.ogg", "Bicep", "Glue \u2013 Live");
  encode("3.ogg", "Ben B\u00f6hmer", "Beyond Beliefs");
  Process shout({"sh", "-c",
                 "cat 1.ogg 2.ogg 3.ogg | shout --format ogg -H 127.0.0.1 -P " + std::to_string(app.port) +
                     " --mount /traktor --user source --pass plumbax"},
                app.installed.dir());
  ASSERT_EQ(shout.waitExit(60s), 0) << shout.output() << app.proc->output();
  ASSERT_TRUE(waitForPosts(3)) << app.proc->output();
  EXPECT_EQ(posted(), (std::vector<std::string>{"{\"artist\":\"R\u00f6yksopp\",\"title\":\"Eple\"}",
                                                 "{\"artist\":\"Bicep\",\"title\":\"Glue \u2013 Live\"}",
                                                 "{\"artist\":\"Ben B\u00f6hmer\",\"title\":\"Beyond Beliefs\"}"}));
  // shout has gone: the end of its stream is logged as the connection closes.
  EXPECT_TRUE(app.proc->waitForOutput("] [!] Traktor broadcast disconnected  (duration: ", 10s)) << app.proc->output();
  const std::string out = app.proc->output();
  EXPECT_NE(out.find("      Method        : PUT HTTP/1.1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("] [!] [OGG] Stream ended (Traktor disconnected) after "), std::string::npos);
  // libshout's first request carries no credentials: no false alarm for it.
  EXPECT_EQ(out.find("Broadcast auth FAILED"), std::string::npos) << out;

  // The broadcast's tracklist, for a chat or a mix upload: each track once, in order, its time
  // from the source's connect (the three play within a second or two).
  const std::string text = roundTrip(app.port, "GET /tracklist HTTP/1.0\r\n\r\n");
  const std::regex lines("00:0\\d R\u00f6yksopp - Eple\n00:0\\d Bicep - Glue \u2013 Live\n"
                         "00:0\\d Ben B\u00f6hmer - Beyond Beliefs\n");
  const std::string body = text.substr(text.find("\r\n\r\n") + 4);
  EXPECT_TRUE(std::regex_match(body, lines)) << text;
  EXPECT_TRUE(text.starts_with("HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n")) << text;
  const std::string json = roundTrip(app.port, "GET /tracklist?format=json HTTP/1.0\r\n\r\n");
  const std::regex form(R"re(\{"startedAt":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","tracks":\[)re"
                        R"re(\{"at":\d,"artist":"R)re" "\u00f6" R"re(yksopp","title":"Eple"\},)re"
                        R"re(\{"at":\d,"artist":"Bicep","title":"Glue )re" "\u2013" R"re( Live"\},)re"
                        R"re(\{"at":\d,"artist":"Ben B)re" "\u00f6" R"re(hmer","title":"Beyond Beliefs"\}\]\})re");
  EXPECT_TRUE(std::regex_match(json.substr(json.find("\r\n\r\n") + 4), form)) << json;
}

// A wrong password is a warning that names where the source came from.
TEST_F(RealSources, AWrongPasswordIsWarnedOfWithTheAddress) {
  encode("1.ogg", "Bonobo", "Kerala");
  Process client({"shout", "--format", "ogg", "-H", "127.0.0.1", "-P", std::to_string(app.port), "--mount", "/traktor",
                  "--user", "source", "--pass", "not-the-password"},
                 app.installed.dir());
  client.closeStdin();
  EXPECT_NE(client.waitExit(60s), 0) << client.output();
  EXPECT_TRUE(app.proc->waitForOutput("] [!] Broadcast auth FAILED \u2014 check 'broadcastPass' in config.json\n", 10s))
      << app.proc->output();
  EXPECT_TRUE(app.proc->waitForOutput("]         the refused source came from 127.0.0.1\n", 10s)) << app.proc->output();
}

TEST_F(RealSources, FfmpegIcecastOutputIsAccepted) {
  encode("t.ogg", "Caribou", "Can't Do Without You");
  Process ffmpeg({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-i", "t.ogg", "-c", "copy",
                  "-content_type", "application/ogg", "-f", "ogg",
                  "icecast://source:plumbax@127.0.0.1:" + std::to_string(app.port) + "/traktor"},
                 app.installed.dir());
  ASSERT_EQ(ffmpeg.waitExit(60s), 0) << ffmpeg.output();
  ASSERT_TRUE(waitForPosts(1)) << app.proc->output();
  EXPECT_EQ(posted()[0], R"({"artist":"Caribou","title":"Can't Do Without You"})");
  const std::string out = app.proc->output();
  EXPECT_NE(out.find("      Expect        : 100-continue\n"), std::string::npos) << out;
}

TEST_F(RealSources, TraktorShapedStreamReportsEveryTrackOnceInOrder) {
  std::string stream = chainedTrack(0x5EED0001, {"ENCODER=Traktor"});
  for (int i = 0; i < 5; ++i) {
    stream += chainedTrack(0x5EED0010 + static_cast<std::uint32_t>(i),
                           {"ARTIST=Artist " + std::to_string(i), "TITLE=Title " + std::to_string(i)}, 3);
  }
  net::TcpConn conn = connectLoopback(app.port);
  ASSERT_TRUE(conn.writeAll("SOURCE /traktor ICE/1.0\r\nAuthorization: Basic c291cmNlOnBsdW1iYXg=\r\n"
                            "Content-Type: application/ogg\r\nice-name: Traktor\r\n\r\n"));
  // Sent in pieces that cut pages apart, as a network does.
  for (std::size_t i = 0; i < stream.size(); i += 777) {
    ASSERT_TRUE(conn.writeAll(stream.substr(i, 777)));
  }
  // Every track is announced once, in order. Tracks that arrive faster than they can be
  // published are skipped for the newest, so the overlay ends on the last one.
  ASSERT_TRUE(app.proc->waitForOutput("Artist : Artist 4", 15s)) << app.proc->output();
  const std::string out = app.proc->output();
  std::size_t at = 0;
  for (int i = 0; i < 5; ++i) {
    const std::string line = "      Artist : Artist " + std::to_string(i) + "\n";
    const std::size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << out;
    EXPECT_EQ(out.find(line, found + 1), std::string::npos) << "announced once: " << line;
    at = found;
  }
  ASSERT_TRUE(waitForPosts(1));
  for (int i = 0; i < 300 && posted().back() != R"({"artist":"Artist 4","title":"Title 4"})"; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(posted().back(), R"({"artist":"Artist 4","title":"Title 4"})");
  EXPECT_NE(roundTrip(app.port, "GET /status HTTP/1.0\r\n\r\n").find("\"traktorConnected\":true"), std::string::npos);
  conn.close();
  EXPECT_TRUE(app.proc->waitForOutput("Traktor broadcast disconnected", 5s));
  EXPECT_NE(roundTrip(app.port, "GET /status HTTP/1.0\r\n\r\n").find("\"traktorConnected\":false"), std::string::npos);
}

TEST_F(RealSources, ShoutStreamsChainedOpusAndFlacFiles) {
  // Short files reach the program in one burst: each track is announced, in order, and the
  // overlay ends on the newest (the one before may be skipped while a post is under way).
  encodeOpus("1.opus", "R\u00f6yksopp", "Eple");
  encodeOpus("2.opus", "Bicep", "Glue");
  shout("1.opus 2.opus");
  ASSERT_TRUE(waitForPosted({R"({"artist":"Bicep","title":"Glue"})"})) << app.proc->output();
  encodeFlac("1.oga", "Moderat", "Bad Kingdom");
  encodeFlac("2.oga", "Apparat", "Goodbye");
  shout("1.oga 2.oga");
  ASSERT_TRUE(waitForPosted({R"({"artist":"Apparat","title":"Goodbye"})"})) << app.proc->output();
  const std::string out = app.proc->output();
  std::size_t at = 0;
  for (const std::string artist : {"R\u00f6yksopp", "Bicep", "Moderat", "Apparat"}) {
    at = out.find("      Artist : " + artist + "\n", at);
    ASSERT_NE(at, std::string::npos) << artist << " announced in order\n" << out;
  }
  EXPECT_NE(out.find("    [OGG]   OpusTags packet  serial=0x"), std::string::npos) << out;
  EXPECT_NE(out.find("    [OGG]   FLAC VORBIS_COMMENT block  serial=0x"), std::string::npos) << out;
}

TEST_F(RealSources, FfmpegOpusIcecastOutput) {
  silence();
  Process ffmpeg({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-f", "s16le", "-ar", "44100", "-ac",
                  "2", "-i", "silence.raw", "-c:a", "libopus", "-metadata", "artist=Caribou", "-metadata", "title=Sun",
                  "-content_type", "audio/ogg", "-f", "opus",
                  "icecast://source:plumbax@127.0.0.1:" + std::to_string(app.port) + "/traktor"},
                 app.installed.dir());
  ASSERT_EQ(ffmpeg.waitExit(60s), 0) << ffmpeg.output();
  ASSERT_TRUE(waitForPosted({R"({"artist":"Caribou","title":"Sun"})"})) << app.proc->output();
}

TEST_F(RealSources, LegacyCharacterSetsFromAnMp3SourceAndAdminUpdates) {
  // An MP3 source with ICY titles in Latin-1, as older encoders send them.
  std::string body;
  for (const std::string title : {"Beyonc\xe9 - Halo", "Sigur R\xf3s - Hopp\xedpolla"}) {
    std::string block = "StreamTitle='" + title + "';";
    block.resize((block.size() + 15) / 16 * 16, '\0');
    body += std::string(64, 'a') + static_cast<char>(block.size() / 16) + block;
  }
  net::TcpConn conn = connectLoopback(app.port);
  ASSERT_TRUE(conn.writeAll("SOURCE /traktor HTTP/1.0\r\nAuthorization: Basic c291cmNlOnBsdW1iYXg=\r\n"
                            "Content-Type: audio/mpeg\r\nicy-metaint: 64\r\n\r\n"));
  ASSERT_TRUE(app.proc->waitForOutput("Traktor broadcast CONNECTED", 5s));
  ASSERT_TRUE(conn.writeAll(body.substr(0, body.size() / 2)));
  ASSERT_TRUE(waitForPosted({"{\"artist\":\"Beyonc\u00e9\",\"title\":\"Halo\"}"})) << app.proc->output();
  ASSERT_TRUE(conn.writeAll(body.substr(body.size() / 2)));
  ASSERT_TRUE(waitForPosted({"{\"artist\":\"Sigur R\u00f3s\",\"title\":\"Hopp\u00edpolla\"}"})) << app.proc->output();
  conn.close();

  // curl with Icecast's charset parameter, and without it.
  for (const auto& [query, want] : std::vector<std::pair<std::string, std::string>>{
           {"charset=ISO-8859-1&song=Bj%F6rk+-+J%F3ga", "{\"artist\":\"Bj\u00f6rk\",\"title\":\"J\u00f3ga\"}"},
           {"song=M%C3%B8+-+Final+Song", "{\"artist\":\"M\u00f8\",\"title\":\"Final Song\"}"}}) {
    Process curl({"curl", "-s", "-u", "source:plumbax",
                  "http://127.0.0.1:" + std::to_string(app.port) + "/admin/metadata?mode=updinfo&" + query},
                 app.installed.dir());
    ASSERT_EQ(curl.waitExit(15s), 0);
    ASSERT_TRUE(waitForPosted({want})) << query << app.proc->output();
  }
}

} // namespace
} // namespace cuewire::test
