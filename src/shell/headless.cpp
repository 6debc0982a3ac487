/*
 * Without a window, the program just blocks until it is interrupted.
 */
#include "platform/system.hpp"
#include "shell/app.hpp"

namespace cuewire {

void runApp() { platform::blockUntilInterrupted(); }

bool handOverToRunningInstance() { return false; }

} // namespace cuewire
