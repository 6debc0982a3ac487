/*
 * Holds a hub's current track, recent tracks and listeners, and writes tracks as JSON. Changes are
 * made under mu_ and announced by notify after its release, so a listener may call current() or
 * recent() without a deadlock. Detection numbers decide what is accepted, whatever order the calls
 * arrive in.
 */
#include "publish/now_playing.hpp"

#include <ctime>

#include "core/text.hpp"
#include "platform/system.hpp"

namespace cuewire {
std::string eventMembers(const NowPlaying& np) {
  using text::JsonEscape;
  return "\"artist\":" + text::jsonQuote(np.artist, JsonEscape::htmlSafe) +
         ",\"title\":" + text::jsonQuote(np.title, JsonEscape::htmlSafe) +
         ",\"coverUrl\":" + text::jsonQuote(np.coverUrl, JsonEscape::htmlSafe) +
         collection::detailsJsonMembers(np.details);
}

// Built by appending: GCC 12 warns falsely (-Wrestrict, its bug 105329) about `"{" + text`
// in optimised builds.
std::string eventJson(const NowPlaying& np) {
  std::string out = "{";
  out += eventMembers(np);
  out += '}';
  return out;
}

std::string nowPlayingJson(const NowPlaying& np) {
  std::string out = "{";
  out += eventMembers(np);
  out += ",\"startedAt\":";
  // The epoch stands for "nothing played yet" and becomes null instead of a 1970 date.
  if (np.startedAt != std::chrono::system_clock::time_point{}) {
    out += '"';
    out += platform::utcText(np.startedAt);
    out += '"';
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

NowPlaying NowPlayingHub::current() const {
  std::lock_guard lock(mu_);
  return now_;
}

std::vector<NowPlaying> NowPlayingHub::recent() const {
  std::lock_guard lock(mu_);
  return {recent_.begin(), recent_.end()};
}

void NowPlayingHub::trackStarted(std::uint64_t detection, std::string artist, std::string title,
                                 std::chrono::system_clock::time_point at, collection::Details details) {
  {
    std::lock_guard lock(mu_);
    // If 7 is showing and 6 arrives late, 6 is dropped; so is a second 7.
    if (detection <= now_.detection) {
      return; // a later detection got here first
    }
    now_.detection = detection;
    now_.artist = std::move(artist);
    now_.title = std::move(title);
    now_.coverUrl.clear();
    now_.startedAt = at;
    now_.details = std::move(details);
    // Raised before the push below, so the copy in recent_ carries the new serial.
    ++now_.serial;
    if (recent_.size() == kRecentTracks) {
      recent_.pop_front();
    }
    recent_.push_back(now_);
  }
  notify();
}

void NowPlayingHub::coverFound(std::uint64_t detection, std::string coverUrl) {
  {
    std::lock_guard lock(mu_);
    // A slow lookup may end after the next track began; its cover must not land on that one. An
    // empty or unchanged URL causes no notification.
    if (detection != now_.detection || coverUrl.empty() || coverUrl == now_.coverUrl) {
      return;
    }
    now_.coverUrl = std::move(coverUrl);
    ++now_.serial;
    recent_.back().coverUrl = now_.coverUrl; // the track of now_, pushed when it started
  }
  notify();
}

void NowPlayingHub::showTestCard() {
  {
    std::lock_guard lock(mu_);
    // Neither now_ nor its serial changes, so listeners can tell a test card only by this count.
    ++testCards_;
  }
  notify();
}

std::uint64_t NowPlayingHub::testCards() const {
  std::lock_guard lock(mu_);
  return testCards_;
}

int NowPlayingHub::listen(Listener listener) {
  std::lock_guard lock(listenersMu_);
  listeners_.emplace_back(++nextListener_, std::move(listener));
  return nextListener_;
}

void NowPlayingHub::stopListening(int id) {
  std::lock_guard lock(listenersMu_);
  // notify holds the same mutex while it calls listeners, so this waits for a running round to
  // end. A listener that called listen or stopListening would lock the mutex twice.
  std::erase_if(listeners_, [id](const auto& l) { return l.first == id; });
}

void NowPlayingHub::reset() {
  std::lock_guard lock(mu_);
  // Sets detection back to 0, so numbering may start from 1 again. Listeners stay and are not
  // told.
  now_ = {};
  recent_.clear();
}

void NowPlayingHub::notify() {
  std::lock_guard lock(listenersMu_);
  for (const auto& l : listeners_) {
    l.second();
  }
}

NowPlayingHub& nowPlaying() {
  static NowPlayingHub hub;
  return hub;
}

NowPlayingHub& heardNow() {
  static NowPlayingHub hub;
  return hub;
}

} // namespace cuewire
