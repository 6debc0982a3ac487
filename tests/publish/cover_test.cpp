/*
 * Runs the cover search against the fixture's iTunes and Deezer servers: a test scripts their
 * replies, calls a fetch function, then compares the returned URL, the requests the servers
 * recorded and the log. fetchITunesCover asks one service, fetchCoverURL goes on to Deezer when
 * iTunes gives no cover, and fetchCoverWithTimeout puts artworkCache and a time limit around the
 * search. A reply has to be set before the fetch that should see it, and recorded requests add up
 * within a test.
 */
#include "publish/cover.hpp"

#include <thread>

#include "support/publish_fixture.hpp"

namespace cuewire {
namespace {

using namespace std::chrono_literals;
using test::httpAnswer;
using test::RecordedRequest;

TEST(CoverQuery, EscapedAsAQueryComponent) {
  // Artist and title are joined by a space and escaped byte by byte: the space turns into +, the
  // slash into %2F, and the two UTF-8 bytes of an accented o into %C3%B3.
  EXPECT_EQ(coverQuery("AC/DC", "T.N.T."), "AC%2FDC+T.N.T.");
  EXPECT_EQ(coverQuery("Sigur R\u00f3s", "Hopp\u00edpolla"), "Sigur+R%C3%B3s+Hopp%C3%ADpolla");
  // The join is not trimmed, so an empty artist leaves a leading + and an empty title a trailing
  // one.
  EXPECT_EQ(coverQuery("", "Intro"), "+Intro");
  EXPECT_EQ(coverQuery("Band", ""), "Band+");
  EXPECT_EQ(coverQuery("a~b_c-d", "50% & more"), "a~b_c-d+50%25+%26+more");
  // Lower-casing goes beyond ASCII here, and ||| keeps artist and title apart in the key.
  EXPECT_EQ(coverCacheKey("Daft PUNK", "\u00c4rger"), "daft punk|||\u00e4rger");
}

class CoverLookup : public test::PublishTest {
protected:
  void answerITunes(std::string body) {
    // The body is captured by value because the server calls the lambda after this function has
    // returned.
    itunes.setReply([body](const RecordedRequest&) { return httpAnswer("200 OK", body); });
  }
  void answerDeezer(std::string body) {
    deezer.setReply([body](const RecordedRequest&) { return httpAnswer("200 OK", body); });
  }
};

TEST_F(CoverLookup, ITunesFirstThenDeezer) {
  struct Case {
    std::string_view name;
    std::string itunesBody;
    std::string deezerBody;
    std::string_view want;
    // Whether Deezer must have received a request in this case; a usable iTunes cover has to stop
    // the search before it.
    bool deezerAsked;
  };
  // Only the first result counts, and only the first 100x100bb in its URL becomes 600x600bb: the
  // copy in the query string of the first case stays as it was.
  const Case cases[] = {
      {"iTunes hit, bigger picture",
       R"({"resultCount":2,"results":[{"artworkUrl100":"https://a/100x100bb.jpg?100x100bb"},{"artworkUrl100":"x"}]})",
       "", "https://a/600x600bb.jpg?100x100bb", false},
      {"iTunes URL without the size kept", R"({"resultCount":1,"results":[{"artworkUrl100":"https://a/cover.png"}]})",
       "", "https://a/cover.png", false},
      {"iTunes empty, Deezer cover_xl", R"({"resultCount":0,"results":[]})",
       R"({"data":[{"album":{"cover_xl":"https://d/xl","cover_big":"https://d/big"}}]})", "https://d/xl", true},
      {"Deezer cover_big when cover_xl is empty", R"({"resultCount":0})",
       R"({"data":[{"album":{"cover_xl":"","cover_big":"https://d/big"}}]})", "https://d/big", true},
      {"count above zero but no results", R"({"resultCount":3,"results":[]})",
       R"({"data":[{"album":{"cover_xl":"https://d/xl"}}]})", "https://d/xl", true},
      {"first result without artwork", R"({"resultCount":2,"results":[{},{"artworkUrl100":"https://later"}]})",
       R"({"data":[]})", "", true},
      {"iTunes not JSON, Deezer not JSON", "<html>busy</html>", "Service Unavailable", "", true},
      {"wrong types count as unreadable", R"({"resultCount":"1","results":[{"artworkUrl100":"https://x"}]})",
       R"({"data":{"album":1}})", "", true},
      {"a byte that is not UTF-8 elsewhere in the reply costs nothing",
       "{\"resultCount\":1,\"results\":[{\"collectionName\":\"Beyonc\xe9\",\"artworkUrl100\":\"https://latin1\"}]}", "",
       "https://latin1", false},
      {"trailing bytes after the first value are ignored",
       R"({"resultCount":1,"results":[{"artworkUrl100":"https://first"}]} trailing)", "", "https://first", false},
  };
  for (const auto& c : cases) {
    answerITunes(c.itunesBody);
    answerDeezer(c.deezerBody);
    // Requests pile up over the cases, so growth since this point tells whether this case reached
    // Deezer.
    const std::size_t deezerBefore = deezer.requests().size();
    EXPECT_EQ(fetchCoverURL("Daft Punk", "Around the World"), c.want) << c.name;
    EXPECT_EQ(deezer.requests().size() > deezerBefore, c.deezerAsked) << c.name;
  }
  const auto req = itunes.requests().front();
  EXPECT_EQ(req.target(), "/search?term=Daft+Punk+Around+the+World&media=music&entity=musicTrack&limit=5");
  EXPECT_EQ(req.head.find("Cookie"), std::string::npos);
  EXPECT_EQ(deezer.requests().front().target(), "/search?q=Daft+Punk+Around+the+World&limit=1");
}

TEST_F(CoverLookup, ErrorsAreDebugLinesAndNoCover) {
  answerITunes("not json");
  // The 503 status does not make this a request error: the body "oops" still reaches the JSON
  // parser, hence the parse error expected below.
  itunes.setReply([](const RecordedRequest&) { return httpAnswer("503 Service Unavailable", "oops"); });
  deezer.setReply([](const RecordedRequest&) { return std::string(); }); // hangs up
  EXPECT_EQ(fetchCoverURL("a", "b"), "");
  const std::string all = log.all();
  EXPECT_NE(all.find("[D] [COVER] iTunes parse error: "), std::string::npos) << all;
  EXPECT_NE(all.find("[D] [COVER] Deezer request error: "), std::string::npos) << all;
}

TEST_F(CoverLookup, OversizeReplyCountsAsFailedSearch) {
  std::string huge = R"({"resultCount":1,"results":[{"artworkUrl100":"https://x"}],"pad":")";
  // The padding alone is as long as the limit, so the reply exceeds it by the JSON around it. It
  // would otherwise be a valid hit, which leaves its size as the reason for the empty result.
  huge.append(kMaxSearchReplyBytes, 'p');
  huge += "\"}";
  answerITunes(huge);
  EXPECT_EQ(fetchITunesCover("a", "b"), "");
  EXPECT_NE(log.all().find("[COVER] iTunes request error: "), std::string::npos);
}

TEST_F(CoverLookup, CacheAnswersInAnyLetterCaseAndRemembersNone) {
  answerITunes(R"({"resultCount":1,"results":[{"artworkUrl100":"https://a/100x100bb.jpg"}]})");
  EXPECT_EQ(fetchCoverWithTimeout("Moderat", "A New Error", 1s), "https://a/600x600bb.jpg");
  EXPECT_EQ(fetchCoverWithTimeout("MODERAT", "a new error", 1s), "https://a/600x600bb.jpg");
  EXPECT_EQ(itunes.requests().size(), 1U);
  const auto lines = log.untimed();
  EXPECT_EQ(lines.back(), "[D] [COVER] Cache hit: https://a/600x600bb.jpg");
  EXPECT_NE(log.all().find("     [COVER] Searching: Moderat \u2014 A New Error\n"), std::string::npos);
  EXPECT_NE(log.all().find("[+] [COVER] Found: https://a/600x600bb.jpg\n"), std::string::npos);

  // A new reply for a new key: the earlier entry cannot answer, so this search goes out.
  answerITunes(R"({"resultCount":0})");
  EXPECT_EQ(fetchCoverWithTimeout("Nobody", "Nothing", 1s), "");
  EXPECT_EQ(log.untimed().back(), "    [COVER] Not found \u2014 sending without cover art");
  // A search without a result is stored as the word "none", which lets the next call return empty
  // without asking again.
  EXPECT_EQ(artworkCache.find(coverCacheKey("Nobody", "Nothing")), "none");
  EXPECT_EQ(fetchCoverWithTimeout("nobody", "NOTHING", 1s), "");
  EXPECT_EQ(log.untimed().back(), "[D] [COVER] Cache hit: no cover");
  // Four calls but two distinct keys, hence two requests.
  EXPECT_EQ(itunes.requests().size(), 2U);
}

TEST_F(CoverLookup, SlowSearchFillsTheCacheAfterTheCallerGaveUp) {
  answerITunes(R"({"resultCount":1,"results":[{"artworkUrl100":"https://late/100x100bb.jpg"}]})");
  // Three times the caller's limit of 200 ms. Returning within 550 ms therefore means the caller
  // did not wait for the reply, while the search went on without it.
  itunes.setDelay(600ms);
  const auto start = net::Clock::now();
  EXPECT_EQ(fetchCoverWithTimeout("Slow", "Song", 200ms), "");
  EXPECT_LT(net::Clock::now() - start, 550ms);
  EXPECT_EQ(log.untimed().back(), "[!] [COVER] Search timeout \u2014 sending without cover art");
  // Polls for up to about 2 s until the late result is in the cache.
  for (int i = 0; i < 100 && !artworkCache.find(coverCacheKey("Slow", "Song")); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  // The server still delays by 600 ms, so within 200 ms this URL can only come from the cache.
  EXPECT_EQ(fetchCoverWithTimeout("slow", "song", 200ms), "https://late/600x600bb.jpg");
}

} // namespace
} // namespace cuewire
