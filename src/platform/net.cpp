#include "platform/net.hpp"

#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

namespace cuewire::net {
namespace {

io::Error fromErrorCode(const asio::error_code& ec) {
  if (ec == asio::error::eof) {
    return io::eofError();
  }
  return {io::ErrorKind::failed, ec.message()};
}

bool wouldBlock(const asio::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

} // namespace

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

void TcpConn::close() {
  if (socket_.is_open()) {
    asio::error_code ec;
    socket_.close(ec);
  }
}

std::expected<std::size_t, io::Error> TcpConn::read(std::span<char> buf) {
  if (buf.empty()) {
    return 0;
  }
  for (;;) {
    asio::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(buf.data(), buf.size()), ec);
    if (!ec && n > 0) {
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

std::expected<void, io::Error> TcpConn::writeAll(std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    asio::error_code ec;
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

std::expected<Listener, std::string> Listener::open(const std::string& address, std::int64_t port) {
  const std::string where = "listen tcp " + address + ":" + std::to_string(port) + ": ";
  if (port < 0 || port > 65535) {
    return std::unexpected(where + "invalid port");
  }
  asio::error_code ec;
  const auto ip = asio::ip::make_address(address, ec);
  if (ec) {
    return std::unexpected(where + ec.message());
  }
  const asio::ip::tcp::endpoint endpoint(ip, static_cast<std::uint16_t>(port));
  asio::ip::tcp::acceptor acceptor(ioContext());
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

std::uint16_t Listener::port() const {
  asio::error_code ec;
  return acceptor_.local_endpoint(ec).port();
}

} // namespace cuewire::net
