// The overlay pages' event stream (/events): the pages that read it, each with its own queue of
// bytes not yet written; what plays, the test card and the look sent to every one of them; a
// comment line now and then for a quiet stream; while pages are open, a look at the DJ's own
// designs every few seconds (as their watcher last read them: no disk here), so a page whose
// files were written reloads itself. Runs on the front door's loop: every member
// but count() and showLook() is called from the loop's thread.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace cuewire {

struct EventPageLimits {
  std::size_t maxPages = 0;        // in all; a newcomer over it closes the oldest it may close
  std::size_t maxPagesPerPeer = 0; // from one address on the network
  std::size_t backlogBytes = 0;    // waiting for a page that does not read them
  std::chrono::milliseconds keepAlive{};
  std::chrono::milliseconds ownFilesCheck{std::chrono::seconds(2)}; // how often the DJ's designs are looked at
};

class EventPages {
public:
  // Sends what plays and the test cards as they change (from any thread, through `io`).
  EventPages(asio::io_context& io, EventPageLimits limits);
  ~EventPages();
  EventPages(const EventPages&) = delete;
  EventPages& operator=(const EventPages&) = delete;

  // A page whose head was read: it gets the stream's head, the look and what plays now. False
  // when there is no room it may take (the caller closes it). `local`: a page on this machine,
  // never closed for one from elsewhere.
  bool take(asio::ip::tcp::socket socket, const asio::ip::address& peer, bool local);
  // Closes every page (the listener stops).
  void closeAll();
  // From any thread.
  std::size_t count() const { return count_; }
  // From any thread: the overlay look of the settings in effect to every open page, when it is
  // not the one they have.
  void showLook();

private:
  struct Page;
  using PagePtr = std::shared_ptr<Page>;

  bool makeRoom(const asio::ip::address& peer, bool local);
  void watch(const PagePtr& c);
  void push(const PagePtr& c, std::string_view bytes);
  void flush(const PagePtr& c);
  void drop(PagePtr c);
  void toEveryPage(std::string_view event);
  void broadcastNowPlaying();
  void armKeepAlive();
  void armOwnFilesCheck();
  void lookAtOwnFiles();
  void sendLookIfChanged();

  asio::io_context& io_;
  EventPageLimits limits_;
  std::list<PagePtr> pages_; // oldest first
  std::atomic<std::size_t> count_{0};
  asio::steady_timer keepAliveTimer_;
  bool keepAliveArmed_ = false;
  std::uint64_t broadcastSerial_ = 0;    // the change of what plays that the pages were sent last
  std::uint64_t broadcastTestCards_ = 0; // test cards asked for when the pages were sent the last
  std::string broadcastLook_;            // the look event the pages were sent last
  asio::steady_timer ownFilesTimer_;
  bool ownFilesArmed_ = false;
  std::optional<std::map<std::string, std::string>> ownFiles_; // the DJ's designs' files as the pages last had them

  int nowPlayingListener_ = 0;
  std::array<char, 4096> scratch_{}; // what a page sends after its head, read and forgotten
};

} // namespace cuewire
