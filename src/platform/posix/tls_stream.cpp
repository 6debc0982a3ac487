/*
 * Runs TLS with OpenSSL directly over a socket that a TcpConn has already connected and still
 * owns. startTls prepares a context and a session, tells the session which host to expect, then
 * performs the handshake through OpenSslStream::drive; only a completed handshake yields a stream.
 * read and writeSome go through the same drive loop, which repeats an OpenSSL call, waiting for
 * the socket between tries, until the call succeeds or the call or the wait fails.
 */
#include "platform/tls_stream.hpp"

#include <asio/ip/address.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>

#include "platform/system.hpp"

namespace cuewire::platform {
namespace {

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// Reports the oldest queued error and drops the rest, so they are not taken for the cause of a
// later failure. With an empty queue the text is `what` alone.
std::string sslError(const char* what) {
  const unsigned long e = ERR_get_error();
  char text[256] = {};
  if (e != 0) {
    ERR_error_string_n(e, text, sizeof text);
  }
  ERR_clear_error();
  return std::string(what) + (e != 0 ? std::string(": ") + text : std::string());
}

class OpenSslStream final : public TlsStream {
public:
  OpenSslStream(std::unique_ptr<SSL_CTX, SslCtxFree> ctx, std::unique_ptr<SSL, SslFree> ssl,
                asio::ip::tcp::socket::native_handle_type socket)
      : ctx_(std::move(ctx)), ssl_(std::move(ssl)), socket_(socket) {}

  // Runs `step` until it succeeds, waiting for the socket as OpenSSL asks; the error otherwise.
  template <class Step>
  std::expected<int, io::Error> drive(Step step, net::Clock::time_point deadline) {
    for (;;) {
      // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier call
      // would make it misjudge this one.
      ERR_clear_error();
      const int r = step();
      // Fits both kinds of step: SSL_connect returns 1 once connected, and the _ex calls return 1
      // on success and give their byte count separately.
      if (r > 0) {
        return r;
      }
      const int e = SSL_get_error(ssl_.get(), r);
      // The direction comes from OpenSSL, not from the step: a read may have to wait until the
      // socket can be written, and a write until it can be read.
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (auto ready = net::waitReady(socket_, e == SSL_ERROR_WANT_READ ? net::Wait::read : net::Wait::write,
                                        deadline);
            !ready) {
          return std::unexpected(std::move(ready.error()));
        }
        continue;
      }
      // The peer ended the TLS session in order, so this is the end of the stream and not a
      // failure.
      if (e == SSL_ERROR_ZERO_RETURN) {
        return std::unexpected(io::eofError());
      }
      if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        return std::unexpected(io::Error{io::ErrorKind::failed, errno != 0 ? std::strerror(errno) : "the connection ended"});
      }
      return std::unexpected(io::Error{io::ErrorKind::failed, sslError("TLS")});
    }
  }

  std::expected<std::size_t, io::Error> read(std::span<char> buf, net::Clock::time_point deadline) override {
    std::size_t n = 0;
    auto r = drive([&] { return SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &n); }, deadline);
    if (!r) {
      return std::unexpected(std::move(r.error()));
    }
    return n;
  }

  std::expected<std::size_t, io::Error> writeSome(std::string_view data, net::Clock::time_point deadline) override {
    std::size_t n = 0;
    // A retry inside drive passes the same data and length, as OpenSSL requires of a write it
    // asked to have repeated.
    auto r = drive([&] { return SSL_write_ex(ssl_.get(), data.data(), data.size(), &n); }, deadline);
    if (!r) {
      return std::unexpected(std::move(r.error()));
    }
    return n;
  }

  SSL* ssl() { return ssl_.get(); }

private:
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  asio::ip::tcp::socket::native_handle_type socket_; // the connection's: it outlives this stream
};

} // namespace

std::expected<std::unique_ptr<TlsStream>, std::string> startTls(net::TcpConn& conn, const std::string& host,
                                                                 net::Clock::time_point deadline) {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    return std::unexpected(sslError("no TLS context"));
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  const auto testCA = environmentVariable("CUEWIRE_TEST_CA_FILE");
  // Both calls return 1 on success, so one test covers the two sources of authorities.
  if ((testCA ? SSL_CTX_load_verify_locations(ctx.get(), testCA->c_str(), nullptr)
              : SSL_CTX_set_default_verify_paths(ctx.get())) != 1) {
    return std::unexpected(sslError("no certificate authorities to check against"));
  }
  // With no callback, OpenSSL's own verdict stands and a refused certificate ends the handshake.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  // SSL_set_fd does not take the socket over: freeing the session leaves it open for conn to
  // close.
  if (!ssl || SSL_set_fd(ssl.get(), static_cast<int>(conn.nativeHandle())) != 1) {
    return std::unexpected(sslError("no TLS session"));
  }
  // Partial writes: a write that times out returns what went; the caller gives the rest again.
  SSL_set_mode(ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  asio::error_code ec;
  asio::ip::make_address(host, ec);
  if (ec) {
    // SNI, names only (never an address): SSL_set_tlsext_host_name spelled out, as a macro it casts.
    SSL_ctrl(ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str()));
    // SSL_VERIFY_PEER checks the chain only; this makes the certificate's name count as well, and
    // the other branch does the same for an address.
    SSL_set1_host(ssl.get(), host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str());
  }
  // ctx and ssl are empty after the move, so the session is reached through stream->ssl() from
  // here on.
  auto stream = std::make_unique<OpenSslStream>(std::move(ctx), std::move(ssl), conn.nativeHandle());
  if (auto done = stream->drive([&] { return SSL_connect(stream->ssl()); }, deadline); !done) {
    // Tells a refused certificate from other failures. A handshake that timed out before any
    // certificate was judged still has X509_V_OK and gets the general message below.
    const long verified = SSL_get_verify_result(stream->ssl());
    if (verified != X509_V_OK) {
      return std::unexpected(std::string("the server's certificate was refused (") +
                             X509_verify_cert_error_string(verified) + ")");
    }
    return std::unexpected("the TLS handshake failed: " + done.error().message);
  }
  return stream;
}

} // namespace cuewire::platform
