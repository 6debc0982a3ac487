/*
 * Keeps one background thread busy with attempts: get a login, open a connection, serve it until
 * it ends, pause, start over. Other threads meet it only through state under mutex_: the inbox, a
 * status that is copied out, and the flags that end a pause. While a connection lasts, each pass
 * moves inbox lines into the pacing once the channel is joined, sends what the pacing releases,
 * then reads one line and acts on it. A session that ends just returns, and run() decides how soon
 * the next attempt comes.
 */
#include "chat/twitch_chat.hpp"

#include "chat/irc.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <optional>

namespace cuewire::chat {
namespace {

using Clock = ChatClock;

} // namespace

// The thread starts last, when the channel is in status_ and the other members are built, because
// run() uses them at once.
TwitchChat::TwitchChat(TwitchChatOptions options) : options_(std::move(options)) {
  status_.channel = options_.channel;
  thread_ = std::thread([this] { run(); });
}

TwitchChat::~TwitchChat() {
  {
    // Set under the lock, so waitFor() cannot check the flag, miss the change and then sleep
    // through the notification.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // A running session sees the flag at its next pass, so this can take as long as a read or send
  // already under way.
  thread_.join();
}

void TwitchChat::say(std::string text) {
  {
    std::lock_guard lock(mutex_);
    // Making room first keeps the inbox within its limit: with eight lines waiting, the ninth
    // pushes out the first.
    while (inbox_.size() >= kMaxInbox) {
      inbox_.pop_front();
    }
    inbox_.push_back(std::move(text));
  }
  wake_.notify_all();
}

// The line is put together on the caller's thread; options_ is not changed after construction, so
// reading it needs no lock.
void TwitchChat::announce(const ChatTrack& track) { say(trackLine(options_.format, track)); }

TwitchChatStatus TwitchChat::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void TwitchChat::setStatus(TwitchChatStatus::Phase phase, std::string login, std::string problem) {
  std::lock_guard lock(mutex_);
  status_.phase = phase;
  status_.login = std::move(login);
  status_.problem = std::move(problem);
}

// One warning per cause and outage: the same cause again, attempt after attempt (or taking
// turns with another), is a debug line until a connection stayed up.
void TwitchChat::trouble(const std::string& cause) {
  bool repeated = false;
  {
    std::lock_guard lock(mutex_);
    repeated = saidCauses_.contains(cause);
    if (!repeated && saidCauses_.size() < kMaxCausesSaid) {
      saidCauses_.insert(cause);
    }
    status_.phase = TwitchChatStatus::Phase::waiting;
    status_.problem = cause;
  }
  // Logged after the lock is released, so a slow log does not hold up status() or say().
  if (repeated) {
    logDebug("Twitch chat: " + cause);
  } else {
    logWarn("Twitch chat: " + cause + " \u2014 trying again in the background");
  }
}

bool TwitchChat::waitFor(std::chrono::milliseconds pause) {
  std::unique_lock lock(mutex_);
  // A flag raised before the wait ends it at once. A new inbox line does not, so say() never
  // shortens the pause between attempts.
  wake_.wait_for(lock, pause, [this] { return stopping_ || retryNow_; });
  // One retryNow() ends one wait. Called during a live session, it stays set and skips the pause
  // after that session.
  retryNow_ = false;
  return !stopping_;
}

void TwitchChat::retryNow() {
  {
    std::lock_guard lock(mutex_);
    retryNow_ = true;
  }
  wake_.notify_all();
}

void TwitchChat::run() {
  Backoff backoff(options_.jitter, options_.backoffFirst, options_.backoffLongest);
  ChatPacing pacing(options_.pacing);
  bool refreshNext = false;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        return;
      }
      status_.phase = TwitchChatStatus::Phase::connecting;
    }
    // The request is taken and cleared before the attempt, so one refusal leads to one refresh.
    // Refused with login(false): login(true) follows at once; refused again: pause, then
    // login(false).
    const bool refreshing = refreshNext;
    refreshNext = false;
    auto login = options_.login(refreshing);
    if (!login) {
      trouble(login.error());
      if (!waitFor(backoff.next())) {
        return;
      }
      continue;
    }
    auto line = options_.connect();
    if (!line) {
      trouble("no connection to the chat: " + line.error());
      if (!waitFor(backoff.next())) {
        return;
      }
      continue;
    }
    session(**line, *login, refreshNext, backoff, pacing);
    // A refused login is tried once more at once with a refreshed token; a loss or a
    // refusal after that waits.
    if (refreshNext && !refreshing) {
      continue;
    }
    refreshNext = false;
    if (!waitFor(backoff.next())) {
      return;
    }
  }
}

