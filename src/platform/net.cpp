/*
 * Opens, accepts and drives TCP sockets whose waits can end at a deadline. An outgoing connection
 * splits its address, looks the host up, alternates the address families and races staggered
 * attempts, with one deadline over lookup and connecting. The winning socket, like an accepted
 * one, moves into a TcpConn, which owns and closes it. Its transfers are synchronous: they try the
 * socket and wait for readiness when it would block.
 */
#include "platform/net.hpp"

#include <asio/connect.hpp>
#include <asio/detail/socket_ops.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace cuewire::net {
namespace {

// Keeps a closed stream apart from a failure, so the buffered readers above can tell a clean end
// from a broken connection.
io::Error fromErrorCode(const asio::error_code& ec) {
  if (ec == asio::error::eof) {
    return io::eofError();
  }
  return {io::ErrorKind::failed, ec.message()};
}

bool wouldBlock(const asio::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Shared by the waiting caller and the lookup thread. Each holds a shared_ptr to it, so it
// outlives whichever leaves first; mu guards the fields below it.
struct Resolution {
  std::mutex mu;
  std::condition_variable done;
  bool finished = false;
  asio::error_code ec;
  asio::ip::tcp::resolver::results_type results;
};

// getaddrinfo has no time limit of its own: it runs on a helper thread that the caller stops
// waiting for at its deadline. A late answer is dropped with the helper.
std::expected<asio::ip::tcp::resolver::results_type, std::string>
resolve(const std::string& host, const std::string& port, Clock::time_point deadline) {
  asio::error_code ec;
  // Only a probe: an error here means the host is a name, not an address, and isn't reported.
  asio::ip::make_address(host, ec);
  if (!ec) {
    // An address literal needs no lookup, and no helper thread to wait for one.
    asio::ip::tcp::resolver resolver(ioContext());
    auto results = resolver.resolve(host, port,
                                    asio::ip::tcp::resolver::numeric_host | asio::ip::tcp::resolver::numeric_service, ec);
    if (!ec) {
      return results;
    }
  }
  auto job = std::make_shared<Resolution>();
  try {
    // Copies of job, host and port are captured because the detached thread may still run after
    // resolve has returned and the caller's strings are gone.
    std::thread([job, host, port] {
      asio::ip::tcp::resolver resolver(ioContext());
      asio::error_code lookupError;
      // An empty host resolves to this machine, as with a plain connect to ":port".
      auto results = resolver.resolve(host.empty() ? "localhost" : host, port,
                                      asio::ip::tcp::resolver::numeric_service, lookupError);
      std::lock_guard lock(job->mu);
      job->ec = lookupError;
      job->results = std::move(results);
      job->finished = true;
      job->done.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("lookup ") + host + ": " + e.what());
  }
  std::unique_lock lock(job->mu);
  // The predicate covers both a spurious wake-up and an answer that came before the wait began.
  if (!job->done.wait_until(lock, deadline, [&] { return job->finished; })) {
    return std::unexpected("lookup " + host + ": i/o timeout");
  }
  if (job->ec) {
    return std::unexpected("lookup " + host + ": " + job->ec.message());
  }
  return job->results;
}

// Splits "host:port" or "[v6]:port".
std::expected<std::pair<std::string, std::string>, std::string> splitHostPort(const std::string& hostPort) {
  std::string host;
  std::string port;
  if (!hostPort.empty() && hostPort.front() == '[') {
    const auto close = hostPort.find(']');
    if (close == std::string::npos) {
      return std::unexpected("address " + hostPort + ": missing ']' in address");
    }
    // "[::1]:8000" gives host "::1" and port "8000"; the brackets are dropped because the resolver
    // takes the bare address.
    host = hostPort.substr(1, close - 1);
    const std::string rest = hostPort.substr(close + 1);
    if (rest.empty() || rest.front() != ':') {
      return std::unexpected("address " + hostPort + ": missing port in address");
    }
    port = rest.substr(1);
  } else {
    // The last colon splits, so "::1:80" leaves "::1" as host and is refused below: without
    // brackets it's unclear where the port starts. ":8000" passes with an empty host.
    const auto colon = hostPort.rfind(':');
    if (colon == std::string::npos) {
      return std::unexpected("address " + hostPort + ": missing port in address");
    }
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
    if (host.find(':') != std::string::npos) {
      return std::unexpected("address " + hostPort + ": too many colons in address");
    }
  }
  // The order matters: std::stoi runs only on one to five digits, so it can neither throw nor
  // overflow. "65535" passes, "65536" and "+80" don't.
  const bool digits = !port.empty() && port.size() <= 5 &&
                      port.find_first_not_of("0123456789") == std::string::npos && std::stoi(port) <= 65535;
  if (!digits) {
    return std::unexpected("address " + hostPort + ": invalid port");
  }
  return std::pair{host, port};
}

} // namespace

// Built on first use, thread-safe by the language's rule for local statics, and shared by the
// sockets and resolvers made here.
asio::io_context& ioContext() {
  static asio::io_context context;
  return context;
}

io::Error timeoutError() { return {io::ErrorKind::timeout, "i/o timeout"}; }

TcpConn::TcpConn(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  asio::error_code ec;
  socket_.non_blocking(true, ec);
}

TcpConn::~TcpConn() { close(); }

// May be called again, also by the destructor after an explicit close; a socket that was moved
// from or closed is left alone.
void TcpConn::close() {
  if (socket_.is_open()) {
    asio::error_code ec;
    socket_.close(ec);
  }
}

void TcpConn::setNoDelay() {
  asio::error_code ec;
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
}

// Ends only the sending side: the peer sees the end of the stream, while bytes it still sends can
// be read.
void TcpConn::shutdownWrite() {
  asio::error_code ec;
  socket_.shutdown(asio::socket_base::shutdown_send, ec);
}

void TcpConn::enableKeepAlive() {
  if (socket_.is_open()) {
    setKeepAlive(socket_.native_handle());
  }
}

// Without a read deadline the socket is switched to blocking mode, so one call both waits and
// reads. With a deadline it's non-blocking and waitReady does the waiting. The mode changes only
// when the need does, which saves a system call per read.
std::expected<std::size_t, io::Error> TcpConn::read(std::span<char> buf) {
  if (buf.empty()) {
    return 0;
  }
  if (const bool block = !readDeadline_; block != blocking_) {
    asio::error_code ec;
    socket_.non_blocking(!block, ec);
    // blocking_ follows only a switch that worked, so a failed one is tried again at the next
    // read. The loop below copes with either mode.
    if (!ec) {
      blocking_ = block;
    }
  }
  // The last read left room in its buffer, so the socket was probably emptied. Waiting first
  // spares a read that would most likely find nothing.
  if (drained_ && !blocking_) {
    drained_ = false;
    // Whatever the wait ends with, the read below decides: a deadline that has passed still
    // hands out bytes that arrived, as it does without the wait.
    (void)waitReady(socket_.native_handle(), Wait::read, readDeadline_);
  }
  for (;;) {
    asio::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(buf.data(), buf.size()), ec);
    if (!ec && n > 0) {
      // A full buffer suggests that more is waiting, so the next read tries at once: 4096 of 4096
      // bytes leaves this false, 100 of 4096 sets it.
      drained_ = n < buf.size();
      return n;
    }
    if (!ec) {
      return std::unexpected(io::eofError());
    }
    if (ec == asio::error::interrupted) {
      continue;
    }
    if (!wouldBlock(ec)) {
      return std::unexpected(fromErrorCode(ec));
    }
    if (auto ready = waitReady(socket_.native_handle(), Wait::read, readDeadline_); !ready) {
      return std::unexpected(std::move(ready.error()));
    }
  }
}

// Loops until all bytes are handed over, in whichever mode the last read or writeSome left the
// socket. Its wait has no deadline, so a peer that stops reading can hold the caller here;
// writeSome is the bounded form.
std::expected<void, io::Error> TcpConn::writeAll(std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    asio::error_code ec;
    // A failed write_some returns 0, so adding before the check keeps done exact.
    done += socket_.write_some(asio::buffer(data.data() + done, data.size() - done), ec);
    if (!ec || ec == asio::error::interrupted) {
      continue;
    }
    if (!wouldBlock(ec)) {
      return std::unexpected(fromErrorCode(ec));
    }
    if (auto ready = waitReady(socket_.native_handle(), Wait::write, std::nullopt); !ready) {
      return std::unexpected(std::move(ready.error()));
    }
  }
  return {};
}

