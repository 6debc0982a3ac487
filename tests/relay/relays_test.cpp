// The relays against stand-ins of a radio server on loopback: what a target receives, and that
// no target, however it behaves, slows the source.
#include "relay/relays.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

#include "core/text.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/media.hpp"
#include "support/temp_dir.hpp"
#include "support/ogg_builder.hpp"

namespace cuewire::relay {
namespace {

using namespace std::chrono_literals;
using test::chainedTrack;

// A radio server's source port: records each connection's request head and the bytes after it.
class StubStation {
public:
  enum class Mode { accept, refusePassword, putNotAllowed, stall, closeAfter, harbor };
  explicit StubStation(Mode mode, std::size_t closeAfter = 0)
      : mode_(mode), closeAfter_(closeAfter), server_([this](net::TcpConn c) { serve(std::move(c)); }) {}

  struct Connection {
    std::string head;
    std::string body;
    bool ended = false;
  };
  std::uint16_t port() const { return server_.port(); }
  std::string url(std::string_view mount = "/live") const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(mount);
  }
  std::vector<Connection> connections() const {
    std::lock_guard lock(mu_);
    return connections_;
  }
  // Waits until `done` holds for what arrived.
  bool waitFor(const std::function<bool(const std::vector<Connection>&)>& done, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return done(connections_); });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

private:
  void serve(net::TcpConn conn) {
    std::size_t index = 0;
    {
      std::lock_guard lock(mu_);
      index = connections_.size();
      connections_.emplace_back();
    }
    std::string head;
    char c = 0;
    conn.setReadDeadline(net::Clock::now() + 5s);
    while (head.find("\r\n\r\n") == std::string::npos && conn.read(std::span(&c, 1))) {
      head.push_back(c);
    }
    conn.clearReadDeadline();
    const bool put = head.starts_with("PUT ");
    const bool admin = head.starts_with("GET /admin/");
    record(index, [&](Connection& k) { k.head = head; });
    if (admin) {
      (void)conn.writeAll("HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n<iceresponse/>");
      return end(index);
    }
    if (mode_ == Mode::refusePassword) {
      (void)conn.writeAll("HTTP/1.1 401 Authentication Required\r\nContent-Length: 0\r\n\r\n");
      return end(index);
    }
    if (mode_ == Mode::putNotAllowed && put) {
      (void)conn.writeAll("HTTP/1.1 405 Method Not Allowed\r\n\r\n");
      return end(index);
    }
    (void)conn.writeAll(put && mode_ != Mode::harbor ? "HTTP/1.1 100 Continue\r\nContent-Length: 0\r\n\r\n"
                                                     : "HTTP/1.0 200 OK\r\n\r\n");
    if (mode_ == Mode::stall) {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return released_; });
      return;
    }
    char buf[16384];
    for (;;) {
      auto n = conn.read(buf);
      if (!n) {
        break;
      }
      bool close = false;
      record(index, [&](Connection& k) {
        k.body.append(buf, *n);
        close = mode_ == Mode::closeAfter && index == 0 && k.body.size() >= closeAfter_;
      });
      if (close) {
        break;
      }
    }
    end(index);
  }
  void record(std::size_t index, const std::function<void(Connection&)>& change) {
    std::lock_guard lock(mu_);
    change(connections_[index]);
    changed_.notify_all();
  }
  void end(std::size_t index) {
    record(index, [](Connection& k) { k.ended = true; });
  }

  Mode mode_;
  std::size_t closeAfter_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Connection> connections_;
  bool released_ = false;
  test::LoopbackServer server_; // last: its threads use the members above
};

RelayTarget target(const StubStation& s, std::string name = "station", std::string password = "hackme") {
  return {std::move(name), s.url(), "source", std::move(password)};
}

SourceInfo oggSource() {
  return {"application/ogg", {{"ice-name", "Friday set"}, {"ice-bitrate", "320"}}, StreamFormat::ogg, 0};
}

RelayTiming quick() {
  RelayTiming t;
  t.connectLimit = 2s;
  t.stallLimit = 1s;
  t.firstRetry = 50ms;
  t.longestRetry = 200ms;
  return t;
}

std::string twoTracks() {
  return chainedTrack(1, {"ARTIST=A", "TITLE=One"}, 6) + chainedTrack(2, {"ARTIST=B", "TITLE=Two"}, 6);
}

