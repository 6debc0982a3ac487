/*
 * Puts the process-wide publishing state into a known condition around each test. The constructor
 * waits out earlier work, then points the configuration and search variables at the local stubs;
 * the destructor waits again before restoring the saved settings. The saved copies come from
 * member initialisers, so they are taken before the constructor body changes anything.
 */
#include "support/publish_fixture.hpp"

#include <cstdlib>

#include "publish/now_playing.hpp"
#include "publish/publisher.hpp"

namespace cuewire::test {

void resetLiveState() {
  nowPlaying().reset(); // detections keep counting up: a late cover of an earlier test never matches
  heardNow().reset();
  std::lock_guard lock(state.mu);
  state.traktorConnected = false;
  state.lastTrackKey.clear();
  state.lastArtist.clear();
  state.lastTitle.clear();
  state.apiReachable = false;
  state.lastCoverFound = false;
  state.lastSentAt = {};
}

void setEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

void unsetEnv(const char* name) {
#ifdef _WIN32
  _putenv_s(name, "");
#else
  ::unsetenv(name);
#endif
}

PublishTest::PublishTest() {
  using namespace std::chrono_literals;
  published(); // nothing of an earlier test may reach this one's stubs
  publishLimits = {.coverWait = 1500ms, .searchRequest = 2000ms, .postConnect = 1000ms,
                   .postReply = 500ms, .probeConnect = 1000ms, .probeReply = 500ms};
  cfg = defaultCfg();
  cfg.edit([&](Config& c) { c.APIURL = overlay.baseURL(); });
  setEnv("CUEWIRE_ITUNES_URL", itunes.baseURL());
  setEnv("CUEWIRE_DEEZER_URL", deezer.baseURL());
  artworkCache.clear();
  resetLiveState();
  debugOn = true;
}

PublishTest::~PublishTest() {
  // Runs while the stub members still exist and before the settings go back, so pending work keeps
  // its test peers.
  published();
  cfg = savedCfg_;
  publishLimits = savedLimits_;
  debugOn = savedDebug_;
  artworkCache.clear();
  resetLiveState();
}

} // namespace cuewire::test

namespace cuewire::test {

// ASSERT_TRUE returns from its function, which must therefore be void; constructor and destructor
// call this instead of asserting themselves.
void PublishTest::published() {
  using namespace std::chrono_literals;
  ASSERT_TRUE(waitUntilPublished(20s)) << "the publisher is still busy";
  ASSERT_TRUE(waitForSearches(20s)) << "a cover search is still under way";
}

} // namespace cuewire::test
