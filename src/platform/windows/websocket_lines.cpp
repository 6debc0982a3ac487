/*
 * Opens a WebSocket through WinHTTP and turns its text messages into lines. connectWebSocketLines
 * does the HTTP handshake with blocking calls, hands the session, connection and socket handles to
 * a WebSocketLines and starts its two threads; before start() has run, nothing is received and no
 * send is timed. From then on received text goes from read() through lines_ to readLine(), while
 * failures seen by either thread or by a send meet in failed_, which keeps the first reason. mu_
 * guards this shared state, closeMu_ only the closing of the socket.
 */
#include "platform/line_connection.hpp"

#include "platform/windows/wide.hpp"
#include "platform/windows/winhttp_api.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace cuewire::platform {
namespace {

// A reader thread blocks in WinHttpWebSocketReceive and queues the lines (at most
// kMaxQueuedLines, the oldest dropped); the chat's thread takes them with a deadline and sends
// beside it (WinHTTP allows one send and one receive at a time). WinHTTP's send has no limit of
// its own per call: a watchdog thread closes the socket's handle when a send outlives its
// limit, which ends the send (and a receive under way) with an error.
class WebSocketLines final : public LineConnection {
public:
  WebSocketLines(Internet session, Internet connection, Internet socket, std::size_t maxLine)
      : session_(std::move(session)), connection_(std::move(connection)), socket_(std::move(socket)),
        handle_(socket_.get()), maxLine_(maxLine) {}

  // The threads start here and not in the constructor: if the second cannot be created, the object
  // already exists, so its destructor runs and joins the first. An exception leaving a constructor
  // would destroy a joinable std::thread instead, which ends the program.
  std::expected<void, std::string> start() {
    try {
      reader_ = std::thread([this] { read(); });
      watchdog_ = std::thread([this] { watch(); });
    } catch (const std::system_error&) {
      return std::unexpected(std::string("no thread for the connection"));
    }
    return {};
  }

  ~WebSocketLines() override {
    {
      std::lock_guard lock(mu_);
      // Set before the handle closes, so the error the reader then gets from its receive does not
      // become the reason. An earlier failure is kept.
      if (!failed_) {
        failed_ = "closed";
      }
      // Changed under mu_, so the watchdog cannot test its condition, miss the change and then
      // sleep through the notify.
      stopping_ = true;
    }
    watched_.notify_all();
    // Both threads use this object's members and must end before those are destroyed. joinable()
    // is false for a thread that start() did not get to create.
    if (watchdog_.joinable()) {
      watchdog_.join();
    }
    // Closing the handle ends the receive under way; Twitch needs no closing handshake.
    closeSocket();
    if (reader_.joinable()) {
      reader_.join();
    }
  }

  std::expected<void, std::string> send(std::string_view line, std::chrono::milliseconds limit) override {
    {
      std::lock_guard lock(mu_);
      if (failed_) {
        return std::unexpected(*failed_);
      }
      // Armed before the call, since the call itself can block. With a limit of 5000 ms, the
      // watchdog closes the socket if this deadline still stands 5 seconds from here.
      sendDeadline_ = std::chrono::steady_clock::now() + limit;
      sendLimit_ = limit;
    }
    watched_.notify_all();
    std::string message(line);
    message += "\r\n";
    const DWORD err = winHttp().WinHttpWebSocketSend(handle_, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE,
                                                     message.data(), static_cast<DWORD>(message.size()));
    {
      std::lock_guard lock(mu_);
      // Disarms the watchdog, which may already have fired: the send then counts as failed
      // whatever err says. failed_ holds a reason in that case, because watch() sees to both under
      // one lock.
      sendDeadline_.reset();
      if (sendTimedOut_) {
        return std::unexpected(*failed_);
      }
    }
    if (err != NO_ERROR) {
      // Ends the connection for readLine() too, once its queue is empty. If another reason came
      // first, failed_ keeps it and only this call returns the send's own error.
      fail("WinHttpWebSocketSend failed: error " + std::to_string(err));
      return std::unexpected("WinHttpWebSocketSend failed: error " + std::to_string(err));
    }
    return {};
  }

  std::size_t droppedLines() const override {
    std::lock_guard lock(mu_);
    return dropped_;
  }

  std::expected<std::optional<std::string>, std::string> readLine(std::chrono::milliseconds wait) override {
    std::unique_lock lock(mu_);
    // Queued lines go before the failure: if two are waiting when the connection is lost, two
    // calls return them and the third returns the error. An empty optional means only that `wait`
    // passed.
    arrived_.wait_for(lock, wait, [&] { return !lines_.empty() || failed_; });
    if (!lines_.empty()) {
      std::string line = std::move(lines_.front());
      lines_.pop_front();
      return line;
    }
    if (failed_) {
      return std::unexpected(*failed_);
    }
    return std::optional<std::string>{};
  }

private:
  // Once: the handle closed by whichever thread gets here first.
  void closeSocket() {
    std::lock_guard lock(closeMu_);
    socket_.reset();
  }