// Sends what the socket takes in one go, perhaps less than data; the caller goes on from the
// returned count.
std::expected<std::size_t, io::Error> TcpConn::writeSome(std::string_view data, Clock::time_point deadline) {
  if (data.empty()) {
    return 0;
  }
  // In blocking mode the write itself could wait past the deadline, so the socket goes
  // non-blocking first. The next read without a deadline switches it back.
  if (blocking_) {
    asio::error_code ec;
    socket_.non_blocking(true, ec);
    if (!ec) {
      blocking_ = false;
    }
  }
  for (;;) {
    asio::error_code ec;
    const std::size_t n = socket_.write_some(asio::buffer(data.data(), data.size()), ec);
    if (!ec && n > 0) {
      return n;
    }
    if (ec && ec != asio::error::interrupted && !wouldBlock(ec)) {
      return std::unexpected(fromErrorCode(ec));
    }
    // An interrupted call is retried at once; only a full send buffer is worth waiting for.
    if (ec != asio::error::interrupted) {
      if (auto ready = waitReady(socket_.native_handle(), Wait::write, deadline); !ready) {
        return std::unexpected(std::move(ready.error()));
      }
    }
  }
}

std::optional<asio::ip::tcp::endpoint> TcpConn::remoteEndpoint() const {
  asio::error_code ec;
  auto e = socket_.remote_endpoint(ec);
  return ec ? std::nullopt : std::optional(e);
}

