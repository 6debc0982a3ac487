// The front door: one thread runs an event loop that accepts connections and gathers their
// request heads, so a silent or slow peer costs a few KiB and no thread. What needs no waiting
// is answered from the loop, which also keeps the overlay pages' event streams; an
// authenticated source or admin update is handed, with the bytes read so far, to a thread of
// its own.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/event_pages.hpp"
#include "platform/net.hpp"
#include "server/router.hpp"

namespace cuewire {

// Heads being read at once. When either limit is reached, the oldest pending head is closed
// to make room, so a flood of silent connections can never lock out a client that sends its
// head at once. A pending head costs under 1 KiB plus the bytes it has sent (at most 16 KiB):
// 20 000 of them stay within the byte budget below.
inline constexpr std::size_t kMaxPendingHeads = 20'000;
inline constexpr std::size_t kPendingHeadBytes = 64 * 1024 * 1024;
// Sources and admin updates served at once, each on its own thread. One DJ needs one or
// two; over the cap a new one is closed at once. Only a peer that knows the password gets here.
inline constexpr int kMaxLiveHandlers = 64;
// Overlay pages reading the event stream at once (OBS scenes, a second PC); a new one over the
// cap closes the oldest, which reconnects by itself. A page on this machine (OBS) is never
// closed for one from elsewhere: a peer on the network can neither fill the cap with its own
// connections nor push the DJ's page out.
inline constexpr std::size_t kMaxEventClients = 64;
// Pages from one address on the network: a newcomer over this closes the oldest of its own.
// Pages on this machine count only against the cap above (OBS may hold one per scene).
inline constexpr std::size_t kMaxEventClientsPerPeer = 8;
// Events waiting for a page that does not read them. Past this, or when a write has not
// finished within two keep-alive periods, the page is dropped: it is never waited for.
inline constexpr std::size_t kEventBacklogBytes = 256 * 1024;
// A comment line this often keeps proxies and OBS from closing a quiet stream.
inline constexpr std::chrono::seconds kEventKeepAlive{15};

// Answers with a body held once for all (covers at /cover/ID, up to 8 MiB each) being written
// at once, in bytes: in all, and to one address. A peer that asks and never reads holds its
// share until the answer's deadline; past either budget a request gets kBusyAnswer.
inline constexpr std::size_t kAnswerBodyBytes = 64u << 20;
inline constexpr std::size_t kAnswerBodyBytesPerPeer = 16u << 20;

// A loopback address, IPv4 as IPv6 (::ffff:127.0.0.1) included.
bool isLoopbackPeer(const asio::ip::address& a);

struct FrontDoorLimits {
  std::size_t maxPendingHeads = kMaxPendingHeads;
  std::size_t pendingHeadBytes = kPendingHeadBytes;
  int maxLiveHandlers = kMaxLiveHandlers;
  std::size_t maxEventClients = kMaxEventClients;
  std::size_t maxEventClientsPerPeer = kMaxEventClientsPerPeer;
  // Whether a peer is on this machine (tests pick other loopback addresses as "the network").
  bool (*isLocalPeer)(const asio::ip::address&) = isLoopbackPeer;
  std::size_t answerBodyBytes = kAnswerBodyBytes;
  std::size_t answerBodyBytesPerPeer = kAnswerBodyBytesPerPeer;
  std::size_t eventBacklogBytes = kEventBacklogBytes;
  std::chrono::milliseconds eventKeepAlive = kEventKeepAlive;
};

class FrontDoor {
public:
  // Listens on `address` at `port`; the error text is that of a failed listen.
  static std::expected<std::unique_ptr<FrontDoor>, std::string> open(const std::string& address, std::int64_t port,
                                                                     FrontDoorLimits limits = {});
  ~FrontDoor();
  FrontDoor(const FrontDoor&) = delete;
  FrontDoor& operator=(const FrontDoor&) = delete;

  std::uint16_t port() const { return port_; }

  // Runs the loop on the calling thread until stop(). Nothing a peer sends ends it.
  void run();
  // From any thread: stops accepting, closes every pending head and ends run().
  void stop();
  // The destructor waits until the handler threads have ended (their sockets belong to this
  // loop); the loop must have stopped running by then.

  // Pages reading the event stream now.
  std::size_t eventClients() const;
  // From any thread: the overlay look of the settings in effect to every open page, when it is
  // not the one they have.
  void showLook();

private:
  struct Pending;
  using PendingPtr = std::shared_ptr<Pending>;

  explicit FrontDoor(FrontDoorLimits limits);
  void acceptNext();
  void admit(asio::ip::tcp::socket socket);
  void waitForBytes(const PendingPtr& p);
  void readAvailable(const PendingPtr& p);
  void headEnded(const PendingPtr& p, bool complete);
  void route(const PendingPtr& p, bool complete);
  void answer(const PendingPtr& p, Dispatch d, const Peer& peer);
  bool takeBodyBudget(Pending& p, const Peer& peer);
  void releaseBodyBudget(Pending& p);
  void handOver(const PendingPtr& p, std::size_t headLength, RequestHead head, Dispatch::Kind kind);
  void close(PendingPtr p);
  void unlink(Pending& p); // out of the pending list, its bytes off the budget
  void closeOldest();
  void enqueue(const PendingPtr& p);
  void armTimer();
  void onTimer();
  void keepEventPage(const PendingPtr& p);

  asio::io_context io_;
  std::optional<net::Listener> listener_; // opened on io_, so after it
  std::uint16_t port_ = 0;
  FrontDoorLimits limits_;
  asio::steady_timer deadlineTimer_;
  asio::steady_timer acceptRetry_;
  bool timerArmed_ = false;
  std::list<PendingPtr> pending_; // oldest first: deadlines in the same order
  std::size_t pendingBytes_ = 0;
  std::array<char, 16 * 1024> scratch_{};
  std::size_t bodyBytes_ = 0;                             // of answers being written
  std::map<std::string, std::size_t, std::less<>> bodyBytesByPeer_; // the same, by address

  EventPages pages_;

  std::mutex handlersMu_;
  std::condition_variable handlersDone_;
  int liveHandlers_ = 0;
};

} // namespace cuewire
