#include "core/accept_loop.hpp"

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "core/log.hpp"
#include "server/router.hpp"

namespace cuewire {
namespace {

std::atomic<int> activeConnections{0};

// A failed accept is retried after a short pause: failures such as running out of file
// descriptors repeat at once and would otherwise spin a core.
constexpr std::chrono::milliseconds kAcceptRetryPause{20};

void serve(net::TcpConn conn) {
  try {
    handleConn(std::move(conn));
  } catch (...) {
    // A fault ends this connection, never the program.
  }
  activeConnections.fetch_sub(1);
}

} // namespace

void runAcceptLoop(net::Listener& listener) {
  for (;;) {
    auto conn = listener.accept();
    if (!conn) {
      logDebug("accept: " + conn.error());
      std::this_thread::sleep_for(kAcceptRetryPause);
      continue;
    }
    conn->enableKeepAlive();
    if (activeConnections.fetch_add(1) >= kMaxConnections) {
      activeConnections.fetch_sub(1);
      continue; // closed at once by conn's destructor
    }
    try {
      std::thread(serve, std::move(*conn)).detach();
    } catch (const std::system_error&) {
      activeConnections.fetch_sub(1); // no thread for it: closed, and the loop goes on
    }
  }
}

} // namespace cuewire
