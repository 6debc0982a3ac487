// The program's start: switches, configuration, banner, listener, accept loop, shell.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/config.hpp"

namespace cuewire {

void printBanner();
// The Traktor set-up guide: what to type into Traktor, the overlay's and the settings page's
// addresses. `lan`, this machine's addresses for other machines, adds a line for Traktor and
// one overlay address each; none when the listener is on loopback only.
std::string traktorSetupText(const Config& settings, std::span<const std::string> lan);
// Prints the guide with this machine's LAN addresses (the listener is on all interfaces), and
// the chat's lines.
void printTraktorSetup();
// The chat's lines of the start, when the settings turn any of it on.
void printChatSetup(const Config& settings);

// Runs the program. Returns only when the listener cannot be opened, with the exit status.
// `systemConfig`, when given, is the config file used without --config (the Debian package's
// /etc/cuewire/config.json) instead of one beside the executable; it must exist.
int runMain(std::span<const std::string_view> args, std::optional<std::string_view> systemConfig = std::nullopt);

} // namespace cuewire
