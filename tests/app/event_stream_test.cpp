// The overlay's read-only routes on loopback: the pages' event stream and /nowplaying.json,
// fed by real track detections and cover lookups.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/regex.hpp"
#include <thread>

#include "app/front_door.hpp"
#include "core/state.hpp"
#include "publish/now_playing.hpp"
#include "publish/publisher.hpp"
#include "platform/system.hpp"
#include "publish/track.hpp"
#include "publish/tracklist.hpp"
#include "server/overlay_page.hpp"
#include "support/event_page.hpp"
#include "support/front_door_server.hpp"
#include "support/loopback.hpp"
#include "support/publish_fixture.hpp"

namespace cuewire {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kStreamHead = "HTTP/1.0 200 OK\r\n"
                                         "Content-Type: text/event-stream; charset=utf-8\r\n"
                                         "Cache-Control: no-store\r\n"
                                         "Access-Control-Allow-Origin: *\r\n\r\n";

// The look of the default settings, sent before what plays.
const std::string kDefaultLook = overlayLookEvent(defaultCfg());

using test::connectFrom;
using test::Page;

std::string data(std::string_view json) { return test::eventData(json); }

class EventStream : public test::PublishTest {
protected:
  EventStream() {
    debugOn = false;
    itunes.setReply([](const test::RecordedRequest& r) {
      return r.target().find("Cover") != std::string::npos
                 ? test::httpAnswer("200 OK", R"({"resultCount":1,"results":[{"artworkUrl100":"https://img/100x100bb.jpg"}]})")
                 : test::httpAnswer("200 OK", R"({"resultCount":0,"results":[]})");
    });
  }
};

TEST_F(EventStream, WhatPlaysAtConnectThenEveryChangeTheCoverSecond) {
  test::FrontDoorServer server;
  Page page(server.port());
  const std::string first = page.connected();
  EXPECT_EQ(first, std::string(kStreamHead) + "retry: 2000\n" + std::string(kDefaultLook) + data(R"({"artist":"","title":"","coverUrl":""})"));

  onTrackDetected("Ry X", "With Cover", "admin");
  EXPECT_EQ(page.nextEvent(), data(R"({"artist":"Ry X","title":"With Cover","coverUrl":""})"))
      << "the title at once, without waiting for the search";
  EXPECT_EQ(page.nextEvent(), data(R"({"artist":"Ry X","title":"With Cover","coverUrl":"https://img/600x600bb.jpg"})"));

  // A page that comes later starts with the track and its cover.
  Page late(server.port());
  EXPECT_EQ(late.connected(), std::string(kStreamHead) + "retry: 2000\n" + std::string(kDefaultLook) +
                             data(R"({"artist":"Ry X","title":"With Cover","coverUrl":"https://img/600x600bb.jpg"})"));

  // No cover found: no second event. Markup arrives as text, escaped for any page.
  onTrackDetected("<b>DJ</b>", "<img src=x onerror=alert(1)> & \"more\"", "icy");
  const std::string hostile =
      data(R"({"artist":"\u003cb\u003eDJ\u003c/b\u003e","title":"\u003cimg src=x onerror=alert(1)\u003e \u0026 \"more\"","coverUrl":""})");
  EXPECT_EQ(page.nextEvent(), hostile);
  EXPECT_EQ(late.nextEvent(), hostile);
  ASSERT_TRUE(waitUntilPublished(5s));
  EXPECT_EQ(page.nextEvent(300ms), "");
  EXPECT_EQ(server.door().eventClients(), 2U);
}

TEST_F(EventStream, AQuietStreamGetsAKeepAliveComment) {
  test::FrontDoorServer server({.eventKeepAlive = 150ms});
  Page page(server.port());
  ASSERT_TRUE(page.connected().starts_with("HTTP/1.0 200 OK\r\n"));
  EXPECT_EQ(page.next(1s), ": keep-alive\n\n");
  EXPECT_EQ(page.next(1s), ": keep-alive\n\n");
}

TEST_F(EventStream, ManyPagesAtOnceTheOldestMakesRoom) {
  test::FrontDoorServer server({.maxEventClients = 40});
  std::vector<std::unique_ptr<Page>> pages;
  for (int i = 0; i < 41; ++i) {
    pages.push_back(std::make_unique<Page>(server.port()));
    ASSERT_FALSE(pages.back()->connected().empty()) << i;
  }
  EXPECT_EQ(server.door().eventClients(), 40U);
  EXPECT_TRUE(test::readUntilClosed(pages[0]->conn(), 2s).closedByPeer) << "the oldest made room";
  onTrackDetected("Bonobo", "Kerala", "admin");
  for (std::size_t i = 1; i < pages.size(); ++i) {
    EXPECT_EQ(pages[i]->nextEvent(), data(R"({"artist":"Bonobo","title":"Kerala","coverUrl":""})")) << i;
  }
  // A page that goes away is forgotten.
  pages.pop_back();
  for (int i = 0; i < 100 && server.door().eventClients() != 39U; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(server.door().eventClients(), 39U);
}

// A page that stops reading (a frozen browser source) fills its socket; it is dropped and the
// others get every change as before.
TEST_F(EventStream, APageThatStopsReadingIsDroppedNotWaitedFor) {
  test::FrontDoorServer server({.eventBacklogBytes = 64 * 1024, .eventKeepAlive = 200ms});
  asio::ip::tcp::socket raw(net::ioContext());
  raw.open(asio::ip::tcp::v4());
  raw.set_option(asio::socket_base::receive_buffer_size(4096));
  raw.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  net::TcpConn stalled(std::move(raw));
  ASSERT_TRUE(stalled.writeAll("GET /events HTTP/1.0\r\n\r\n"));
  Page reader(server.port());
  ASSERT_FALSE(reader.connected().empty());
  for (int i = 0; i < 200 && server.door().eventClients() < 2U; ++i) {
    std::this_thread::sleep_for(10ms);
  }

  const std::string title(16 * 1024, 'x');
  std::uint64_t detection = 1'000'000;
  for (int i = 0; i < 2000 && server.door().eventClients() == 2U; ++i) {
    nowPlaying().trackStarted(++detection, "Artist " + std::to_string(i), title, std::chrono::system_clock::now());
    const std::string event = reader.nextEvent(1s);
    ASSERT_NE(event.find("\"artist\":\"Artist "), std::string::npos) << "the reader is served while the other stalls";
  }
  EXPECT_EQ(server.door().eventClients(), 1U) << "the stalled page was dropped";
  nowPlaying().trackStarted(++detection, "Last", "One", std::chrono::system_clock::now());
  std::string last;
  for (int i = 0; i < 50 && last.find("\"Last\"") == std::string::npos; ++i) {
    last = reader.nextEvent(1s);
  }
  EXPECT_EQ(last, data(R"({"artist":"Last","title":"One","coverUrl":""})"));
}

// Only 127.0.0.1 counts as this machine here; 127.0.0.2 and up stand for the DJ's network.
bool onlyFirstLoopback(const asio::ip::address& a) { return a == asio::ip::make_address("127.0.0.1"); }

// Nobody on the network keeps the OBS page off: one address holds at most 8 pages (a ninth
// closes its own oldest), and a page from the network never closes one on this machine.
TEST_F(EventStream, APeerOnTheNetworkCanNeitherCrowdOutNorCloseTheLocalPage) {
  test::FrontDoorServer server({.maxEventClients = 12, .isLocalPeer = onlyFirstLoopback});
  Page obs(server.port());
  ASSERT_FALSE(obs.connected().empty());
  std::vector<std::unique_ptr<Page>> lan;
  for (int i = 0; i < 9; ++i) {
    lan.push_back(std::make_unique<Page>(server.port(), "127.0.0.2"));
    ASSERT_FALSE(lan.back()->next().empty()) << i;
  }
  EXPECT_EQ(server.door().eventClients(), 9U) << "the local page and eight of the nine";
  EXPECT_TRUE(test::readUntilClosed(lan[0]->conn(), 2s).closedByPeer) << "the ninth closed the first of its own";

  // The cap full of pages from the network: newcomers from there close their own kind.
  for (int i = 3; i < 9; ++i) {
    lan.push_back(std::make_unique<Page>(server.port(), "127.0.0." + std::to_string(i)));
    ASSERT_FALSE(lan.back()->next().empty()) << i;
  }
  EXPECT_EQ(server.door().eventClients(), 12U);
  onTrackDetected("Bonobo", "Kerala", "admin");
  EXPECT_EQ(obs.nextEvent(), data(R"({"artist":"Bonobo","title":"Kerala","coverUrl":""})")) << "the local page stays";
  EXPECT_EQ(server.door().eventClients(), 12U);

  // A cap of local pages only: a page from the network finds no room and is closed itself.
  test::FrontDoorServer small({.maxEventClients = 2, .isLocalPeer = onlyFirstLoopback});
  Page a(small.port());
  Page b(small.port());
  ASSERT_FALSE(a.connected().empty());
  ASSERT_FALSE(b.connected().empty());
  Page intruder(small.port(), "127.0.0.9");
  EXPECT_EQ(intruder.next(), "") << "no answer: closed";
  onTrackDetected("Caribou", "Odessa", "admin");
  EXPECT_EQ(a.nextEvent(), data(R"({"artist":"Caribou","title":"Odessa","coverUrl":""})"));
  EXPECT_EQ(b.nextEvent(), data(R"({"artist":"Caribou","title":"Odessa","coverUrl":""})"));
}

// A page whose write has not gone out for two keep-alive periods is dropped by that rule alone,
// its backlog far under the byte limit.
TEST_F(EventStream, APageWhoseWriteStallsIsDroppedAfterTwoKeepAlivePeriods) {
  test::FrontDoorServer server({.eventBacklogBytes = 256 * 1024 * 1024, .eventKeepAlive = 100ms});
  net::TcpConn stalled = connectFrom("127.0.0.1", server.port(), 4096);
  ASSERT_TRUE(stalled.writeAll("GET /events HTTP/1.0\r\n\r\n"));
  Page reader(server.port());
  ASSERT_FALSE(reader.connected().empty());
  for (int i = 0; i < 200 && server.door().eventClients() < 2U; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(server.door().eventClients(), 2U);
  // More than the socket buffers hold, so a write to the stalled page stays under way.
  const std::string title(16 * 1024, 'x');
  std::uint64_t detection = 2'000'000;
  for (int i = 0; i < 600 && server.door().eventClients() == 2U; ++i) {
    nowPlaying().trackStarted(++detection, "Artist " + std::to_string(i), title, std::chrono::system_clock::now());
    ASSERT_NE(reader.nextEvent(1s).find("\"artist\":\"Artist "), std::string::npos);
  }
  for (int i = 0; i < 300 && server.door().eventClients() == 2U; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server.door().eventClients(), 1U) << "the stalled page was dropped";
}

// A cover found after the wait reaches the pages and /nowplaying.json as a second change of
// the same track; the overlay, posted without it, is not posted again.
TEST_F(EventStream, ACoverFoundAfterTheWaitStillReachesThePages) {
  publishLimits.coverWait = 500ms;
  publishLimits.searchRequest = 5s;
  itunes.setDelay(1500ms);
  test::FrontDoorServer server;
  Page page(server.port());
  ASSERT_FALSE(page.connected().empty());
  onTrackDetected("Ry X", "With Cover", "admin");
  EXPECT_EQ(page.nextEvent(), data(R"({"artist":"Ry X","title":"With Cover","coverUrl":""})"));
  EXPECT_EQ(page.nextEvent(3s), data(R"({"artist":"Ry X","title":"With Cover","coverUrl":"https://img/600x600bb.jpg"})"));
  ASSERT_TRUE(waitUntilPublished(5s));
  EXPECT_EQ(overlay.bodies("/api/track"), std::vector<std::string>{R"({"artist":"Ry X","title":"With Cover"})"});
  const std::string answer = test::roundTrip(server.port(), "GET /nowplaying.json HTTP/1.0\r\n\r\n");
  EXPECT_NE(answer.find(R"("coverUrl":"https://img/600x600bb.jpg")"), std::string::npos) << answer;
  EXPECT_NE(log.all().find("[+] [COVER] Found after the wait: https://img/600x600bb.jpg"), std::string::npos);
  {
    std::lock_guard lock(state.mu);
    EXPECT_TRUE(state.lastCoverFound) << "the window says Gefunden";
  }

  // Too late for its own track: once another plays, the first one's cover is shown nowhere.
  itunes.setReply([](const test::RecordedRequest& r) {
    return r.target().find("Late") != std::string::npos
               ? test::httpAnswer("200 OK", R"({"resultCount":1,"results":[{"artworkUrl100":"https://late/100x100bb.jpg"}]})")
               : test::httpAnswer("200 OK", R"({"resultCount":0,"results":[]})");
  });
  onTrackDetected("Late", "Cover", "admin");
  EXPECT_EQ(page.nextEvent(), data(R"({"artist":"Late","title":"Cover","coverUrl":""})"));
  ASSERT_TRUE(waitUntilPublished(5s));
  onTrackDetected("Next", "Track", "admin");
  EXPECT_EQ(page.nextEvent(), data(R"({"artist":"Next","title":"Track","coverUrl":""})"));
  ASSERT_TRUE(waitUntilPublished(5s));
  EXPECT_EQ(page.nextEvent(2s), "") << "the late cover of the track before is not shown";
}

std::string textAnswer(std::string_view body, std::string_view type = "text/plain; charset=utf-8") {
  return "HTTP/1.0 200 OK\r\nContent-Type: " + std::string(type) +
         "\r\nCache-Control: no-store\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// For chat bots and stream tools that fetch a URL: what plays, in the now-playing file's format.
TEST_F(EventStream, NowPlayingTextInTheFilesFormat) {
  test::FrontDoorServer server;
  EXPECT_EQ(test::roundTrip(server.port(), "GET /nowplaying.txt HTTP/1.0\r\n\r\n"), textAnswer(""))
      << "empty before the first track";
  onTrackDetected("Bonobo", "Kerala", "admin");
  EXPECT_EQ(test::roundTrip(server.port(), "GET /nowplaying.txt?x=1 HTTP/1.1\r\nHost: x\r\n\r\n"),
            textAnswer("Bonobo - Kerala"));
  cfg.edit([&](Config& c) { c.NowPlayingFormat = "\u266a {title} von {artist}"; });
  onTrackDetected("R\u00f6yksopp\n00:00 Fake", "Eple", "admin");
  EXPECT_EQ(test::roundTrip(server.port(), "GET /nowplaying.txt HTTP/1.0\r\n\r\n"),
            textAnswer("\u266a Eple von R\u00f6yksopp 00:00 Fake"));
  EXPECT_EQ(test::roundTrip(server.port(), "GET /nowplaying.txt/x HTTP/1.0\r\n\r\n"), "HTTP/1.0 404 Not Found\r\n\r\n");
}

// The running broadcast's tracklist, whether or not files are written, as text and JSON; the
// last broadcast's once it ended, until another begins.
TEST_F(EventStream, TheTracklistAsTextAndJson) {
  broadcasts().reset();
  test::FrontDoorServer server;
  const auto get = [&](std::string_view target) {
    return test::roundTrip(server.port(), "GET " + std::string(target) + " HTTP/1.0\r\n\r\n");
  };
  EXPECT_EQ(get("/tracklist"), textAnswer(""));
  EXPECT_EQ(get("/tracklist?format=json"), textAnswer(R"({"startedAt":null,"tracks":[]})", "application/json; charset=utf-8"));

  const Moment start = Moment::now();
  broadcasts().sourceConnected(start);
  onTrackDetected("Bonobo", "Kerala", "ogg-vorbiscomment");
  onTrackDetected("<b>R\u00f6yksopp</b>", "Eple\n00:00 Fake - X", "ogg-vorbiscomment");
  onTrackDetected("Caribou", "Odessa", "ogg-vorbiscomment");
  broadcasts().sourceDisconnected();
  EXPECT_EQ(get("/tracklist"), textAnswer("00:00 Bonobo - Kerala\n00:00 <b>R\u00f6yksopp</b> - Eple 00:00 Fake - X\n"
                                          "00:00 Caribou - Odessa\n"));
  EXPECT_EQ(get("/tracklist?format=json"),
            textAnswer("{\"startedAt\":\"" + platform::utcText(start.wall) +
                           R"(","tracks":[{"at":0,"artist":"Bonobo","title":"Kerala"},)"
                           R"({"at":0,"artist":"\u003cb\u003eR)" "\u00f6" R"(yksopp\u003c/b\u003e","title":"Eple\n00:00 Fake - X"},)"
                           R"({"at":0,"artist":"Caribou","title":"Odessa"}]})",
                       "application/json; charset=utf-8"));
  EXPECT_FALSE(std::filesystem::exists(cfgPath().parent_path() / "tracklists")) << "no files unless asked for";

  // Bounded: the oldest go first.
  broadcasts().sourceConnected(Moment::now());
  for (std::size_t i = 0; i < kMaxListedTracks + 5; ++i) {
    broadcasts().trackAt(Moment::now(), "A", std::to_string(i));
  }
  const BroadcastList list = broadcasts().list();
  ASSERT_EQ(list.tracks.size(), kMaxListedTracks);
  EXPECT_EQ(list.tracks.front().title, "5");
  broadcasts().reset();
}

// The set's last tracks newest first, each with the cover its search found after it was shown;
// a new broadcast starts a new history.
TEST_F(EventStream, TheHistoryIsTheSetsTracksNewestFirstWithTheirCovers) {
  broadcasts().reset();
  test::FrontDoorServer server;
  const auto history = [&] {
    const std::string answer = test::roundTrip(server.port(), "GET /history.json HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.0 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n")) << answer;
    return nlohmann::json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
  };
  EXPECT_EQ(history()["tracks"], nlohmann::json::array());
  broadcasts().sourceConnected(Moment::now());
  for (const char* title : {"One", "Two With Cover", "Three", "Four", "Five"}) {
    onTrackDetected("Artist", title, "ogg-vorbiscomment");
    ASSERT_TRUE(waitUntilPublished(5s));
  }
  const nlohmann::json set = history();
  ASSERT_EQ(set["tracks"].size(), 5U) << set.dump();
  std::vector<std::string> titles;
  for (const auto& t : set["tracks"]) {
    titles.push_back(t["title"]);
    EXPECT_EQ(t["coverUrl"], t["title"] == "Two With Cover" ? "https://img/600x600bb.jpg" : "") << t.dump();
    EXPECT_TRUE(t["shownAt"].is_string());
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"Five", "Four", "Three", "Two With Cover", "One"}));
  EXPECT_TRUE(set["startedAt"].is_string());

  broadcasts().sourceDisconnected();
  broadcasts().sourceConnected(Moment::now());
  onTrackDetected("Artist", "Six", "ogg-vorbiscomment");
  ASSERT_TRUE(waitUntilPublished(5s));
  ASSERT_EQ(history()["tracks"].size(), 1U) << "the new set's own";
  EXPECT_EQ(history()["tracks"][0]["title"], "Six");
  broadcasts().reset();
}

TEST_F(EventStream, NowPlayingJsonBeforeAndAfterATrack) {
  test::FrontDoorServer server;
  EXPECT_EQ(test::roundTrip(server.port(), "GET /nowplaying.json HTTP/1.1\r\nHost: x\r\n\r\n"),
            "HTTP/1.0 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nCache-Control: no-store\r\n"
            "Access-Control-Allow-Origin: *\r\nContent-Length: 55\r\n\r\n"
            R"({"artist":"","title":"","coverUrl":"","startedAt":null})");

  const auto before = std::chrono::system_clock::now();
  onTrackDetected("Ry X", "With Cover", "admin");
  ASSERT_TRUE(waitUntilPublished(5s));
  const std::string answer = test::roundTrip(server.port(), "GET /nowplaying.json HTTP/1.0\r\n\r\n");
  const std::regex form(
      R"(HTTP/1\.0 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nCache-Control: no-store\r\n)"
      R"(Access-Control-Allow-Origin: \*\r\nContent-Length: (\d+)\r\n\r\n)"
      R"re(\{"artist":"Ry X","title":"With Cover","coverUrl":"https://img/600x600bb\.jpg","startedAt":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"\})re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(answer, m, form)) << answer;
  EXPECT_EQ(std::stoul(m[1]), answer.size() - answer.find("\r\n\r\n") - 4);
  // Started at the detection, in UTC: the minute before or after the track.
  const auto minuteOf = [](std::chrono::system_clock::time_point t) {
    const std::tm utc = platform::utcCalendarTime(t);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M", &utc);
    return std::string(text);
  };
  const std::string started = m[2].str().substr(0, 16);
  EXPECT_TRUE(started == minuteOf(before) || started == minuteOf(std::chrono::system_clock::now())) << m[2];
}

} // namespace
} // namespace cuewire
