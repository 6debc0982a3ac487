/*
 * Carries CRLF-ended text lines over a certificate-checked TLS connection, with Asio's
 * asynchronous calls driven in blocking style by the calling thread. connectTlsLines builds the
 * object and runs open, which must succeed before send or readLine is used. Received bytes gather
 * in input_, from which takeLine cuts lines; handlers run only while a method runs io_, so a send
 * can also complete the pending read. From then on the first failure is kept in failed_, closes
 * the socket and ends further sends, while whole lines already received can still be read.
 */
#include "platform/line_connection.hpp"
#include "platform/system.hpp"

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>

namespace cuewire::platform {
namespace {

using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

// One thread owns the connection. A read stays pending between calls (a call that finds no
// line leaves it running, never cancels it halfway through a TLS record); a send runs beside
// it, which a TLS stream allows for one read and one write at a time.
class TlsLines final : public LineConnection {
public:
  TlsLines(std::size_t maxLine) : ssl_(asio::ssl::context::tls_client), stream_(io_, ssl_), maxLine_(maxLine) {}

  std::expected<void, std::string> open(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    asio::error_code ec;
    ssl_.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    if (const auto testCA = environmentVariable("CUEWIRE_TEST_CA_FILE")) {
      ssl_.load_verify_file(*testCA, ec);
    } else {
      ssl_.set_default_verify_paths(ec);
    }
    if (ec) {
      return std::unexpected("no certificate authorities to check against: " + ec.message());
    }
    // verify_peer makes the handshake fail on a certificate that does not check out; the callback
    // adds that it must be made out to this host.
    stream_.set_verify_mode(asio::ssl::verify_peer);
    stream_.set_verify_callback(asio::ssl::host_name_verification(host));
    // The name the server picks its certificate by (SNI; never an address), with
    // SSL_set_tlsext_host_name spelled out.
    if (asio::ip::make_address(host, ec); ec) {
      // A parse error here only means that host is a name.
      ec.clear();
      SSL_ctrl(stream_.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str()));
    }

    tcp::resolver resolver(io_);
    bool done = false;
    asio::error_code result = asio::error::timed_out;
    // Each handler starts the next stage: resolve, connect, handshake. done is set by the first
    // failure or by the handshake's end, so one deadline covers all three.
    resolver.async_resolve(host, std::to_string(port), [&](const asio::error_code& e, const tcp::resolver::results_type& r) {
      if (e) {
        result = e;
        done = true;
        return;
      }
      asio::async_connect(stream_.lowest_layer(), r, [&](const asio::error_code& e2, const tcp::endpoint&) {
        if (e2) {
          result = e2;
          done = true;
          return;
        }
        stream_.async_handshake(asio::ssl::stream_base::client, [&](const asio::error_code& e3) {
          result = e3;
          done = true;
        });
      });
    });
    if (!runUntil(done, deadline)) {
      // Cancelled operations still call their handlers, which write to done and result here, so
      // the context is run for up to another second to let them finish.
      resolver.cancel();
      stream_.lowest_layer().close(ec);
      runUntil(done, Clock::now() + std::chrono::seconds(1));
      return std::unexpected(std::string("no TLS connection within ") + std::to_string(limit.count()) + " ms");
    }
    if (result) {
      return std::unexpected(describe(result));
    }
    return {};
  }

  std::expected<void, std::string> send(std::string_view line, std::chrono::milliseconds limit) override {
    if (failed_) {
      return std::unexpected(*failed_);
    }
    // Kept in a member because async_write reads the buffer until its handler has run.
    outgoing_.assign(line);
    outgoing_ += "\r\n";
    bool done = false;
    asio::error_code result;
    asio::async_write(stream_, asio::buffer(outgoing_), [&](const asio::error_code& e, std::size_t) {
      result = e;
      done = true;
    });
    if (!runUntil(done, Clock::now() + limit)) {
      fail("a line could not be sent within " + std::to_string(limit.count()) + " ms");
      return std::unexpected(*failed_);
    }
    if (result) {
      // If the pending read failed during this send, its reason was stored first and is the one
      // returned.
      fail(describe(result));
      return std::unexpected(*failed_);
    }
    return {};
  }

