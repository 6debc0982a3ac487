/*
 * Probes the overlay API and keeps the last result in state.apiReachable, so that the periodic
 * check can log changes only and republish on a return. Both loops sleep in HealthStop::pause and
 * end when it gives false. The start functions run them on detached threads that share one stop
 * object, on which no stop is requested.
 */
#include "publish/health.hpp"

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
    logInfo("Check that " + cfg->APIURL + " is online.");
  }
}

void healthCheckOnce() {
  const bool ok = checkAPIHealth();
  bool prev = false;
  {
    // The probe can block up to its time limits, so it ran before the lock; only the exchange of
    // old and new result needs state.mu.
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

void HealthStop::request() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool HealthStop::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // wait_for returns the predicate's value: false after a full pause, true once stopped, hence the
  // negation. A spurious wake-up only checks the flag again.
  return !cv_.wait_for(lock, d, [&] { return stopped_; });
}

void runHealthChecker(HealthStop& stop, HealthTiming timing) {
  if (!stop.pause(timing.firstProbe)) {
    return;
  }
  do {
    healthCheckOnce();
  } while (stop.pause(timing.probePause));
}

void runStatusPrinter(HealthStop& stop, HealthTiming timing) {
  while (stop.pause(timing.heartbeat)) {
    printHeartbeat();
  }
}

namespace {

HealthStop& neverStopped() {
  // On the heap and not freed: a plain static would be destroyed at exit while the detached
  // threads may still wait on it.
  static HealthStop* s = new HealthStop; // its threads run until the process ends
  return *s;
}

} // namespace

void startHealthChecker(HealthTiming timing) {
  std::thread([timing] { runHealthChecker(neverStopped(), timing); }).detach();
}

void startStatusPrinter(HealthTiming timing) {
  std::thread([timing] { runStatusPrinter(neverStopped(), timing); }).detach();
}

} // namespace cuewire
