// The desktop program: the main thread becomes the GUI thread for the rest of the process.
#include <windows.h>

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

} // namespace

bool handOverToRunningInstance() {
  useTheSystem();
  return shell::handOverToRunningInstance();
}

void runApp() {
  useTheSystem();
  shell::initGUI();
  if (w32::handles.hwndMain == 0) {
    logWarn("GUI init failed \u2014 running headless");
    platform::blockUntilInterrupted();
  }
  shell::runMessageLoop();
  platform::restoreConsole();
  ExitProcess(0); // the window is gone: every other thread ends where it stands
}

} // namespace cuewire