  // Waits for a send to outlive its deadline, and then ends the connection.
  void watch() {
    std::unique_lock lock(mu_);
    for (;;) {
      watched_.wait(lock, [&] { return stopping_ || sendDeadline_.has_value(); });
      if (stopping_) {
        return;
      }
      // The copy tells this send from a later one. If this send ends and another starts before the
      // thread wakes, sendDeadline_ has a value again but a different one, and the loop takes up
      // the new deadline.
      const auto deadline = *sendDeadline_;
      if (watched_.wait_until(lock, deadline, [&] { return stopping_ || sendDeadline_ != deadline; })) {
        continue; // done in time, or the next send under way
      }
      sendTimedOut_ = true;
      if (!failed_) {
        failed_ = "a send took longer than " + std::to_string(sendLimit_.count()) + " ms";
      }
      // Released before the close, because the send that the close ends needs mu_ to return. No
      // later send needs watching, as failed_ now refuses them.
      lock.unlock();
      arrived_.notify_all();
      closeSocket(); // the send under way returns with an error
      return;
    }
  }

  void fail(std::string why) {
    {
      std::lock_guard lock(mu_);
      // Later failures are often just the effect of the first, such as the receive error after a
      // close, so the first reason stays.
      if (!failed_) {
        failed_ = std::move(why);
      }
    }
    arrived_.notify_all();
  }

  void read() {
    // The size of one read, not a limit on messages: a longer message arrives in several pieces,
    // which pending joins.
    std::vector<char> buf(8192);
    std::string pending; // a message's text not yet ended by CR LF or by the message's end
    for (;;) {
      DWORD n = 0;
      WINHTTP_WEB_SOCKET_BUFFER_TYPE type{};
      const DWORD err = winHttp().WinHttpWebSocketReceive(handle_, buf.data(), static_cast<DWORD>(buf.size()), &n, &type);
      if (err != NO_ERROR) {
        // These two codes are what a receive gives once the handle was closed on this side. After
        // a send's time-out failed_ already holds that reason, and "closed" is discarded.
        fail(err == ERROR_WINHTTP_OPERATION_CANCELLED || err == ERROR_INVALID_HANDLE
                 ? std::string("closed")
                 : "the connection was lost: error " + std::to_string(err));
        return;
      }
      if (type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) {
        fail("the server closed the connection");
        return;
      }
      if (type == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE || type == WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE) {
        continue; // Twitch sends text only
      }
      pending.append(buf.data(), n);
      // A fragment type means more of the same message follows, so only the message type may end a
      // line that has no LF.
      const bool ended = type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE;
      std::deque<std::string> lines;
      std::size_t start = 0;
      // With "a\r\nb" pending, "a\r" becomes a line, start moves to 3 and "b" is left. If the
      // message has ended, "b" becomes a line as well; otherwise the next piece is appended to it.
      for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(pending.substr(start, end - start));
      }
      pending.erase(0, start);
      if (ended && !pending.empty()) {
        lines.push_back(std::move(pending));
        pending.clear();
      }
      // Measures the unfinished rest only, as the complete lines are out of it by now. Without
      // this, text that never brings an LF or a message end would make pending grow without bound.
      if (pending.size() > maxLine_) {
        fail("a line longer than " + std::to_string(maxLine_) + " bytes");
        return;
      }
      if (!lines.empty()) {
        {
          std::lock_guard lock(mu_);
          for (std::string& line : lines) {
            // The CR goes only now, from the joined line, so a CR LF split between two fragments
            // is handled too. A CR LF alone is queued as an empty line.
            if (!line.empty() && line.back() == '\r') {
              line.pop_back();
            }
            if (lines_.size() == kMaxQueuedLines) {
              lines_.pop_front();
              ++dropped_;
            }
            lines_.push_back(std::move(line));
          }
        }
        arrived_.notify_all();
      }
    }
  }

