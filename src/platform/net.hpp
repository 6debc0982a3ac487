// TCP sockets with real deadlines, written in blocking style. Asio owns the sockets and gives
// portable addresses and error texts; a read waits for data with poll (select on Windows)
// until its deadline, so no read waits longer than the limit its caller set.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/byte_reader.hpp"

namespace cuewire::net {

using Clock = std::chrono::steady_clock;

// The one io_context behind every socket. It is never run: all waiting is done by the
// calling thread itself.
asio::io_context& ioContext();

class TcpConn final : public io::Reader {
public:
  explicit TcpConn(asio::ip::tcp::socket socket);
  TcpConn(TcpConn&&) noexcept = default;
  TcpConn& operator=(TcpConn&&) noexcept = default;
  ~TcpConn() override;

  // Waits for data until the read deadline, if one is set.
  std::expected<std::size_t, io::Error> read(std::span<char> buf) override;
  // Writes every byte; waits as long as the peer takes to accept them.
  std::expected<void, io::Error> writeAll(std::string_view data);
  // Writes what the peer takes by `deadline` (at least one byte, or a timeout error once it
  // passed without any): a writer that must not hang on a stalled peer.
  std::expected<std::size_t, io::Error> writeSome(std::string_view data, Clock::time_point deadline);
  // For a layer over the socket (TLS), which waits with waitReady itself.
  asio::ip::tcp::socket::native_handle_type nativeHandle() { return socket_.native_handle(); }
  // The peer's address and this end's, when the socket is connected.
  std::optional<asio::ip::tcp::endpoint> remoteEndpoint() const;
  std::optional<asio::ip::tcp::endpoint> localEndpoint() const;

  void setReadDeadline(Clock::time_point when) { readDeadline_ = when; }
  void clearReadDeadline() { readDeadline_.reset(); }

  void close();
  // Sends small writes at once instead of waiting to fill a segment.
  void setNoDelay();
  // Tells the peer that nothing more will be written; reading goes on.
  void shutdownWrite();
  // TCP keepalive, so a peer that vanished without a FIN (a laptop asleep, Wi-Fi gone) is
  // found broken about a minute after its last traffic. A quiet live peer is never cut.
  void enableKeepAlive();

private:
  asio::ip::tcp::socket socket_;
  std::optional<Clock::time_point> readDeadline_;
  // Without a read deadline the socket blocks in the kernel's read: one system call a
  // wake-up instead of a wait and a read. With one it does not block, and waits in poll.
  bool blocking_ = false;
  // The last read without blocking took less than it asked for: the socket was empty then,
  // so the next one waits for data first instead of asking an empty socket.
  bool drained_ = false;
};

class Listener {
public:
  // Listens on `address` at `port`. `port` is taken as configured and checked here, so an
  // unusable one is reported like any other failure to listen.
  // Its socket belongs to `context` (the one behind every blocking socket by default).
  static std::expected<Listener, std::string> open(const std::string& address, std::int64_t port,
                                                   asio::io_context& context = ioContext());

  // Blocks until a connection arrives.
  std::expected<TcpConn, std::string> accept();
  std::uint16_t port() const;
  // For an event loop that accepts on its own.
  asio::ip::tcp::acceptor& acceptor() { return acceptor_; }

private:
  explicit Listener(asio::ip::tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {}
  asio::ip::tcp::acceptor acceptor_;
};

// Opens a connection to "host:port" (IPv6 literals in brackets), name resolution included,
// giving up at `deadline`. The error text says what failed.
std::expected<TcpConn, std::string> connectTcp(const std::string& hostPort, Clock::time_point deadline);

// Happy Eyeballs (RFC 8305): connection attempts start one after another, each
// kConnectAttemptDelay after the one before (at once when all under way have failed), and the
// first to connect wins; the others are dropped. So an address that never answers (a
// filtered IPv6 route, a stale mDNS entry) costs a quarter of a second, not the whole limit.
inline constexpr std::chrono::milliseconds kConnectAttemptDelay{250};
std::expected<TcpConn, std::string> connectFirst(std::span<const asio::ip::tcp::endpoint> endpoints,
                                                 Clock::time_point deadline);
// The addresses with their families taking turns, the first address's family first
// (RFC 8305, section 4).
std::vector<asio::ip::tcp::endpoint> interleaveFamilies(std::vector<asio::ip::tcp::endpoint> endpoints);

enum class Wait { read, write };
// Waits until the socket is ready for `what`, or until `deadline`. Platform code.
std::expected<void, io::Error> waitReady(asio::ip::tcp::socket::native_handle_type handle, Wait what,
                                         std::optional<Clock::time_point> deadline);
// Waits until at least one of the connecting sockets has finished (connected or failed), or
// until `until`; returns the indices of those that have, none when the time passed. Platform code.
std::expected<std::vector<std::size_t>, io::Error>
waitConnected(std::span<const asio::ip::tcp::socket::native_handle_type> handles, Clock::time_point until);

io::Error timeoutError();

// Turns keepalive on with about a minute from the last traffic to a broken connection.
void setKeepAlive(asio::ip::tcp::socket::native_handle_type handle);

// The pending error of a socket whose non-blocking connect has finished. Platform code.
asio::error_code socketError(asio::ip::tcp::socket::native_handle_type handle);

// How this machine is reached from others on its networks: the IPv4 addresses of its
// interfaces that are up, in the system's order, without loopback and link-local ones
// (what a DJ types into Traktor on another machine). Platform code.
std::vector<std::string> lanAddresses();
// True for an address another machine can be told to use: not loopback (127/8), not
// link-local (169.254/16, a network without a DHCP server), not the unspecified 0.0.0.0.
bool isLanAddress(const asio::ip::address_v4& address);
// The addresses in order, each once, those isLanAddress refuses left out, at most `most`.
std::vector<std::string> lanAddressTexts(std::span<const asio::ip::address_v4> addresses, std::size_t most = 8);

} // namespace cuewire::net
