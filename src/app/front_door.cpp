#include "app/front_door.hpp"

#include <asio/write.hpp>

#include <algorithm>
#include <exception>
#include <thread>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "core/log.hpp"
#include "publish/now_playing.hpp"
#include "server/overlay_page.hpp"

namespace cuewire {
namespace {

using Clock = std::chrono::steady_clock;

// A failed accept that is not for want of descriptors is retried after a short pause: such
// failures repeat at once and would otherwise spin a core.
constexpr std::chrono::milliseconds kAcceptRetryPause{20};
// Connections taken from the backlog, and heads ended at their deadline, per turn of the loop.
constexpr std::size_t kAcceptBatch = 64;
constexpr std::size_t kExpiryBatch = 128;

// An address as people write it: an IPv4 peer of a dual-stack listener without its ::ffff:.
std::string peerText(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

bool outOfDescriptors(const asio::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory;
}

} // namespace

struct FrontDoor::Pending {
  explicit Pending(asio::ip::tcp::socket s) : socket(std::move(s)) {}
  asio::ip::tcp::socket socket;
  std::string received;
  HeadScanner scanner;
  Clock::time_point deadline;
  std::list<PendingPtr>::iterator place;
  bool queued = false;
  enum class Phase { reading, answering } phase = Phase::reading;
  std::string answer;
  std::shared_ptr<const std::string> body; // after `answer`, shared with other answers
  std::optional<std::string> budgetPeer;   // whose budget the body counts against, while it does
  std::function<void()> afterAnswer;
};

std::expected<std::unique_ptr<FrontDoor>, std::string> FrontDoor::open(const std::string& address, std::int64_t port,
                                                                      FrontDoorLimits limits) {
  // The listener's socket must belong to the loop that accepts on it, so the loop's context
  // comes first and the listener is opened on it.
  auto door = std::unique_ptr<FrontDoor>(new FrontDoor(limits));
  auto listener = net::Listener::open(address, port, door->io_);
  if (!listener) {
    return std::unexpected(listener.error());
  }
  door->listener_.emplace(std::move(*listener));
  asio::error_code ec;
  door->listener_->acceptor().non_blocking(true, ec); // the batch accepts must not wait
  door->port_ = door->listener_->port();
  door->acceptNext();
  return door;
}

FrontDoor::FrontDoor(FrontDoorLimits limits)
    : limits_(limits), deadlineTimer_(io_), acceptRetry_(io_),
      pages_(io_, {.maxPages = limits.maxEventClients,
                   .maxPagesPerPeer = limits.maxEventClientsPerPeer,
                   .backlogBytes = limits.eventBacklogBytes,
                   .keepAlive = limits.eventKeepAlive}) {}

FrontDoor::~FrontDoor() {
  std::unique_lock lock(handlersMu_);
  handlersDone_.wait(lock, [&] { return liveHandlers_ == 0; });
}

void FrontDoor::run() {
  for (;;) {
    try {
      io_.run();
      return;
    } catch (const std::exception& e) {
      logDebug(std::string("front door: ") + e.what()); // one connection's fault; the loop goes on
    } catch (...) {
      logDebug("front door: unknown fault");
    }
  }
}

void FrontDoor::stop() {
  asio::post(io_, [this] {
    asio::error_code ec;
    listener_->acceptor().close(ec);
    deadlineTimer_.cancel();
    acceptRetry_.cancel();
    while (!pending_.empty()) {
      close(pending_.front());
    }
    pages_.closeAll();
    io_.stop();
  });
}

void FrontDoor::acceptNext() {
  listener_->acceptor().async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !listener_->acceptor().is_open()) {
      return;
    }
    if (!ec) {
      admit(std::move(socket));
      // Whoever else is waiting in the backlog is taken now, a batch at a time, so a burst of
      // connects costs one wake-up per batch and the loop still turns between batches.
      for (std::size_t i = 0; i < kAcceptBatch; ++i) {
        asio::error_code more;
        asio::ip::tcp::socket next = listener_->acceptor().accept(more);
        if (more) {
          break;
        }
        admit(std::move(next));
      }
      acceptNext();
      return;
    }
    logDebug("accept: " + ec.message());
    if (outOfDescriptors(ec) && !pending_.empty()) {
      closeOldest(); // its descriptor goes to whoever is waiting
      acceptNext();
      return;
    }
    acceptRetry_.expires_after(kAcceptRetryPause);
    acceptRetry_.async_wait([this](const asio::error_code& waitError) {
      if (!waitError) {
        acceptNext();
      }
    });
  });
}

