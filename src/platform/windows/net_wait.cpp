#include <winsock2.h>
#include <mstcpip.h>

#include <algorithm>

#include "platform/net.hpp"

namespace cuewire::net {

std::expected<void, io::Error> waitReady(asio::ip::tcp::socket::native_handle_type handle, Wait what,
                                         std::optional<Clock::time_point> deadline) {
  // select rather than WSAPoll: WSAPoll misses failed connects on some Windows versions.
  // The exception set reports a failed connect; it is watched only for writes (connects),
  // since it also reports urgent data, which would wake a read wait again and again.
  const bool watchFailure = what == Wait::write;
  for (;;) {
    fd_set ready;
    fd_set failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(handle, &ready);
    if (watchFailure) {
      FD_SET(handle, &failed);
    }
    timeval tv{};
    timeval* timeout = nullptr;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::microseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        return std::unexpected(timeoutError());
      }
      const long long capped = std::min<long long>(left, 1'000'000'000LL);
      tv.tv_sec = static_cast<long>(capped / 1'000'000);
      tv.tv_usec = static_cast<long>(capped % 1'000'000);
      timeout = &tv;
    }
    const int n = ::select(0, what == Wait::read ? &ready : nullptr, what == Wait::write ? &ready : nullptr,
                           watchFailure ? &failed : nullptr, timeout);
    if (n > 0) {
      return {};
    }
    if (n == SOCKET_ERROR) {
      return std::unexpected(io::Error{io::ErrorKind::failed, "select failed"});
    }
  }
}

std::expected<std::vector<std::size_t>, io::Error>
waitConnected(std::span<const asio::ip::tcp::socket::native_handle_type> handles, Clock::time_point until) {
  // A connect that succeeded shows in the write set, one that failed in the exception set.
  fd_set done;
  fd_set failed;
  FD_ZERO(&done);
  FD_ZERO(&failed);
  for (const auto& h : handles) {
    FD_SET(h, &done);
    FD_SET(h, &failed);
  }
  const auto left = std::chrono::ceil<std::chrono::microseconds>(until - Clock::now()).count();
  const long long capped = std::clamp<long long>(left, 0, 1'000'000'000LL);
  timeval tv{static_cast<long>(capped / 1'000'000), static_cast<long>(capped % 1'000'000)};
  if (::select(0, nullptr, &done, &failed, &tv) == SOCKET_ERROR) {
    return std::unexpected(io::Error{io::ErrorKind::failed, "select failed"});
  }
  std::vector<std::size_t> ready;
  for (std::size_t i = 0; i < handles.size(); ++i) {
    if (FD_ISSET(handles[i], &done) || FD_ISSET(handles[i], &failed)) {
      ready.push_back(i);
    }
  }
  return ready;
}

void setKeepAlive(asio::ip::tcp::socket::native_handle_type handle) {
  // Windows sends 10 probes: 30 s of silence, then one every 3 s.
  tcp_keepalive settings{1, 30'000, 3'000};
  DWORD returned = 0;
  WSAIoctl(handle, SIO_KEEPALIVE_VALS, &settings, sizeof settings, nullptr, 0, &returned, nullptr, nullptr);
}

asio::error_code socketError(asio::ip::tcp::socket::native_handle_type handle) {
  int err = 0;
  int len = sizeof err;
  if (::getsockopt(handle, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) {
    err = WSAGetLastError();
  }
  return {err, asio::system_category()};
}

} // namespace cuewire::net
