// The program's start: switches, configuration, banner, listener, accept loop, shell.
#pragma once

#include <span>
#include <string_view>

namespace cuewire {

void printBanner();
void printTraktorSetup();

// Runs the program. Returns only when the listener cannot be opened, with the exit status.
int runMain(std::span<const std::string_view> args);

} // namespace cuewire