std::optional<asio::ip::tcp::endpoint> TcpConn::localEndpoint() const {
  asio::error_code ec;
  auto e = socket_.local_endpoint(ec);
  return ec ? std::nullopt : std::optional(e);
}

// Alternates the families, starting with that of the first endpoint and keeping the order within
// each: v6a, v6b, v6c, v4a becomes v6a, v4a, v6b, v6c. If one family doesn't work here,
// connectFirst then reaches the other on its second attempt.
std::vector<asio::ip::tcp::endpoint> interleaveFamilies(std::vector<asio::ip::tcp::endpoint> endpoints) {
  if (endpoints.empty()) {
    return endpoints;
  }
  const bool firstIsV6 = endpoints.front().address().is_v6();
  std::vector<asio::ip::tcp::endpoint> same;
  std::vector<asio::ip::tcp::endpoint> other;
  for (const auto& e : endpoints) {
    (e.address().is_v6() == firstIsV6 ? same : other).push_back(e);
  }
  std::vector<asio::ip::tcp::endpoint> out;
  out.reserve(endpoints.size());
  for (std::size_t i = 0; i < std::max(same.size(), other.size()); ++i) {
    if (i < same.size()) {
      out.push_back(same[i]);
    }
    if (i < other.size()) {
      out.push_back(other[i]);
    }
  }
  return out;
}

// Races the endpoints: a new attempt starts every kConnectAttemptDelay while earlier ones go on,
// and the first to connect wins. If all fail, the last error is returned; an empty list gives "no
// address".
std::expected<TcpConn, std::string> connectFirst(std::span<const asio::ip::tcp::endpoint> endpoints,
                                                 Clock::time_point deadline) {
  std::vector<asio::ip::tcp::socket> attempts;
  std::string lastError = "no address";
  std::size_t next = 0;
  auto nextStart = Clock::now();
  for (;;) {
    // Start the next attempt when its turn has come, or at once when none is under way.
    while (next < endpoints.size() && (attempts.empty() || Clock::now() >= nextStart)) {
      const asio::ip::tcp::endpoint& endpoint = endpoints[next++];
      asio::ip::tcp::socket socket(ioContext());
      asio::error_code ec;
      if (socket.open(endpoint.protocol(), ec); ec) {
        lastError = ec.message();
        continue;
      }
      socket.non_blocking(true, ec);
      // Asio's own connect waits for the handshake whatever the socket's mode; the plain
      // call returns at once with "in progress", and the wait below keeps the deadline.
      asio::detail::socket_ops::connect(socket.native_handle(), endpoint.data(), endpoint.size(), ec);
      if (!ec) {
        return TcpConn(std::move(socket));
      }
      // These two codes mean that the handshake is under way; anything else is a final refusal,
      // and the next endpoint is tried without delay if no attempt is pending.
      if (ec != asio::error::in_progress && ec != asio::error::would_block) {
        lastError = "connect: " + ec.message();
        continue;
      }
      attempts.push_back(std::move(socket));
      nextStart = Clock::now() + kConnectAttemptDelay;
    }
    // The loop above leaves no attempt pending only when the endpoints have run out too.
    if (attempts.empty()) {
      return std::unexpected(lastError);
    }
    if (Clock::now() >= deadline) {
      return std::unexpected(timeoutError().message);
    }
    std::vector<asio::ip::tcp::socket::native_handle_type> handles;
    for (auto& a : attempts) {
      handles.push_back(a.native_handle());
    }
    // Wakes when the next attempt is due, or at the deadline if that is sooner or no endpoint is
    // left.
    const auto until = next < endpoints.size() ? std::min(nextStart, deadline) : deadline;
    auto finished = waitConnected(handles, until);
    if (!finished) {
      return std::unexpected(finished.error().message);
    }
    // Failed attempts are dropped from the back, so the indices stay valid.
    for (auto it = finished->rbegin(); it != finished->rend(); ++it) {
      asio::ip::tcp::socket& socket = attempts[*it];
      // Being finished doesn't mean connected: a refused handshake ends the wait as well, and the
      // socket's pending error tells which it was.
      const asio::error_code ec = socketError(socket.native_handle());
      if (!ec) {
        return TcpConn(std::move(socket)); // the others close as `attempts` goes
      }
      lastError = "connect: " + ec.message();
      attempts.erase(attempts.begin() + static_cast<std::ptrdiff_t>(*it));
    }
  }
}

