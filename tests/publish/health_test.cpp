/*
 * Follows state.apiReachable through the code that changes and prints it: the startup probe, the
 * repeated health check and a failed post write it, and the heartbeat line shows it. The overlay
 * server is switched up or down by its reply, and a test then compares the flag, the log and the
 * posted tracks. When a check finds the overlay back, a track whose post failed is sent again. The
 * last tests run the loops on real threads with short intervals and check the exact heartbeat
 * text.
 */
#include "publish/health.hpp"

#include <thread>

#include "publish/overlay_client.hpp"
#include "publish/track.hpp"
#include "support/publish_fixture.hpp"

namespace cuewire {
namespace {

using namespace std::chrono_literals;
using test::RecordedRequest;

class Health : public test::PublishTest {
protected:
  void overlayUp(bool up) {
    // Down still means an answer, a 503, so it is the status that has to count as unreachable.
    overlay.setReply([up](const RecordedRequest&) { return up ? ok() : std::string("HTTP/1.0 503 Down\r\n\r\n"); });
  }
  bool reachable() {
    std::lock_guard lock(state.mu);
    return state.apiReachable;
  }
};

TEST_F(Health, StartupProbeReportsEitherWay) {
  probeOverlayAtStartup();
  EXPECT_EQ(log.untimed(), (std::vector<std::string>{"    Checking overlay API connection...",
                                                      "[+] Overlay API reachable  \u2713"}));
  EXPECT_TRUE(reachable());

  // Clears the flag the first probe set, so that the second half starts afresh.
  test::resetLiveState();
  overlayUp(false);
  test::LogCapture second;
  probeOverlayAtStartup();
  EXPECT_EQ(second.untimed(), (std::vector<std::string>{"    Checking overlay API connection...",
                                                         "[!] Overlay API NOT reachable \u2014 will retry every 30s",
                                                         "    Check that " + cfg->APIURL + " is online."}));
  EXPECT_FALSE(reachable());
}

TEST_F(Health, MonitorLogsOnlyChanges) {
  struct Step {
    bool up;
    const char* line; // nullptr: nothing logged
  };
  // The flag starts out false, which is why the first successful check already logs a reconnect.
  // After that a line appears just where up differs from the step before.
  const Step steps[] = {{true, "[+] Overlay API reconnected"}, {true, nullptr}, {false, "[!] Overlay API lost"},
                        {false, nullptr}, {false, nullptr}, {true, "[+] Overlay API reconnected"}};
  for (const Step& s : steps) {
    overlayUp(s.up);
    test::LogCapture capture;
    healthCheckOnce();
    EXPECT_EQ(capture.untimed(), s.line ? std::vector<std::string>{s.line} : std::vector<std::string>{});
    EXPECT_EQ(reachable(), s.up);
  }
  // A failed post set the flag: the next failing probe sees no change.
  overlayUp(false);
  // The last step left the flag true. Without this failing post the check below would log "Overlay
  // API lost".
  sendToOverlay("a", "b", "");
  test::LogCapture capture;
  healthCheckOnce();
  EXPECT_TRUE(capture.untimed().empty());
}

TEST_F(Health, TheOverlayCatchesUpWhenItComesBack) {
  overlayUp(false);
  onTrackDetected("Missed", "While Down", "admin");
  published();
  ASSERT_FALSE(reachable()) << "the post failed";
  overlayUp(true);
  healthCheckOnce();
  published();
  // The overlay records a request even when it answers 503, so the failed post and its repeat both
  // appear, with the same body.
  EXPECT_EQ(overlay.bodies("/api/track"), (std::vector<std::string>{R"({"artist":"Missed","title":"While Down"})",
                                                                    R"({"artist":"Missed","title":"While Down"})"}))
      << "posted again once the overlay answered its probe";
  // A post that went through is not repeated at the next return.
  overlayUp(false);
  healthCheckOnce();
  overlayUp(true);
  healthCheckOnce();
  published();
  EXPECT_EQ(overlay.bodies("/api/track").size(), 2U);
}

TEST_F(Health, ThreadsRunOnTheirIntervals) {
  overlayUp(true);
  // Short enough that three requests arrive well within the 3 s allowed below.
  const HealthTiming timing{.firstProbe = 50ms, .probePause = 50ms, .heartbeat = 80ms};
  HealthStop stop;
  std::thread monitor([&] { runHealthChecker(stop, timing); });
  std::thread heartbeat([&] { runStatusPrinter(stop, timing); });
  std::thread idle([&] { runStatusPrinter(stop, {.heartbeat = 24h}); }); // woken, not waited out
  // The result is kept and asserted after the joins: a failed ASSERT returns from the test, and
  // destroying a std::thread that is still joinable ends the process.
  const bool probed = overlay.waitForRequests(3, 3s);
  for (int i = 0; i < 100 && log.all().find("Heartbeat") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  // One request has to end all three loops, including the one in the middle of a 24 h wait;
  // otherwise its join would block.
  stop.request();
  idle.join();
  heartbeat.join();
  monitor.join();
  ASSERT_TRUE(probed) << "probes keep coming";
  EXPECT_NE(log.all().find("[+] Overlay API reconnected"), std::string::npos);
  EXPECT_NE(log.all().find("Heartbeat \u2014 Traktor:false  API:true"), std::string::npos);
  EXPECT_EQ(overlay.requests()[0].target(), "/health");
  const std::size_t lines = log.lines().size();
  // Two 80 ms heartbeats would fit into this pause, so an unchanged line count shows that the
  // printer has ended.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(log.lines().size(), lines) << "stopped for good";
}

TEST_F(Health, HeartbeatLine) {
  printHeartbeat();
  {
    // The inner block releases the lock before printHeartbeat reads the same state.
    std::lock_guard lock(state.mu);
    state.traktorConnected = true;
    state.apiReachable = true;
    state.lastArtist = "Say \"Hi\"";
    state.lastTitle = "Back\\slash\n";
  }
  printHeartbeat();
  // Quotes, backslashes and newlines in a track's words are escaped, so a heartbeat stays on one
  // log line.
  EXPECT_EQ(log.untimed(),
            (std::vector<std::string>{"    Heartbeat \u2014 Traktor:false  API:false  Last: \"\" \u2014 \"\"",
                                      "    Heartbeat \u2014 Traktor:true  API:true  Last: \"Say \\\"Hi\\\"\" \u2014 "
                                      "\"Back\\\\slash\\n\""}));
}

} // namespace
} // namespace cuewire
