#include "app/event_pages.hpp"

#include <asio/post.hpp>
#include <asio/write.hpp>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "publish/now_playing.hpp"
#include "server/overlay_page.hpp"
#include "server/own_designs.hpp"
#include "server/router.hpp"

namespace cuewire {

using Clock = std::chrono::steady_clock;

struct EventPages::Page {
  explicit Page(asio::ip::tcp::socket s) : socket(std::move(s)) {}
  asio::ip::tcp::socket socket;
  asio::ip::address peer;
  bool local = false; // on this machine
  std::string sending; // under way
  std::string queued;  // after it
  bool writing = false;
  Clock::time_point writeStarted;
  std::list<PagePtr>::iterator place;
  bool listed = false;
};

EventPages::EventPages(asio::io_context& io, EventPageLimits limits)
    : io_(io), limits_(limits), keepAliveTimer_(io), ownFilesTimer_(io) {
  broadcastTestCards_ = nowPlaying().testCards(); // a new listener shows none asked before it
  broadcastLook_ = overlayLookEvent(*cfg.get());
  nowPlayingListener_ = nowPlaying().listen([this] { asio::post(io_, [this] { broadcastNowPlaying(); }); });
}

EventPages::~EventPages() { nowPlaying().stopListening(nowPlayingListener_); }

// Closes what a newcomer from `peer` may close to get in; false when it may close nothing.
bool EventPages::makeRoom(const asio::ip::address& peer, bool local) {
  if (!local) {
    std::size_t same = 0;
    for (const PagePtr& c : pages_) {
      same += c->peer == peer ? 1U : 0U;
    }
    for (auto it = pages_.begin(); same >= limits_.maxPagesPerPeer && it != pages_.end();) {
      const PagePtr c = *it++;
      if (c->peer == peer) {
        drop(c); // the oldest of its own
        --same;
      }
    }
  }
  while (!pages_.empty() && pages_.size() >= limits_.maxPages) {
    // The oldest page from the network first; a page on this machine only for another one.
    auto victim = std::find_if(pages_.begin(), pages_.end(), [](const PagePtr& c) { return !c->local; });
    if (victim == pages_.end()) {
      if (!local) {
        return false;
      }
      victim = pages_.begin();
    }
    drop(*victim);
  }
  return true;
}

bool EventPages::take(asio::ip::tcp::socket socket, const asio::ip::address& peer, bool local) {
  if (!makeRoom(peer, local)) {
    return false;
  }
  auto c = std::make_shared<Page>(std::move(socket));
  c->peer = peer;
  c->local = local;
  c->place = pages_.insert(pages_.end(), c);
  c->listed = true;
  count_ = pages_.size();
  // The head, a quick reconnect after a drop, the look (first, so the page shows the track in
  // it from the start) and what plays now.
  push(c, std::string(kEventStreamHead) + "retry: 2000\n" + broadcastLook_ + "data: " +
              eventJson(nowPlaying().current()) + "\n\n");
  watch(c);
  if (!keepAliveArmed_) {
    armKeepAlive();
  }
  if (!ownFilesArmed_) {
    lookAtOwnFiles();
    armOwnFilesCheck();
  }
  return true;
}

void EventPages::closeAll() {
  keepAliveTimer_.cancel();
  ownFilesTimer_.cancel();
  while (!pages_.empty()) {
    drop(pages_.front());
  }
}

// A page sends nothing after its head; reading tells when it has gone.
void EventPages::watch(const PagePtr& c) {
  c->socket.async_wait(asio::ip::tcp::socket::wait_read, [this, c](const asio::error_code& ec) {
    if (!c->listed) {
      return;
    }
    for (;;) {
      asio::error_code readError = ec;
      std::size_t n = 0;
      if (!readError) {
        n = c->socket.read_some(asio::buffer(scratch_), readError);
      }
      if (readError == asio::error::would_block || readError == asio::error::try_again) {
        watch(c);
        return;
      }
      if (readError == asio::error::interrupted) {
        continue;
      }
      if (readError || n == 0) {
        drop(c);
        return;
      }
      // Whatever it sent is of no use: read and forgotten.
    }
  });
}

void EventPages::push(const PagePtr& c, std::string_view bytes) {
  if (c->queued.size() + bytes.size() > limits_.backlogBytes) {
    drop(c); // it stopped reading: dropped, not waited for
    return;
  }
  c->queued.append(bytes);
  if (!c->writing) {
    flush(c);
  }
}

void EventPages::flush(const PagePtr& c) {
  c->sending.swap(c->queued);
  c->writing = true;
  c->writeStarted = Clock::now();
  asio::async_write(c->socket, asio::buffer(c->sending), [this, c](const asio::error_code& ec, std::size_t) {
    c->writing = false;
    c->sending.clear();
    if (!c->listed) {
      return;
    }
    if (ec) {
      drop(c);
      return;
    }
    if (!c->queued.empty()) {
      flush(c);
    }
  });
}

void EventPages::drop(PagePtr c) { // a copy: `c` may be the list's own entry
  if (!c->listed) {
    return;
  }
  pages_.erase(c->place);
  c->listed = false;
  count_ = pages_.size();
  asio::error_code ec;
  c->socket.close(ec); // its wait and write end with operation_aborted
}

void EventPages::toEveryPage(std::string_view event) {
  for (auto it = pages_.begin(); it != pages_.end();) {
    const PagePtr c = *it++; // pushing may drop it
    push(c, event);
  }
}

void EventPages::broadcastNowPlaying() {
  if (const std::uint64_t cards = nowPlaying().testCards(); cards != broadcastTestCards_) {
    broadcastTestCards_ = cards;
    toEveryPage(kTestCardEvent);
  }
  const NowPlaying now = nowPlaying().current();
  if (now.serial == broadcastSerial_) {
    return; // several changes, one task: this one already went out
  }
  broadcastSerial_ = now.serial;
  toEveryPage("data: " + eventJson(now) + "\n\n");
}

void EventPages::showLook() {
  asio::post(io_, [this] { sendLookIfChanged(); });
}

void EventPages::sendLookIfChanged() {
  std::string look = overlayLookEvent(*cfg.get());
  if (look == broadcastLook_) {
    return;
  }
  broadcastLook_ = std::move(look);
  toEveryPage(broadcastLook_);
}

void EventPages::armKeepAlive() {
  if (pages_.empty()) {
    keepAliveArmed_ = false;
    return;
  }
  keepAliveArmed_ = true;
  keepAliveTimer_.expires_after(limits_.keepAlive);
  keepAliveTimer_.async_wait([this](const asio::error_code& ec) {
    if (ec == asio::error::operation_aborted) {
      keepAliveArmed_ = false;
      return;
    }
    const auto stalled = Clock::now() - 2 * limits_.keepAlive;
    for (auto it = pages_.begin(); it != pages_.end();) {
      const PagePtr c = *it++;
      if (c->writing && c->writeStarted < stalled) {
        drop(c); // its last write has not gone out for two periods
      } else {
        push(c, ": keep-alive\n\n");
      }
    }
    armKeepAlive();
  });
}

void EventPages::armOwnFilesCheck() {
  if (pages_.empty()) {
    ownFilesArmed_ = false;
    return;
  }
  ownFilesArmed_ = true;
  ownFilesTimer_.expires_after(limits_.ownFilesCheck);
  ownFilesTimer_.async_wait([this](const asio::error_code& ec) {
    if (ec == asio::error::operation_aborted) {
      ownFilesArmed_ = false;
      return;
    }
    lookAtOwnFiles();
    armOwnFilesCheck();
  });
}

void EventPages::lookAtOwnFiles() {
  std::map<std::string, std::string> now = ownDesignStamps(); // the watcher's last reading: no disk here
  if (!ownFiles_) {
    ownFiles_ = std::move(now); // what the pages opened with
    return;
  }
  if (now == *ownFiles_) {
    return;
  }
  // Every design that is new, gone or written: its pages load it again.
  nlohmann::json changed = nlohmann::json::array();
  for (const auto& [name, stamp] : now) {
    if (const auto was = ownFiles_->find(name); was == ownFiles_->end() || was->second != stamp) {
      changed.push_back(name);
    }
  }
  for (const auto& [name, stamp] : *ownFiles_) {
    if (!now.contains(name)) {
      changed.push_back(name);
    }
  }
  ownFiles_ = std::move(now);
  sendLookIfChanged(); // a saved design that came or went
  toEveryPage("event: files\ndata: {\"changed\":" + changed.dump() + "}\n\n");
}

} // namespace cuewire