// Each failure carries the same prefix, as in "dial tcp host:80: lookup host: i/o timeout". The
// lookup uses up part of the deadline, and connecting gets what remains.
std::expected<TcpConn, std::string> connectTcp(const std::string& hostPort, Clock::time_point deadline) {
  const std::string where = "dial tcp " + hostPort + ": ";
  auto parts = splitHostPort(hostPort);
  if (!parts) {
    return std::unexpected(where + parts.error());
  }
  auto resolved = resolve(parts->first, parts->second, deadline);
  if (!resolved) {
    return std::unexpected(where + resolved.error());
  }
  std::vector<asio::ip::tcp::endpoint> endpoints;
  for (const auto& entry : *resolved) {
    endpoints.push_back(entry.endpoint());
  }
  endpoints = interleaveFamilies(std::move(endpoints));
  auto conn = connectFirst(endpoints, deadline);
  if (!conn) {
    return std::unexpected(where + conn.error());
  }
  return conn;
}

std::expected<Listener, std::string> Listener::open(const std::string& address, std::int64_t port,
                                                    asio::io_context& context) {
  const std::string where = "listen tcp " + address + ":" + std::to_string(port) + ": ";
  // Checked while still 64 bits wide: the cast below would turn 65616 into port 80. Port 0 is
  // allowed and lets the system choose one, which port() then reports.
  if (port < 0 || port > 65535) {
    return std::unexpected(where + "invalid port");
  }
  asio::error_code ec;
  const auto ip = asio::ip::make_address(address, ec);
  if (ec) {
    return std::unexpected(where + ec.message());
  }
  const asio::ip::tcp::endpoint endpoint(ip, static_cast<std::uint16_t>(port));
  asio::ip::tcp::acceptor acceptor(context);
  if (acceptor.open(endpoint.protocol(), ec); ec) {
    return std::unexpected(where + "socket: " + ec.message());
  }
#ifndef _WIN32
  // Lets a restart take the port while old connections linger in TIME_WAIT. On Windows the
  // same option would let two listeners share the port, so it stays off there.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
  if (acceptor.bind(endpoint, ec); ec) {
    return std::unexpected(where + "bind: " + ec.message());
  }
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return std::unexpected(where + ec.message());
  }
  return Listener(std::move(acceptor));
}

std::expected<TcpConn, std::string> Listener::accept() {
  asio::error_code ec;
  asio::ip::tcp::socket socket = acceptor_.accept(ec);
  if (ec) {
    return std::unexpected(ec.message());
  }
  return TcpConn(std::move(socket));
}

// Asks the socket, not the caller's request, so a port chosen by the system is the one returned; 0
// when the query fails.
std::uint16_t Listener::port() const {
  asio::error_code ec;
  return acceptor_.local_endpoint(ec).port();
}

bool isLanAddress(const asio::ip::address_v4& address) {
  const auto bytes = address.to_bytes();
  return !address.is_unspecified() && !address.is_loopback() && !(bytes[0] == 169 && bytes[1] == 254);
}

std::vector<std::string> lanAddressTexts(std::span<const asio::ip::address_v4> addresses, std::size_t most) {
  std::vector<std::string> out;
  for (const auto& address : addresses) {
    // Tested before adding, so a limit of 0 gives an empty list. Skipped and repeated addresses
    // don't count toward it.
    if (out.size() == most) {
      break;
    }
    std::string text = address.to_string();
    if (isLanAddress(address) && std::find(out.begin(), out.end(), text) == out.end()) {
      out.push_back(std::move(text));
    }
  }
  return out;
}

} // namespace cuewire::net
