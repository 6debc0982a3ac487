// The desktop program: the main thread becomes the GUI thread for the rest of the process.
#include <windows.h>

#include <chrono>
#include <thread>

#include "core/log.hpp"
#include "platform/system.hpp"
#include "shell/app.hpp"
#include "shell/gui_windows.hpp"
#include "shell/registry_windows.hpp"
#include "shell/w32_system_windows.hpp"

namespace cuewire {

namespace {

void useTheSystem() {
  static w32::SystemWin32 system;
  static shell::SystemRegistry registry;
  w32::setCalls(&system);
  shell::setRegistry(&registry);
}

// "Beenden" ends the process within this, whatever the way out meets: the tray's Explorer that
// does not take the icon's removal, a window message that waits.
constexpr auto kQuitDeadline = std::chrono::milliseconds(400);

void endWithinTheDeadline() {
  try {
    std::thread([] {
      std::this_thread::sleep_for(kQuitDeadline);
      platform::restoreConsole();
      platform::endProcess(0);
    }).detach();
  } catch (const std::system_error&) {
    // No thread for it: the way out goes on without its deadline.
  }
}

} // namespace

bool handOverToRunningInstance() {
  useTheSystem();
  return shell::handOverToRunningInstance();
}

void runApp() {
  useTheSystem();
  shell::setQuitStarted(endWithinTheDeadline);
  shell::initGUI();
  if (w32::handles.hwndMain == 0) {
    logWarn("GUI init failed \u2014 running headless");
    platform::blockUntilInterrupted();
  }
  shell::runMessageLoop();
  platform::restoreConsole();
  platform::endProcess(0); // the window is gone: every other thread ends where it stands
}

} // namespace cuewire
