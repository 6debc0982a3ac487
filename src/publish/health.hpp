// The overlay API's health: the startup probe, the monitor that re-probes it and logs
// changes, and the heartbeat line.
#pragma once

#include <chrono>
#include <stop_token>

namespace cuewire {

struct HealthTiming {
  std::chrono::milliseconds firstProbe{5000};  // the monitor's first probe after its start
  std::chrono::milliseconds probePause{30000}; // from the end of one probe to the next
  std::chrono::milliseconds heartbeat{90000};
};

// On the main thread during startup: probes once and reports the result.
void probeOverlayAtStartup();

// Each starts its thread and returns at once; the threads run until the process ends.
void startHealthChecker(HealthTiming timing = {});
void startStatusPrinter(HealthTiming timing = {});

// The threads' loops; they return only when `stop` is requested (tests do).
void runHealthChecker(std::stop_token stop, HealthTiming timing);
void runStatusPrinter(std::stop_token stop, HealthTiming timing);

// One pass of each, for the threads above and for tests.
void healthCheckOnce();
void printHeartbeat();

} // namespace cuewire
