#include "server/admin.hpp"

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/text.hpp"
#include "server/auth.hpp"
#include "stream/song.hpp"
#include "support/front_door_server.hpp"
#include "support/publish_fixture.hpp"

namespace cuewire {
namespace {

using namespace std::chrono_literals;

std::string basic(std::string_view userPass) { return "Basic " + text::base64Encode(userPass); }

TEST(Auth, BasicCredentials) {
  const std::tuple<std::string, std::string_view, bool> cases[] = {
      {basic("source:plumbax"), "plumbax", true},
      {basic("anyone:plumbax"), "plumbax", true},
      {basic("plumbax"), "plumbax", true},
      {"  " + basic("source:plumbax") + " ", "plumbax", true},
      {basic("source:pa:ss"), "pa:ss", true},
      {basic("source:wrong"), "plumbax", false},
      {basic("source:plumbax!"), "plumbax", false},
      {basic(":"), "plumbax", false},
      {basic("wrong"), "plumbax", false}, // no colon: the whole text is the password
      {basic("plumba"), "plumbax", false},
      {basic("plumbaxx"), "plumbax", false},
      {"basic " + basic("source:plumbax").substr(6), "plumbax", false},
      {"Basic !!!!", "plumbax", false},
      {"Basic c291cmNlOnBsdW1iYXg", "plumbax", false}, // padding missing
      {"Bearer abc", "plumbax", false},
      {"", "plumbax", false},
  };
  for (const auto& [header, password, want] : cases) {
    EXPECT_EQ(validateAuth(header, password), want) << header;
  }
  EXPECT_EQ(base64Decode("c291cmNl\r\nOnBsdW1iYXg="), "source:plumbax");
  EXPECT_EQ(base64Decode("YQ=="), "a");
  EXPECT_FALSE(base64Decode("YQ=a"));
  EXPECT_FALSE(base64Decode("=QQQ"));
}

TEST(SplitSong, SeparatorsInTableOrder) {
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"Band - Song", "Band", "Song"},
      {"Band \u2013 Song", "Band", "Song"},
      {"Band \u2014 Song", "Band", "Song"},
      {"A \u2013 B - C", "A \u2013 B", "C"},          // the hyphen separator is tried first
      {"A - B - C", "A", "B - C"},
      {"Intro", "", "Intro"},
      {"Hip-Hop Mix", "", "Hip-Hop Mix"},
      {" - Lead \u2013 X", "- Lead", "X"},            // a separator at the very start is passed over
      {"  Spaced  -  Out  ", "Spaced", "Out"},
  };
  for (const auto& [song, artist, title] : cases) {
    const auto [a, t] = splitSong(song);
    EXPECT_EQ(a, artist) << song;
    EXPECT_EQ(t, title) << song;
  }
}

TEST(Query, FormEncodedPairs) {
  const auto q = parseQuery("song=A+%26+B&artist=&bad=%zz&x;y=1&&title=T%C3%BCr&title=second&mode=updinfo&=v");
  EXPECT_EQ(q.at("song"), "A & B");
  EXPECT_EQ(q.at("artist"), "");
  EXPECT_EQ(q.at("title"), "T\u00fcr");
  EXPECT_FALSE(q.contains("bad"));
  EXPECT_FALSE(q.contains("x;y"));
  EXPECT_EQ(q.at(""), "v");
}

class AdminRoute : public test::PublishTest {
protected:
  test::FrontDoorServer server;
  std::string update(std::string_view query, std::string auth = basic("admin:plumbax")) {
    return test::roundTrip(server.port(), "GET /admin/metadata" + std::string(query) +
                                              " HTTP/1.0\r\nAuthorization: " + auth + "\r\n\r\n");
  }
  std::vector<std::string> posted() { return overlay.bodies(); }
};