void FrontDoor::admit(asio::ip::tcp::socket socket) {
  // A fault here (no memory, say) costs this connection only: the accepting goes on.
  try {
    while (!pending_.empty() && pending_.size() >= limits_.maxPendingHeads) {
      closeOldest();
    }
    asio::error_code ec;
    socket.non_blocking(true, ec);
    auto p = std::make_shared<Pending>(std::move(socket));
    enqueue(p);
    readAvailable(p); // a client that sent its head with the connect is served at once
  } catch (const std::exception& e) {
    logDebug(std::string("front door: ") + e.what());
  }
}

void FrontDoor::enqueue(const PendingPtr& p) {
  if (p->queued) {
    pending_.erase(p->place);
  }
  p->deadline = Clock::now() + kRequestHeadDeadline;
  p->place = pending_.insert(pending_.end(), p);
  p->queued = true;
  if (!timerArmed_) {
    armTimer();
  }
}

void FrontDoor::waitForBytes(const PendingPtr& p) {
  p->socket.async_wait(asio::ip::tcp::socket::wait_read, [this, p](const asio::error_code& ec) {
    if (!p->queued || p->phase != Pending::Phase::reading) {
      return; // closed, answered or handed over meanwhile
    }
    if (ec) {
      headEnded(p, false);
      return;
    }
    readAvailable(p);
  });
}

void FrontDoor::readAvailable(const PendingPtr& p) {
  for (;;) {
    asio::error_code ec;
    const std::size_t n = p->socket.read_some(asio::buffer(scratch_), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      waitForBytes(p);
      return;
    }
    if (ec == asio::error::interrupted) {
      continue;
    }
    if (ec || n == 0) {
      headEnded(p, false); // the peer closed or failed: the head is what arrived
      return;
    }
    p->received.append(scratch_.data(), n);
    pendingBytes_ += n;
    switch (p->scanner.scan(p->received)) {
    case HeadScanner::Status::complete:
      headEnded(p, true);
      return;
    case HeadScanner::Status::tooLarge:
      close(p); // closed without an answer
      return;
    case HeadScanner::Status::incomplete:
      break;
    }
    while (pendingBytes_ > limits_.pendingHeadBytes && !pending_.empty()) {
      closeOldest();
    }
    if (!p->queued) {
      return; // it was the oldest
    }
  }
}

void FrontDoor::headEnded(const PendingPtr& p, bool complete) {
  // A fault while routing (no memory, say) closes this connection only; the timer and the
  // reads of the others go on.
  try {
    route(p, complete);
  } catch (const std::exception& e) {
    logDebug(std::string("front door: ") + e.what());
    close(p);
  }
}

void FrontDoor::route(const PendingPtr& p, bool complete) {
  // A head cut short (deadline, close, failed read) is routed with the lines that arrived
  // whole, as a blocking reader would route it.
  if (p->received.empty()) {
    close(p); // nothing came at all
    return;
  }
  const std::size_t headLength = complete ? p->scanner.headLength() : p->received.size();
  auto head = parseRequestHead(std::string_view(p->received).substr(0, headLength));
  if (!head) {
    close(p); // closed without an answer
    return;
  }
  asio::error_code ec;
  const asio::ip::address address = p->socket.remote_endpoint(ec).address();
  // A peer whose address is gone already counts as one from elsewhere.
  const Peer peer = ec ? Peer{"an unknown address", false, 0}
                      : Peer{peerText(address), limits_.isLocalPeer(address), p->socket.local_endpoint(ec).port()};
  Dispatch d = dispatchRequest(*head, peer);
  if (d.kind == Dispatch::Kind::answer) {
    answer(p, std::move(d), peer);
    return;
  }
  if (d.kind == Dispatch::Kind::events) {
    keepEventPage(p);
    return;
  }
  handOver(p, headLength, std::move(*head), d.kind);
}

