// The overlay API's health: the startup probe, the monitor that re-probes it and logs
// changes, and the heartbeat line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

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

// Ends the loops below: a thread in its pause wakes at once. One mutex and one condition
// variable, so the thread that stops them returns as soon as the flag is set (libstdc++ 12's
// stop_callback waits on a semaphore that can miss its wake-up under mingw-w64).
class HealthStop {
public:
  void request();
  // Waits `d`; false when a stop was requested, before or meanwhile.
  bool pause(std::chrono::milliseconds d);

private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// The threads' loops; they return only when `stop` is requested (tests do).
void runHealthChecker(HealthStop& stop, HealthTiming timing);
void runStatusPrinter(HealthStop& stop, HealthTiming timing);

// One pass of each, for the threads above and for tests.
void healthCheckOnce();
void printHeartbeat();

} // namespace cuewire
