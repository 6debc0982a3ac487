// Stand-ins for the peers Cuewire talks to, on loopback: the overlay server and the two
// search services. Each records the requests it gets.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback.hpp"

namespace cuewire::test {

struct RecordedRequest {
  std::string head; // request line and header lines, as received
  std::string body; // Content-Length bytes after the head
  std::string target() const; // the second field of the request line
};

// Answers each request with what `reply` returns for it (after `delay`); an empty reply
// closes without a word.
class StubHttpServer {
public:
  using Reply = std::function<std::string(const RecordedRequest&)>;
  explicit StubHttpServer(Reply reply, std::chrono::milliseconds delay = {});
  std::uint16_t port() const { return server_.port(); }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port()); }

  std::vector<RecordedRequest> requests() const;
  // The bodies of the requests for `target`, or of all requests when it is empty.
  std::vector<std::string> bodies(std::string_view target = {}) const;
  // Waits until at least `n` requests have arrived.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds limit) const;

  void setReply(Reply reply);
  void setDelay(std::chrono::milliseconds delay);

private:
  void serve(net::TcpConn conn);

  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::vector<RecordedRequest> requests_;
  Reply reply_;
  std::chrono::milliseconds delay_;
  LoopbackServer server_; // last: its threads use the members above
};

// An HTTP/1.1 answer with a body and its length.
std::string httpAnswer(std::string_view status, std::string_view body);

} // namespace cuewire::test