bool FrontDoor::takeBodyBudget(Pending& p, const Peer& peer) {
  const std::size_t size = p.body->size();
  auto [mine, added] = bodyBytesByPeer_.try_emplace(peer.address, 0);
  if (bodyBytes_ + size > limits_.answerBodyBytes || mine->second + size > limits_.answerBodyBytesPerPeer) {
    if (added) {
      bodyBytesByPeer_.erase(mine);
    }
    return false;
  }
  bodyBytes_ += size;
  mine->second += size;
  p.budgetPeer = peer.address;
  return true;
}

// The body itself stays with the connection until its last handler has run: a write under
// way may still point into it.
void FrontDoor::releaseBodyBudget(Pending& p) {
  if (!p.budgetPeer) {
    return;
  }
  const std::size_t size = p.body->size();
  bodyBytes_ -= size;
  if (const auto mine = bodyBytesByPeer_.find(*p.budgetPeer); mine != bodyBytesByPeer_.end()) {
    mine->second -= size;
    if (mine->second == 0) {
      bodyBytesByPeer_.erase(mine);
    }
  }
  p.budgetPeer.reset();
}

void FrontDoor::answer(const PendingPtr& p, Dispatch d, const Peer& peer) {
  p->phase = Pending::Phase::answering;
  p->afterAnswer = std::move(d.afterAnswer);
  p->answer = std::move(d.answer);
  p->body = std::move(d.body);
  if (p->body && !takeBodyBudget(*p, peer)) {
    p->body.reset();
    p->answer = std::string(kBusyAnswer);
  }
  const std::size_t bodySize = p->body ? p->body->size() : 0;
  const std::array<asio::const_buffer, 2> whole{asio::buffer(p->answer),
                                                p->body ? asio::buffer(*p->body) : asio::const_buffer()};
  asio::error_code ec;
  const std::size_t n = p->socket.write_some(whole, ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
    close(p); // a failed write changes nothing: the connection closes anyway
    return;
  }
  if (n == p->answer.size() + bodySize) {
    close(p);
    return;
  }
  // A peer with a full receive window: the rest goes out from the loop, within a deadline.
  enqueue(p);
  std::array<asio::const_buffer, 2> rest{};
  if (n < p->answer.size()) {
    rest = {asio::buffer(p->answer) + n, whole[1]};
  } else {
    rest = {asio::const_buffer(), whole[1] + (n - p->answer.size())};
  }
  asio::async_write(p->socket, rest, [this, p](const asio::error_code&, std::size_t) {
    if (p->queued) {
      close(p);
    }
  });
}

namespace {

// A socket stays registered with the reactor of the context it belongs to. On Linux that is
// an edge-triggered epoll entry: every segment arriving for a connection handled on a thread
// of its own (a source sends hundreds a second) would wake the loop for nothing. So the
// handler's socket moves to the context no loop runs. Under Windows' completion ports only
// operations started complete, so there the socket stays as it is.
asio::ip::tcp::socket leaveTheLoop(asio::ip::tcp::socket socket) {
#ifdef _WIN32
  return socket;
#else
  asio::error_code ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) {
    return socket;
  }
  const auto fd = socket.release(ec);
  if (ec) {
    return socket;
  }
  asio::ip::tcp::socket moved(net::ioContext());
  if (moved.assign(protocol, fd, ec); ec) {
    ::close(fd);
  }
  return moved;
#endif
}

} // namespace