void TwitchChat::session(platform::LineConnection& line, const ChatLogin& login, bool& refreshNext, Backoff& backoff,
                         ChatPacing& pacing) {
  IrcSession irc(login.token, text::toLower(login.login), options_.channel);
  std::optional<Clock::time_point> joinedAt;
  bool stable = false;
  bool dropsSaid = false; // the connection's queue overflowed, and it was said
  // On false the loss is already reported through trouble(), so callers only have to return.
  const auto send = [&](const std::string& out) {
    if (auto sent = line.send(out, options_.sendLimit); !sent) {
      trouble("the connection to the chat was lost: " + sent.error());
      return false;
    }
    return true;
  };
  for (const std::string& greeting : irc.greeting()) {
    if (!send(greeting)) {
      return;
    }
  }
  auto lastHeard = Clock::now();
  bool pinged = false; // a PING of ours waits for an answer since pingSent
  Clock::time_point pingSent{};
  for (;;) {
    std::deque<std::string> said;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        return;
      }
      // Before the join the lines stay in the inbox and survive a failed attempt. The swap is
      // short, so say() never waits for a send.
      if (irc.joined()) {
        said.swap(inbox_);
      }
    }
    for (std::string& text : said) {
      pacing.queue(privmsgLine(options_.channel, text));
    }
    while (auto out = pacing.next(Clock::now())) {
      if (!send(*out)) {
        return;
      }
    }
    auto wait = options_.poll;
    if (const auto wake = pacing.wakeAt(Clock::now())) {
      // With a poll of 200 ms, a line due in 50 ms gives a 50 ms read and one due in 3 s gives 200
      // ms. The lower bound lifts a wait that is past or rounds down to zero.
      wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(*wake - Clock::now()),
                        std::chrono::milliseconds(1), options_.poll);
    }
    auto got = line.readLine(wait);
    if (!got) {
      trouble("the connection to the chat was lost: " + got.error());
      return;
    }
    const auto now = Clock::now();
    if (!dropsSaid && line.droppedLines() > 0) {
      dropsSaid = true;
      logWarn("Twitch chat: the chat's server sent more lines than could be read; the oldest were dropped");
    }
    // Checked before the empty read is handled, so a joined but silent chat becomes stable too.
    if (joinedAt && !stable && now - *joinedAt >= options_.stableAfter) {
      // A good connection: the next loss waits the shortest time again and is warned of.
      stable = true;
      backoff.reset();
      std::lock_guard lock(mutex_);
      saidCauses_.clear();
      earlyReconnects_ = 0;
    }
    if (!*got) {
      // By default six minutes of silence bring the PING and 30 more seconds end the session. Any
      // line counts as the answer, since each one clears pinged.
      if (pinged && now - pingSent > options_.pingAnswer) {
        trouble("the chat's server did not answer for " + text::formatDuration(options_.quietBeforePing + options_.pingAnswer));
        return;
      }
      if (!pinged && now - lastHeard > options_.quietBeforePing) {
        pinged = true;
        pingSent = now;
        if (!send("PING :tmi.twitch.tv")) {
          return;
        }
      }
      continue;
    }
    lastHeard = now;
    pinged = false;
    IrcSession::Step step = irc.take(**got);
    if (!step.problem.empty()) {
      logDebug("Twitch chat: a line that is no IRC (" + step.problem + ") was passed over");
      continue;
    }
    // These replies go straight to the connection, outside the pacing.
    for (const std::string& out : step.send) {
      if (!send(out)) {
        return;
      }
    }
    switch (step.event) {
    case IrcSession::Event::joined:
      joinedAt = now;
      {
        std::lock_guard lock(mutex_);
        status_.phase = TwitchChatStatus::Phase::connected;
        status_.login = irc.nick();
        status_.problem.clear();
      }
      logOK("Twitch chat: #" + options_.channel + " as " + irc.nick());
      break;
    case IrcSession::Event::loginFailed:
      refreshNext = true;
      trouble("Twitch refused the login (" + step.notice + ")");
      return;
    case IrcSession::Event::reconnectAsked: {
      // Twitch's own maintenance asks now and then: a new connection at once. A server that
      // asks again right after each join waits its backoff, and is warned of once.
      logDebug("Twitch chat: the server asked for a new connection");
      bool again = false;
      {
        std::lock_guard lock(mutex_);
        // The count runs across connections until one is stable: the first early request makes it
        // 1 and passes quietly, the second makes it 2 and is reported.
        again = !stable && ++earlyReconnects_ >= 2;
      }
      if (again) {
        trouble("the chat's server asks for a new connection right after each join");
      } else if (stable) {
        backoff.reset();
      }
      return;
    }
    case IrcSession::Event::message: {
      const std::string_view text = step.message.params.back();
      const auto command = commandOf(text, options_.commands);
      if (!command) {
        break;
      }
      if (!pacing.commandAllowed(*command, now)) {
        logDebug("Twitch chat: " + *command + " was answered less than 10 s ago");
        break;
      }
      const auto track = options_.nowPlaying ? options_.nowPlaying() : std::nullopt;
      const std::string answer = track ? trackLine(options_.format, *track) : std::string(kNoTrackYet);
      // Only queued here: the answer leaves on a later pass, when the pacing allows it.
      if (pacing.queue(privmsgLine(options_.channel, answer, step.message.tag("id")))) {
        logDebug("Twitch chat: too many answers waiting; the oldest was dropped");
      }
      break;
    }
    case IrcSession::Event::none:
    case IrcSession::Event::loggedIn:
      break;
    }
  }
}

} // namespace cuewire::chat