TEST_F(AdminRoute, UpdatesReachTheOverlay) {
  cfg.edit([&](Config& c) { c.BroadcastPass = "plumbax"; });
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"?mode=updinfo&song=Daft+Punk+-+Aerodynamic", R"({"artist":"Daft Punk","title":"Aerodynamic"})"},
      {"?artist=++&song=Air+%E2%80%93+La+Femme+d%27Argent", R"({"artist":"Air","title":"La Femme d'Argent"})"},
      {"?artist=Moby&song=Ignored+-+Song", R"({"artist":"Moby","title":""})"},
      {"?song=Intro", R"({"artist":"","title":"Intro"})"},
      {"?song=A+-+B+-+C", R"({"artist":"A","title":"B - C"})"},
      {"X?artist=Tycho&title=Awake", R"({"artist":"Tycho","title":"Awake"})"},
  };
  std::vector<std::string> want;
  for (const auto& [query, body] : cases) {
    const std::string answer = update(query);
    EXPECT_EQ(answer, "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n<?xml version=\"1.0\"?><iceresponse><message>"
                      "Metadata update successful</message><return>1</return></iceresponse>")
        << query;
    EXPECT_EQ(answer.size(), 154U);
    want.emplace_back(body);
    ASSERT_TRUE(overlay.waitForRequests(want.size(), 5s)) << "the reply does not wait for the post";
  }
  EXPECT_EQ(posted(), want);
}

TEST_F(AdminRoute, LegacyCharacterSets) {
  cfg.edit([&](Config& c) { c.BroadcastPass = "plumbax"; });
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"?charset=ISO-8859-1&song=Beyonc%E9+-+Halo", R"({"artist":"Beyonc\u00e9","title":"Halo"})"},
      {"?song=Bj%F6rk+-+J%F3ga&charset=latin1", R"({"artist":"Bj\u00f6rk","title":"J\u00f3ga"})"},
      {"?charset=Windows-1252&artist=Sigur+R%F3s&title=%93Hopp%EDpolla%94", R"({"artist":"Sigur R\u00f3s","title":"\u201cHopp\u00edpolla\u201d"})"},
      {"?charset=utf-8&song=Caf%C3%A9+-+Del+Mar", R"({"artist":"Caf\u00e9","title":"Del Mar"})"},
      {"?song=R%F6yksopp+-+Eple", R"({"artist":"R\u00f6yksopp","title":"Eple"})"},
      {"?song=M%C3%B8+-+Final+Song", R"({"artist":"M\u00f8","title":"Final Song"})"},
  };
  std::vector<std::string> want;
  for (const auto& [query, body] : cases) {
    EXPECT_EQ(update(query), kAdminSuccessAnswer) << query;
    want.emplace_back(body);
    ASSERT_TRUE(overlay.waitForRequests(want.size(), 5s)) << query;
  }
  std::vector<std::string> got;
  for (const std::string& b : posted()) {
    got.push_back(b);
  }
  // The post escapes non-ASCII as the JSON encoder does; compare decoded text instead.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(nlohmann::json::parse(got[i]), nlohmann::json::parse(want[i])) << i;
  }
}

TEST_F(AdminRoute, NothingUsableStillSucceedsAndReportsNothing) {
  for (std::string_view query : {"", "?", "?ARTIST=Upper&SONG=Case", "?song=+++", "?artist=%zz"}) {
    EXPECT_EQ(update(query), kAdminSuccessAnswer) << query;
  }
  EXPECT_EQ(update("?song=Same+-+Track"), kAdminSuccessAnswer);
  EXPECT_EQ(update("?song=same+-+track"), kAdminSuccessAnswer);
  published();
  EXPECT_EQ(posted().size(), 1U);
  EXPECT_NE(log.all().find("[D] Admin metadata: song=\"same - track\" artist=\"\" title=\"\" mount="), std::string::npos);
}

TEST_F(AdminRoute, WrongOrMissingCredentialsGetTheChallenge) {
  for (const std::string& auth : {basic("admin:nope"), std::string("Basic"), std::string()}) {
    EXPECT_EQ(update("?song=A+-+B", auth), kUnauthorizedWithChallenge);
    EXPECT_EQ(kUnauthorizedWithChallenge.size(), 70U);
  }
  EXPECT_EQ(test::roundTrip(server.port(), "GET /admin/metadata?song=A+-+B HTTP/1.0\r\n\r\n"),
            kUnauthorizedWithChallenge);
  EXPECT_TRUE(overlay.requests().empty());
  const auto lines = log.untimed();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[!] Broadcast auth FAILED \u2014 check 'broadcastPass' in config.json"),
            lines.end());
  EXPECT_NE(log.all().find(boxRule(24) + " RESPONSE SENT " + boxRule(22) + "\n" +
                           std::string(kUnauthorizedWithChallenge) + "\n"),
            std::string::npos);
}

} // namespace
} // namespace cuewire
