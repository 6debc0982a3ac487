/*
 * Plays an HTTP peer that handles one request per connection. The request is read in full,
 * recorded under the mutex and announced to waiting tests; only then does the configured reply
 * run, outside the lock. Tests may change reply and delay from another thread while connections
 * are being served.
 */
#include "support/stub_http.hpp"

#include <thread>

#include "core/text.hpp"
#include "platform/byte_reader.hpp"

namespace cuewire::test {

std::string RecordedRequest::target() const {
  const auto first = head.substr(0, head.find('\n'));
  const auto fields = text::fields(first);
  return fields.size() >= 2 ? std::string(fields[1]) : std::string();
}

StubHttpServer::StubHttpServer(Reply reply, std::chrono::milliseconds delay)
    : reply_(std::move(reply)), delay_(delay), server_([this](net::TcpConn conn) { serve(std::move(conn)); }) {}

void StubHttpServer::serve(net::TcpConn conn) {
  conn.setReadDeadline(net::Clock::now() + std::chrono::seconds(10));
  io::BufferedReader br(conn, 64 * 1024);
  RecordedRequest req;
  std::size_t contentLength = 0;
  for (;;) {
    auto line = br.readLine(64 * 1024);
    // A connection that ends or times out within the head leaves no record and gets no answer.
    if (!line) {
      return;
    }
    req.head += *line;
    const std::string_view trimmed = text::trimSpace(*line);
    if (trimmed.empty()) {
      break;
    }
    const std::string lower = text::toLower(trimmed);
    if (lower.starts_with("content-length:")) {
      // The prefix is 15 characters long, so "Content-Length: 42" leaves " 42", which trims to 42.
      contentLength = std::stoul(std::string(text::trimSpace(trimmed.substr(15))));
    }
  }
  req.body.resize(contentLength);
  if (contentLength > 0 && !br.readExact(req.body)) {
    return;
  }
  Reply reply;
  std::chrono::milliseconds delay{};
  {
    // Reply and delay are copied with the recording, so a later setReply or setDelay leaves this
    // request alone. Waiters wake before the answer is sent.
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    reply = reply_;
    delay = delay_;
    arrived_.notify_all();
  }
  std::this_thread::sleep_for(delay);
  const std::string answer = reply(req);
  if (!answer.empty()) {
    (void)conn.writeAll(answer);
  }
}

std::vector<RecordedRequest> StubHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::string> StubHttpServer::bodies(std::string_view target) const {
  std::vector<std::string> out;
  // Works on the copy requests() returns; holding mu_ here as well would lock it twice.
  for (const auto& r : requests()) {
    if (target.empty() || r.target() == target) {
      out.push_back(r.body);
    }
  }
  return out;
}

bool StubHttpServer::waitForRequests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // Requests that came before the call count too; false means the limit passed with fewer than n.
  return arrived_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

void StubHttpServer::setReply(Reply reply) {
  std::lock_guard lock(mu_);
  reply_ = std::move(reply);
}

void StubHttpServer::setDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}

std::string httpAnswer(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

} // namespace cuewire::test
