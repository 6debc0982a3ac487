// The desktop shell's entry: the main thread ends here.
#pragma once

namespace cuewire {

// Never returns. Without a desktop shell the thread blocks for good while the server runs
// on; an interrupt ends the process with exit status 0.
[[noreturn]] void runApp();

// True when another Cuewire runs in this user's session, with a desktop shell: its window has
// been brought forward and this process should end with status 0. Never true headless.
bool handOverToRunningInstance();

} // namespace cuewire
