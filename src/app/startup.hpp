// The program's start: switches, configuration, banner, listener, accept loop, shell.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "core/config.hpp"

namespace cuewire {

void printBanner();
void printTraktorSetup();
// The chat's lines of the start, when the settings turn any of it on.
void printChatSetup(const Config& settings);

// Runs the program. Returns only when the listener cannot be opened, with the exit status.
// `systemConfig`, when given, is the config file used without --config (the Debian package's
// /etc/cuewire/config.json) instead of one beside the executable; it must exist.
int runMain(std::span<const std::string_view> args, std::optional<std::string_view> systemConfig = std::nullopt);

} // namespace cuewire