void FrontDoor::handOver(const PendingPtr& p, std::size_t headLength, RequestHead head, Dispatch::Kind kind) {
  {
    std::lock_guard lock(handlersMu_);
    if (liveHandlers_ >= limits_.maxLiveHandlers) {
      close(p);
      return;
    }
    ++liveHandlers_;
  }
  std::string early = p->received.substr(headLength);
  unlink(*p);
  auto handler = [this, socket = leaveTheLoop(std::move(p->socket)), early = std::move(early), head = std::move(head),
                  kind]() mutable {
    try {
      net::TcpConn conn(std::move(socket));
      // Only connections that stay get keepalive: a head has its deadline anyway.
      conn.enableKeepAlive();
      handleConn(std::move(conn), early, head, kind);
    } catch (const std::exception& e) {
      logDebug(std::string("connection handler: ") + e.what());
    } catch (...) {
      logDebug("connection handler: unknown fault");
    }
    std::lock_guard lock(handlersMu_);
    --liveHandlers_;
    handlersDone_.notify_all();
  };
  try {
    std::thread(std::move(handler)).detach();
  } catch (...) {
    // No thread for it: this connection is closed (with the handler that owned it), and
    // the loop goes on.
    std::lock_guard lock(handlersMu_);
    --liveHandlers_;
  }
}

void FrontDoor::close(PendingPtr p) { // a copy: `p` may be the list's own entry
  if (!p->queued) {
    return;
  }
  unlink(*p);
  releaseBodyBudget(*p);
  if (auto after = std::move(p->afterAnswer)) {
    after(); // logged before the peer sees the close, as a handler's last word is
  }
  asio::error_code ec;
  p->socket.close(ec); // a wait or write under way ends with operation_aborted
}

void FrontDoor::unlink(Pending& p) {
  pending_.erase(p.place);
  p.queued = false;
  pendingBytes_ -= p.received.size();
}

void FrontDoor::closeOldest() { close(pending_.front()); }

void FrontDoor::armTimer() {
  if (pending_.empty()) {
    timerArmed_ = false;
    return;
  }
  timerArmed_ = true;
  deadlineTimer_.expires_at(pending_.front()->deadline);
  deadlineTimer_.async_wait([this](const asio::error_code& ec) {
    if (ec == asio::error::operation_aborted) {
      timerArmed_ = false;
      return;
    }
    onTimer();
  });
}

void FrontDoor::onTimer() {
  const auto now = Clock::now();
  // Heads that ran out together are ended a batch at a time, so a flood that arrived at once
  // does not hold up the clients that come while it ends.
  for (std::size_t ended = 0; !pending_.empty() && pending_.front()->deadline <= now; ++ended) {
    if (ended == kExpiryBatch) {
      asio::post(io_, [this] { onTimer(); });
      return;
    }
    PendingPtr p = pending_.front();
    if (p->phase == Pending::Phase::answering) {
      close(p);
    } else {
      // The head's time is up: routed with what arrived, and its socket's wait is dropped.
      asio::error_code ec;
      p->socket.cancel(ec);
      headEnded(p, false);
    }
  }
  armTimer();
}

std::size_t FrontDoor::eventClients() const { return pages_.count(); }

void FrontDoor::showLook() { pages_.showLook(); }

void FrontDoor::keepEventPage(const PendingPtr& p) {
  asio::error_code ec;
  const asio::ip::address peer = p->socket.remote_endpoint(ec).address();
  if (ec) {
    close(p); // gone already
    return;
  }
  unlink(*p); // no longer a pending head: its deadline is over
  if (!pages_.take(std::move(p->socket), peer, limits_.isLocalPeer(peer))) {
    return; // no room it may take: closed with its socket
  }
}

bool isLoopbackPeer(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
  }
  return a.is_loopback();
}

} // namespace cuewire