  // Declared parent first: members are destroyed in reverse, so the connection's handle closes
  // before the session's.
  Internet session_;
  Internet connection_;
  Internet socket_;
  std::mutex closeMu_;    // socket_'s reset
  // Initialised from socket_, which must therefore stay declared above it. Being constant, it can
  // be read without closeMu_.
  const HINTERNET handle_; // what the threads call with: socket_ is reset only once, by closeSocket
  std::size_t maxLine_;
  // Guards the fields from lines_ to stopping_; mutable so that the const droppedLines() can lock
  // it.
  mutable std::mutex mu_;
  std::condition_variable arrived_;
  std::condition_variable watched_;
  std::deque<std::string> lines_;
  std::size_t dropped_ = 0;
  std::optional<std::string> failed_;
  std::optional<std::chrono::steady_clock::time_point> sendDeadline_;
  std::chrono::milliseconds sendLimit_{0};
  bool sendTimedOut_ = false;
  bool stopping_ = false;
  std::thread reader_;
  std::thread watchdog_;
};

} // namespace

// The order of the steps matters: the upgrade option is set before the request is sent, and the
// upgrade is completed only after a 101 reply. An early return closes the handles opened so far,
// as each is owned by an Internet.
std::expected<std::unique_ptr<LineConnection>, std::string> connectWebSocketLines(const std::string& url,
                                                                                 std::chrono::milliseconds limit,
                                                                                 std::size_t maxLine) {
  if (!winHttp().webSocket) {
    return std::unexpected(std::string("this Windows has no WebSocket in winhttp.dll (Windows 8 or later needed)"));
  }
  // WinHttpCrackUrl knows only http and https, so the scheme is swapped. The https that stands for
  // wss later selects WINHTTP_FLAG_SECURE.
  std::string httpUrl;
  if (url.starts_with("wss://")) {
    httpUrl = "https://" + url.substr(6);
  } else if (url.starts_with("ws://")) {
    httpUrl = "http://" + url.substr(5);
  } else {
    return std::unexpected("not a WebSocket address: " + url);
  }
  const std::wstring wideUrl = widen(httpUrl);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // A length of -1 with a null pointer asks for pointers into wideUrl instead of copies. wideUrl
  // must stay alive while parts is read, and the pieces are taken by length because no terminator
  // follows them.
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!winHttp().WinHttpCrackUrl(wideUrl.c_str(), 0, 0, &parts)) {
    return std::unexpected(lastErrorText("WinHttpCrackUrl"));
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
  // The query comes apart from the path: "/a" and "?b=1" make the target "/a?b=1".
  target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.empty()) {
    target = L"/";
  }
  Internet session = openSession();
  if (!session) {
    return std::unexpected(lastErrorText("WinHttpOpen"));
  }
  // At least 1, because WinHTTP takes 0 as no time-out. The limit holds separately for resolving,
  // connecting, sending and receiving, so the whole handshake can take longer than `limit`.
  const int ms = static_cast<int>(std::max<long long>(limit.count(), 1));
  winHttp().WinHttpSetTimeouts(session.get(), ms, ms, ms, ms);
  Internet connection(winHttp().WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) {
    return std::unexpected(lastErrorText("WinHttpConnect"));
  }
  Internet request(winHttp().WinHttpOpenRequest(connection.get(), L"GET", target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                                WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
  if (!request) {
    return std::unexpected(lastErrorText("WinHttpOpenRequest"));
  }
  if (!winHttp().WinHttpSetOption(request.get(), WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0)) {
    return std::unexpected(lastErrorText("WinHttpSetOption(UPGRADE_TO_WEB_SOCKET)"));
  }
  if (!winHttp().WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
    const DWORD err = GetLastError();
    if (err == ERROR_WINHTTP_SECURE_FAILURE) {
      return std::unexpected(std::string("the server's certificate was refused (not one a trusted authority signed for this name)"));
    }
    return std::unexpected("WinHttpSendRequest failed: error " + std::to_string(err));
  }
  if (!winHttp().WinHttpReceiveResponse(request.get(), nullptr)) {
    return std::unexpected(lastErrorText("WinHttpReceiveResponse"));
  }
  // Stays 0 if the query fails, which the test for 101 then turns away.
  DWORD status = 0;
  DWORD size = sizeof status;
  winHttp().WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
  if (status != 101) {
    return std::unexpected("the server did not switch to a WebSocket (HTTP " + std::to_string(status) + ")");
  }
  Internet socket(winHttp().WinHttpWebSocketCompleteUpgrade(request.get(), 0));
  if (!socket) {
    return std::unexpected(lastErrorText("WinHttpWebSocketCompleteUpgrade"));
  }
  // The socket's handle stands on its own after the upgrade, so the request's can be closed.
  request.reset();
  auto lines = std::make_unique<WebSocketLines>(std::move(session), std::move(connection), std::move(socket), maxLine);
  if (auto started = lines->start(); !started) {
    return std::unexpected(started.error());
  }
  return lines;
}

} // namespace cuewire::platform
