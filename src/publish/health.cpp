#include "publish/health.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/config.hpp"
#include "core/log.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "publish/overlay_client.hpp"
#include "publish/publisher.hpp"

namespace cuewire {

void probeOverlayAtStartup() {
  logInfo("Checking overlay API connection...");
  if (checkAPIHealth()) {
    logOK("Overlay API reachable  \u2713");
    std::lock_guard lock(state.mu);
    state.apiReachable = true;
  } else {
    logWarn("Overlay API NOT reachable \u2014 will retry every 30s");
    logInfo("Check that " + cfg.APIURL.load() + " is online.");
  }
}

void healthCheckOnce() {
  const bool ok = checkAPIHealth();
  bool prev = false;
  {
    std::lock_guard lock(state.mu);
    prev = state.apiReachable;
    state.apiReachable = ok;
  }
  if (ok && !prev) {
    logOK("Overlay API reconnected");
    republishIfFailed(); // the overlay still shows what it had before it went away
  } else if (!ok && prev) {
    logWarn("Overlay API lost");
  }
}

void printHeartbeat() {
  bool connected = false;
  bool reachable = false;
  std::string artist;
  std::string title;
  {
    std::lock_guard lock(state.mu);
    connected = state.traktorConnected;
    reachable = state.apiReachable;
    artist = state.lastArtist;
    title = state.lastTitle;
  }
  const auto tf = [](bool v) { return v ? "true" : "false"; };
  logInfo(std::string("Heartbeat \u2014 Traktor:") + tf(connected) + "  API:" + tf(reachable) +
          "  Last: " + text::quote(artist) + " \u2014 " + text::quote(title));
}

namespace {

// Sleeps for `d`; false when a stop was requested meanwhile.
bool sleepFor(std::stop_token stop, std::chrono::milliseconds d) {
  if (!stop.stop_possible()) {
    std::this_thread::sleep_for(d);
    return true;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  std::stop_callback wake(stop, [&] {
    std::lock_guard lock(mu);
    stopped = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait_for(lock, d, [&] { return stopped; });
  return !stopped;
}

} // namespace

void runHealthChecker(std::stop_token stop, HealthTiming timing) {
  if (!sleepFor(stop, timing.firstProbe)) {
    return;
  }
  do {
    healthCheckOnce();
  } while (sleepFor(stop, timing.probePause));
}

void runStatusPrinter(std::stop_token stop, HealthTiming timing) {
  while (sleepFor(stop, timing.heartbeat)) {
    printHeartbeat();
  }
}

void startHealthChecker(HealthTiming timing) {
  std::thread([timing] { runHealthChecker({}, timing); }).detach();
}

void startStatusPrinter(HealthTiming timing) {
  std::thread([timing] { runStatusPrinter({}, timing); }).detach();
}

} // namespace cuewire
