/*
 * Waits on sockets with poll and handles the socket options that need system calls. Both waits
 * work out the remaining time again on each pass, so an interrupting signal does not stretch the
 * deadline. waitConnected only says which connects have finished; socketError then tells success
 * from failure.
 */
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "platform/net.hpp"

namespace cuewire::net {

std::expected<void, io::Error> waitReady(asio::ip::tcp::socket::native_handle_type handle, Wait what,
                                         std::optional<Clock::time_point> deadline) {
  pollfd pfd{handle, static_cast<short>(what == Wait::read ? POLLIN : POLLOUT), 0};
  for (;;) {
    int timeoutMs = -1;
    if (deadline) {
      // Rounded up: 0.4 ms left becomes 1, not 0, so the wait neither ends early nor spins.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        return std::unexpected(timeoutError());
      }
      // The cap keeps the cast within int; a later deadline just takes another pass of the loop.
      timeoutMs = static_cast<int>(std::min<long long>(left, 1'000'000));
    }
    const int n = ::poll(&pfd, 1, timeoutMs);
    if (n > 0) {
      return {}; // readable, writable, or an error the next read or write will report
    }
    if (n < 0 && errno != EINTR) {
      return std::unexpected(io::Error{io::ErrorKind::failed, std::strerror(errno)});
    }
  }
}

std::expected<std::vector<std::size_t>, io::Error>
waitConnected(std::span<const asio::ip::tcp::socket::native_handle_type> handles, Clock::time_point until) {
  std::vector<pollfd> fds;
  for (const auto h : handles) {
    fds.push_back({h, POLLOUT, 0});
  }
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    // A moment already past gives 0: poll looks once without waiting, so connects that have
    // finished are still reported.
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(left, 0, 1'000'000)));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return std::unexpected(io::Error{io::ErrorKind::failed, std::strerror(errno)});
    }
    std::vector<std::size_t> ready;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents != 0) {
        ready.push_back(i); // connected, or failed: SO_ERROR tells which
      }
    }
    return ready;
  }
}

void setKeepAlive(asio::ip::tcp::socket::native_handle_type handle) {
  const int on = 1;
  // Together these give about a minute: 30 s of silence, then 3 probes 10 s apart, 30 + 3 * 10 =
  // 60.
  const int idle = 30;     // seconds of silence before the first probe
  const int interval = 10; // between probes
  const int count = 3;     // unanswered probes before the connection counts as broken
  ::setsockopt(handle, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(handle, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(handle, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(handle, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

asio::error_code socketError(asio::ip::tcp::socket::native_handle_type handle) {
  int err = 0;
  socklen_t len = sizeof err;
  // Reading SO_ERROR also clears it, so the result must be kept; 0 means the socket connected.
  if (::getsockopt(handle, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
    err = errno;
  }
  return {err, asio::system_category()};
}

} // namespace cuewire::net
