/*
 * Keeps one process-wide cleanup function, atomic so that setting and calling it may happen on
 * different threads.
 */
#include <atomic>

#include "platform/system.hpp"

namespace cuewire::platform {
namespace {

std::atomic<void (*)()> interruptCleanup{nullptr};

} // namespace

void setInterruptCleanup(void (*cleanup)()) { interruptCleanup = cleanup; }

void cleanUpAfterInterrupt() {
  // Loaded once, so the pointer tested is the one called.
  if (auto cleanup = interruptCleanup.load()) {
    cleanup();
  }
  restoreConsole();
}

} // namespace cuewire::platform