// Feeds the stream in pieces once every target streams.
void feedWhenStreaming(Relays& hub, Relays::Feed& feed, std::string_view bytes) {
  for (int i = 0; i < 200; ++i) {
    const auto s = hub.status();
    if (std::all_of(s.begin(), s.end(), [](const TargetStatus& t) { return t.phase == TargetPhase::streaming; })) {
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  while (!bytes.empty()) {
    const std::size_t n = std::min<std::size_t>(bytes.size(), 1500);
    feed.bytes(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
}

TEST(Relays, ATargetGetsTheSourcesBytesAsASourceClientOfItsOwn) {
  StubStation station(StubStation::Mode::accept);
  Relays hub;
  hub.setTiming(quick());
  hub.configure({target(station)}, 8000, "/traktor");
  const std::string stream = twoTracks();
  {
    auto feed = hub.sourceStarted(oggSource());
    feedWhenStreaming(hub, *feed, stream);
  }
  ASSERT_TRUE(station.waitFor([](const auto& c) { return !c.empty() && c[0].ended; }, 5s));
  const auto got = station.connections()[0];
  EXPECT_TRUE(got.head.starts_with("PUT /live HTTP/1.1\r\n")) << got.head;
  for (const std::string_view header :
       {"Authorization: Basic " /* source:hackme */ "c291cmNlOmhhY2ttZQ==\r\n", "Content-Type: application/ogg\r\n",
        "Expect: 100-continue\r\n", "ice-name: Friday set\r\n", "ice-bitrate: 320\r\n"}) {
    EXPECT_NE(got.head.find(header), std::string::npos) << header << " in " << got.head;
  }
  EXPECT_TRUE(got.body == stream) << "every page, in order, and nothing else";
  EXPECT_EQ(hub.status()[0].phase, TargetPhase::waiting) << "the source ended: so did the connection";
}

TEST(Relays, AServerThatRefusesPutIsGivenSourceAndAHarborsPlainOkIsTakenAsTheGoAhead) {
  StubStation old(StubStation::Mode::putNotAllowed);
  StubStation harbor(StubStation::Mode::harbor);
  Relays hub;
  hub.setTiming(quick());
  hub.configure({target(old, "old"), target(harbor, "harbor")}, 8000, "/traktor");
  const std::string stream = twoTracks();
  {
    auto feed = hub.sourceStarted(oggSource());
    feedWhenStreaming(hub, *feed, stream);
  }
  ASSERT_TRUE(old.waitFor([](const auto& c) { return c.size() == 2 && c[1].ended; }, 5s));
  ASSERT_TRUE(harbor.waitFor([](const auto& c) { return !c.empty() && c[0].ended; }, 5s));
  const auto tried = old.connections();
  EXPECT_TRUE(tried[0].head.starts_with("PUT /live HTTP/1.1"));
  EXPECT_TRUE(tried[1].head.starts_with("SOURCE /live HTTP/1.0\r\n")) << tried[1].head;
  EXPECT_EQ(tried[1].head.find("Expect:"), std::string::npos);
  EXPECT_TRUE(tried[1].body == stream);
  EXPECT_TRUE(harbor.connections()[0].body == stream);
}

TEST(Relays, AWrongPasswordIsSaidOnceAndNotTriedAgainUntilTheSettingsChange) {
  test::LogCapture log;
  StubStation station(StubStation::Mode::refusePassword);
  Relays hub;
  hub.setTiming(quick());
  hub.configure({target(station)}, 8000, "/traktor");
  auto feed = hub.sourceStarted(oggSource());
  ASSERT_TRUE(station.waitFor([](const auto& c) { return !c.empty() && c[0].ended; }, 5s));
  std::this_thread::sleep_for(600ms); // three retries' worth
  EXPECT_EQ(station.connections().size(), 1U);
  EXPECT_EQ(hub.status()[0].phase, TargetPhase::refused);
  EXPECT_EQ(log.count("refused the user or password"), 1) << log.all();
  EXPECT_EQ(log.all().find("hackme"), std::string::npos) << "the password is never logged";
  hub.configure({target(station, "station", "better")}, 8000, "/traktor");
  ASSERT_TRUE(station.waitFor([](const auto& c) { return c.size() == 2; }, 5s)) << "a new password is tried";
}

TEST(Relays, NoTargetSlowsTheSourceAndAStalledOneDropsItsOldestWholePages) {
  test::LogCapture log;
  StubStation stalled(StubStation::Mode::stall);
  StubStation healthy(StubStation::Mode::accept);
  Relays hub;
  RelayTiming timing = quick();
  timing.stallLimit = 30s; // it stays connected, taking nothing
  timing.queueBytes = 256 * 1024;
  hub.setTiming(timing);
  hub.configure({target(stalled, "stalled"), RelayTarget{"dead", "http://127.0.0.1:9/x", "source", "p"},
                 target(healthy, "healthy")},
                8000, "/traktor");
  std::string stream;
  for (std::uint32_t i = 0; i < 60; ++i) {
    stream += chainedTrack(100 + i, {"TITLE=" + std::to_string(i)}, 40, 4000);
  }
  ASSERT_GT(stream.size(), 9'000'000U);
  auto feed = hub.sourceStarted(oggSource());
  while (hub.status()[2].phase != TargetPhase::streaming || hub.status()[0].phase != TargetPhase::streaming) {
    std::this_thread::sleep_for(10ms);
  }
  const auto start = std::chrono::steady_clock::now();
  std::string_view rest = stream;
  while (!rest.empty()) {
    const std::size_t n = std::min<std::size_t>(rest.size(), 16384);
    feed->bytes(rest.substr(0, n));
    rest.remove_prefix(n);
    // The healthy one is let to keep up, as a real server at the stream's pace would.
    healthy.waitFor([&](const auto& c) { return c[0].body.size() + 128 * 1024 >= stream.size() - rest.size(); }, 5s);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  feed.reset();
  ASSERT_TRUE(healthy.waitFor([](const auto& c) { return c[0].ended; }, 10s));
  EXPECT_TRUE(healthy.connections()[0].body == stream) << "the healthy target lost nothing";
  const auto status = hub.status();
  EXPECT_GT(status[0].bytesDropped, stream.size() / 2);
  EXPECT_EQ(log.count("Relay \"stalled\" falls behind"), 1) << log.all();
  EXPECT_LT(took, 20s) << "the source was never held";
  stalled.release();
}

TEST(Relays, ALostTargetIsTriedAgainAndEachNewConnectionBeginsWithTheHeadersAndAPage) {
  const std::string first = chainedTrack(1, {"TITLE=One"}, 30, 4000);
  const std::string second = chainedTrack(2, {"TITLE=Two"}, 30, 4000);
  StubStation station(StubStation::Mode::closeAfter, first.size() + 20'000); // inside the second track
  Relays hub;
  hub.setTiming(quick());
  hub.configure({target(station)}, 8000, "/traktor");
  auto feed = hub.sourceStarted(oggSource());
  feedWhenStreaming(hub, *feed, first + second);
  // The stream goes on (its last page again and again) until the writer finds the connection lost.
  const std::string lastPage = second.substr(second.rfind("OggS"));
  for (int i = 0; i < 500 && station.connections().size() < 2; ++i) {
    feed->bytes(lastPage);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(station.connections().size(), 2U) << phaseName(hub.status()[0].phase) << " sent " << hub.status()[0].bytesSent
                                              << " got " << station.connections()[0].body.size() << " ended "
                                              << station.connections()[0].ended;
  while (hub.status()[0].phase != TargetPhase::streaming) {
    std::this_thread::sleep_for(10ms);
  }
  feed->bytes("junk" + second.substr(second.rfind("OggS") - 100)); // an unaligned tail: resynchronised
  feed.reset();
  ASSERT_TRUE(station.waitFor([](const auto& c) { return c.size() >= 2 && c.back().ended; }, 5s));
  const std::string body = station.connections().back().body;
  StreamCut reference(StreamFormat::ogg, 0);
  std::string ignored;
  reference.feed(second, ignored);
  ASSERT_TRUE(body.starts_with(reference.headers())) << "the second track's header pages first";
  const std::string_view after = std::string_view(body).substr(reference.headers().size());
  EXPECT_TRUE(after.empty() || after.starts_with("OggS"));
  EXPECT_NE(second.find(after.substr(0, std::min<std::size_t>(after.size(), 200))), std::string::npos);
}

TEST(Relays, AnIcyStreamsTracksReachTheStationAsAdminUpdates) {
  StubStation station(StubStation::Mode::accept);
  Relays hub;
  hub.setTiming(quick());
  hub.configure({target(station)}, 8000, "/traktor");
  auto feed = hub.sourceStarted({"audio/mpeg", {}, StreamFormat::mp3, 16000});
  feedWhenStreaming(hub, *feed, "");
  feed->track("Daft Punk", "One More Time");
  ASSERT_TRUE(station.waitFor(
      [](const auto& c) {
        return std::any_of(c.begin(), c.end(), [](const auto& k) { return k.head.starts_with("GET /admin/metadata"); });
      },
      5s));
  const auto all = station.connections();
  const auto update = std::find_if(all.begin(), all.end(), [](const auto& k) { return k.head.starts_with("GET /admin"); });
  EXPECT_TRUE(update->head.starts_with(
      "GET /admin/metadata?mode=updinfo&mount=%2Flive&song=Daft+Punk+-+One+More+Time&charset=UTF-8 HTTP/1.0\r\n"))
      << update->head;
  EXPECT_NE(update->head.find("Authorization: Basic c291cmNlOmhhY2ttZQ==\r\n"), std::string::npos);
}

TEST(Relays, AConnectionThatReachesCuewireItselfIsALoopAndSendsNothing) {
  test::LogCapture log;
  StubStation itself(StubStation::Mode::accept);
  Relays hub;
  hub.setTiming(quick());
  // "localhost" passes the check of the text; the connection finds the loop.
  hub.configure({{"me", "http://localhost:" + std::to_string(itself.port()) + "/traktor", "source", "p"}},
                itself.port(), "/traktor");
  auto feed = hub.sourceStarted(oggSource());
  for (int i = 0; i < 300 && hub.status()[0].phase != TargetPhase::looped; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(hub.status()[0].phase, TargetPhase::looped);
  std::this_thread::sleep_for(200ms);
  for (const auto& c : itself.connections()) {
    EXPECT_TRUE(c.head.empty()) << "nothing was sent: " << c.head;
  }
  EXPECT_EQ(log.count("reaches Cuewire itself"), 1);
}

// True when `data` is Ogg pages and nothing else, the last one whole.
bool wholeOggPages(std::string_view data) {
  while (!data.empty()) {
    if (data.size() < 27 || !data.starts_with("OggS")) {
      return false;
    }
    const std::size_t segments = static_cast<unsigned char>(data[26]);
    if (data.size() < 27 + segments) {
      return false;
    }
    std::size_t length = 27 + segments;
    for (std::size_t i = 0; i < segments; ++i) {
      length += static_cast<unsigned char>(data[27 + i]);
    }
    if (data.size() < length) {
      return false;
    }
    data.remove_prefix(length);
  }
  return true;
}

// The recording takes the relays' whole pages: whatever moment the program ends at, the file
// ends with a whole page, also while the source's reads end inside one.
TEST(Relays, TheRecordingHoldsWholePagesWhereverTheSourcesReadsEnd) {
  test::TempDir dir;
  const auto file = dir.path() / "set.ogg";
  Relays hub;
  auto feed = hub.sourceStarted(oggSource());
  feed->record(Recording::start(file));
  const std::string stream = twoTracks();
  for (std::size_t at = 0; at < stream.size(); at += 1000) {
    feed->bytes(std::string_view(stream).substr(at, 1000));
    if (at == 9000) { // inside a page: what reached the disk so far is whole pages
      std::string written;
      for (int i = 0; i < 100 && written.size() < 8000; ++i) {
        std::this_thread::sleep_for(10ms);
        written = test::fileBytes(file);
      }
      EXPECT_TRUE(wholeOggPages(written) && stream.starts_with(written)) << written.size();
    }
  }
  feed.reset();
  EXPECT_TRUE(test::fileBytes(file) == stream);
}

TEST(SourceClient, AnswersAreJudgedAsServersGiveThem) {
  const std::pair<std::string_view, Answer::Kind> cases[] = {
      {"HTTP/1.1 100 Continue", Answer::go},
      {"HTTP/1.0 200 OK", Answer::go},
      {"HTTP/1.1 401 Authentication Required", Answer::badCredentials},
      {"HTTP/1.1 403 Mountpoint in use", Answer::refused},
      {"HTTP/1.1 403 Content-type not supported", Answer::refused},
      {"HTTP/1.1 404 File Not Found", Answer::refused},
      {"HTTP/1.1 405 Method Not Allowed", Answer::methodRefused},
      {"HTTP/1.0 501 Not Implemented", Answer::methodRefused},
      {"OK2", Answer::go},
      {"ICY 200 OK", Answer::go},
      {"ERROR - Bad Password", Answer::badCredentials},
      {"invalid request", Answer::methodRefused},
  };
  for (const auto& [line, kind] : cases) {
    EXPECT_EQ(judgeAnswer(line).kind, kind) << line;
  }
}

} // namespace
} // namespace cuewire::relay
