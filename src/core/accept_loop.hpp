// Hands every accepted connection to handleConn on a thread of its own.
#pragma once

#include "platform/net.hpp"

namespace cuewire {

// Connections served at once. One DJ needs a handful; the cap keeps a flood of connections
// from exhausting threads and memory (each holds a 64 KiB reader). Over it, a new
// connection is closed at once.
inline constexpr int kMaxConnections = 512;

// Runs until the process ends.
[[noreturn]] void runAcceptLoop(net::Listener& listener);

} // namespace cuewire