  std::expected<std::optional<std::string>, std::string> readLine(std::chrono::milliseconds wait) override {
    // Lines received before a failure are handed out before the failure is reported.
    if (auto line = takeLine()) {
      return line;
    }
    if (failed_) {
      return std::unexpected(*failed_);
    }
    startRead();
    const auto deadline = Clock::now() + wait;
    // A read may bring only part of a line, so another is started after each handler. When the
    // wait runs out first, the result is an empty optional, not an error.
    while (!lineReady() && !failed_ && Clock::now() < deadline) {
      io_.restart();
      io_.run_one_until(deadline);
      startRead();
    }
    if (auto line = takeLine()) {
      return line;
    }
    if (failed_) {
      return std::unexpected(*failed_);
    }
    return std::optional<std::string>{};
  }

  ~TlsLines() override {
    asio::error_code ec;
    stream_.lowest_layer().close(ec);
    io_.restart();
    io_.poll(); // the pending read's handler, which refers to this object
  }

private:
  // Runs one handler at a time, so done is looked at after each. restart is needed because an
  // io_context that ran out of work stays stopped and would return at once.
  bool runUntil(bool& done, Clock::time_point deadline) {
    while (!done && Clock::now() < deadline) {
      io_.restart();
      io_.run_one_until(deadline);
    }
    return done;
  }

  bool lineReady() const { return input_.find('\n') != std::string::npos; }

  // No new read starts while a whole line waits in input_, so a slow caller does not make input_
  // grow without bound.
  void startRead() {
    if (reading_ || failed_ || lineReady()) {
      return;
    }
    reading_ = true;
    stream_.async_read_some(asio::buffer(chunk_), [this](const asio::error_code& e, std::size_t n) {
      reading_ = false;
      input_.append(chunk_.data(), n);
      if (e) {
        // A peer that drops the connection without TLS's closing message gives stream_truncated,
        // reported the same as an orderly end.
        fail(e == asio::error::eof || e == asio::ssl::error::stream_truncated ? "the server closed the connection"
                                                                               : describe(e));
      } else if (!lineReady() && input_.size() > maxLine_) {
        // With maxLine_ at 1000, 1000 bytes without a newline are still accepted and 1001 fail.
        fail("a line longer than " + std::to_string(maxLine_) + " bytes");
      }
    });
  }

  // "ab\r\ncd\n" gives "ab" and leaves "cd\n" for the next call. A lone "\n" gives an empty line,
  // which is not the same as nullopt: no whole line yet.
  std::optional<std::string> takeLine() {
    const auto end = input_.find('\n');
    if (end == std::string::npos) {
      return std::nullopt;
    }
    std::string line = input_.substr(0, end);
    input_.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    return line;
  }

  // Later reasons are dropped, since closing the socket makes operations still pending fail too,
  // with less telling errors.
  void fail(std::string why) {
    if (!failed_) {
      failed_ = std::move(why);
    }
    asio::error_code ec;
    stream_.lowest_layer().close(ec);
  }

  static std::string describe(const asio::error_code& e) {
    if (e.category() == asio::error::get_ssl_category()) {
      // OpenSSL packs library and reason into one number; only the reason is compared.
      const unsigned long code = static_cast<unsigned long>(e.value());
      if (ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
        return "the server's certificate was refused (not one a trusted authority signed for this name)";
      }
    }
    return e.message();
  }

  // Declaration order matters: stream_ is built from io_ and ssl_, and is destroyed before them.
  asio::io_context io_;
  asio::ssl::context ssl_;
  asio::ssl::stream<tcp::socket> stream_;
  std::size_t maxLine_;
  // The pending read writes here between calls, so this has to live as long as the read does.
  std::array<char, 4096> chunk_{};
  std::string input_;
  std::string outgoing_;
  bool reading_ = false;
  std::optional<std::string> failed_;
};

} // namespace

std::expected<std::unique_ptr<LineConnection>, std::string> connectTlsLines(const std::string& host, std::uint16_t port,
                                                                           std::chrono::milliseconds limit,
                                                                           std::size_t maxLine) {
  auto c = std::make_unique<TlsLines>(maxLine);
  if (auto opened = c->open(host, port, limit); !opened) {
    return std::unexpected(opened.error());
  }
  return c;
}

} // namespace cuewire::platform
