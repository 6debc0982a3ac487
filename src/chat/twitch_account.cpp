/*
 * Keeps one Twitch sign-in usable: a background thread polls a pending device code and checks or
 * renews the token, while login() hands out the same token to callers. Both sides meet in fresh(),
 * which works on a copy of the tokens and records the outcome through keep() or lapsed(). work_
 * lets one change of the tokens run at a time, and mu_ guards the fields status() reads. Where
 * both are needed work_ is taken first, and mu_ is never held during a request.
 */
#include "chat/twitch_account.hpp"

#include "core/log.hpp"

namespace cuewire::chat {
namespace {

using Steady = std::chrono::steady_clock;

constexpr std::int64_t kRetryAfterFailure = 60; // seconds before a failed check is tried again

} // namespace

// A pasted token leaves the file unread and the phase at signedOut until its first validation. A
// missing file is no problem to report; an unreadable one is.
TwitchAccount::TwitchAccount(TwitchAccountOptions options) : options_(std::move(options)) {
  if (options_.pastedToken.empty()) {
    auto stored = readTokenFile(options_.tokenFile);
    if (!stored) {
      status_.problem = stored.error();
    } else if (*stored) {
      tokens_ = std::move(**stored);
      status_.phase = TwitchAccountStatus::Phase::signedIn;
      status_.login = tokens_->login;
    }
  }
  // Started last: the fields above are set without mu_, and run() reads them as soon as the thread
  // lives.
  thread_ = std::thread([this] { run(); });
}

TwitchAccount::~TwitchAccount() {
  {
    // Set under mu_, so the thread cannot miss it between testing stopping_ and going to sleep.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Waits for a request under way, as the thread looks at stopping_ once per round.
  thread_.join();
}

// Wall clock time, because expiry times go to disk and must still mean something after a restart;
// the spacing of polls uses the steady clock instead. Some callers hold mu_, so options_.now must
// not call back into this object.
std::int64_t TwitchAccount::now() const {
  if (options_.now) {
    return options_.now();
  }
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TwitchAccountStatus TwitchAccount::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

std::expected<ChatLogin, std::string> TwitchAccount::login(bool refresh) {
  // A caller that waited here for a renewal then reads the new pair, not the refresh token that
  // was just spent.
  std::lock_guard work(work_);
  return fresh(refresh);
}

// The newest pair is on disk before it is used: the refresh token it replaced is spent.
std::expected<void, std::string> TwitchAccount::keep(TwitchTokens tokens) {
  auto written = writeTokenFile(options_.tokenFile, tokens);
  // Memory takes the tokens even when the write failed; the error goes back to the caller, and the
  // sign-in works until the process ends.
  std::lock_guard lock(mu_);
  tokens_ = std::move(tokens);
  status_.phase = TwitchAccountStatus::Phase::signedIn;
  status_.login = tokens_->login;
  status_.problem.clear();
  lapseSaid_ = false;
  return written;
}

// Forgets the tokens in memory and leaves the token file as it is. The warning is logged once,
// until keep() clears lapseSaid_, and after mu_ is released.
void TwitchAccount::lapsed(const std::string& problem) {
  bool say = false;
  {
    std::lock_guard lock(mu_);
    tokens_.reset();
    validatedAt_ = 0;
    status_.phase = TwitchAccountStatus::Phase::needsSignIn;
    status_.problem = problem;
    say = !lapseSaid_;
    lapseSaid_ = true;
  }
  if (say) {
    logWarn("Twitch: " + problem + " \u2014 connect again on the settings page");
  }
}

std::expected<ChatLogin, std::string> TwitchAccount::fresh(bool forceRefresh) {
  const std::int64_t t = now();
  // A pasted token has no refresh token, so forceRefresh can do no more here than skip the cached
  // answer and validate again.
  if (!options_.pastedToken.empty()) {
    {
      std::lock_guard lock(mu_);
      if (!forceRefresh && validatedAt_ != 0 && t - validatedAt_ < options_.validateEvery.count()) {
        return ChatLogin{options_.pastedToken, status_.login};
      }
    }
    auto v = validateToken(options_.http, options_.base, options_.pastedToken);
    std::lock_guard lock(mu_);
    if (!v) {
      // Any other failure, such as no connection, says nothing about the token: the phase stays
      // and the problem alone is updated.
      if (v.error().invalid) {
        status_.phase = TwitchAccountStatus::Phase::needsSignIn;
        status_.problem = "the token in twitchToken is not valid: " + v.error().problem;
      } else {
        status_.problem = v.error().problem;
      }
      return std::unexpected(status_.problem);
    }
    validatedAt_ = t;
    status_.phase = TwitchAccountStatus::Phase::signedIn;
    status_.login = v->login;
    status_.problem.clear();
    return ChatLogin{options_.pastedToken, v->login};
  }

  std::optional<TwitchTokens> tokens;
  std::int64_t validatedAt = 0;
  {
    std::lock_guard lock(mu_);
    // Copied so that the requests below run without mu_. The copy cannot go stale, since whatever
    // replaces tokens_ holds work_.
    tokens = tokens_;
    validatedAt = validatedAt_;
    if (!tokens) {
      return std::unexpected(status_.problem.empty() ? std::string("not signed in to Twitch: connect on the settings page")
                                                     : status_.problem);
    }
  }
  bool refreshed = false;
  const auto renew = [&]() -> std::expected<void, std::string> {
    if (tokens->refresh.empty()) {
      lapsed("the sign-in cannot be renewed");
      return std::unexpected(std::string("the sign-in cannot be renewed"));
    }
    auto next = refreshTokens(options_.http, options_.base, options_.clientId, tokens->refresh, t);
    if (!next) {
      // A refusal ends the sign-in; when Twitch is merely out of reach the pair is kept for
      // another try.
      if (next.error().revoked) {
        lapsed(next.error().problem);
      }
      return std::unexpected(next.error().problem);
    }
    // The answer to a refresh carries no login, so the known one is carried over.
    next->login = tokens->login;
    if (auto kept = keep(*next); !kept) {
      logWarn("Twitch: " + kept.error() + "; the renewed sign-in is used until Cuewire ends");
    }
    tokens = std::move(*next);
    // Zero makes the check below validate the new token at once, and `refreshed` keeps it from
    // being renewed a second time.
    validatedAt = 0;
    refreshed = true;
    return {};
  };
  // An expiry of 0 means unknown and does not trigger a renewal. With refreshAhead at 600 s and
  // expiry at 10000, time 9400 leaves 600 s and does nothing, 9401 leaves 599 s and renews.
  if (forceRefresh || (tokens->expiresAt != 0 && tokens->expiresAt - t < options_.refreshAhead.count())) {
    if (auto r = renew(); !r) {
      return std::unexpected(r.error());
    }
  }
  if (validatedAt == 0 || t - validatedAt >= options_.validateEvery.count()) {
    auto v = validateToken(options_.http, options_.base, tokens->access);
    // Twitch can refuse a token before its expiry, so one renewal and a second check come before
    // the sign-in counts as lapsed.
    if (!v && v.error().invalid && !refreshed) {
      if (auto r = renew(); !r) {
        return std::unexpected(r.error());
      }
      v = validateToken(options_.http, options_.base, tokens->access);
    }
    if (!v) {
      if (v.error().invalid) {
        lapsed(v.error().problem);
      }
      return std::unexpected(v.error().problem);
    }
    if (v->login != tokens->login) {
      tokens->login = v->login;
      static_cast<void>(keep(*tokens));
    }
    // Twitch's own count of the remaining time replaces the computed expiry, in memory and not on
    // disk.
    if (v->expiresIn.count() > 0) {
      tokens->expiresAt = t + v->expiresIn.count();
    }
    std::lock_guard lock(mu_);
    validatedAt_ = t;
    if (tokens_) {
      tokens_->expiresAt = tokens->expiresAt;
    }
  }
  return ChatLogin{tokens->access, tokens->login};
}

std::expected<void, std::string> TwitchAccount::startSignIn() {
  if (options_.clientId.empty()) {
    return std::unexpected(std::string("twitchClientId is not set: the sign-in needs the client ID of your Twitch application"));
  }
  auto code = requestDeviceCode(options_.http, options_.base, options_.clientId);
  if (!code) {
    return std::unexpected(code.error());
  }
  {
    // The request is done by now, so status() was not blocked by it. Tokens already held stay in
    // use while the new code waits, and a second call replaces the first code.
    std::lock_guard lock(mu_);
    codeExpiresAt_ = now() + code->expiresIn.count();
    interval_ = code->interval;
    // The interval counts poll units: 5 with a unit of 1 s waits 5 s, with a unit of 10 ms it
    // waits 50 ms.
    nextPoll_ = Steady::now() + interval_.count() * options_.pollUnit;
    status_.phase = TwitchAccountStatus::Phase::signingIn;
    status_.userCode = code->userCode;
    status_.verificationUri = code->verificationUri;
    status_.codeExpiresAt = codeExpiresAt_;
    status_.problem.clear();
    code_ = std::move(*code);
  }
  wake_.notify_all();
  return {};
}

void TwitchAccount::pollSignIn() {
  std::string deviceCode;
  {
    std::lock_guard lock(mu_);
    if (!code_) {
      return;
    }
    if (now() > codeExpiresAt_) {
      code_.reset();
      // An earlier sign-in is still in force when a new code runs out.
      status_.phase = tokens_ ? TwitchAccountStatus::Phase::signedIn : TwitchAccountStatus::Phase::signedOut;
      status_.userCode.clear();
      status_.problem = "the code expired before it was approved";
      return;
    }
    deviceCode = code_->deviceCode;
  }
  const DevicePoll poll = pollDeviceCode(options_.http, options_.base, options_.clientId, deviceCode, now());
  if (poll.kind == DevicePoll::Kind::approved) {
    // The approved answer names no account; validation supplies the login.
    auto v = validateToken(options_.http, options_.base, poll.tokens.access);
    if (v) {
      TwitchTokens tokens = poll.tokens;
      tokens.login = v->login;
      // Taken before keep(), so that a fresh() under way cannot write its older pair over this
      // one.
      std::lock_guard work(work_);
      if (auto kept = keep(tokens); !kept) {
        logWarn("Twitch: " + kept.error() + "; the sign-in is used until Cuewire ends");
      }
      {
        std::lock_guard lock(mu_);
        validatedAt_ = now();
        code_.reset();
        status_.userCode.clear();
      }
      logOK("Twitch: signed in as " + tokens.login);
      if (options_.signedIn) {
        // work_ is still held here and mu_ is not: the callback may read status() but must not
        // call login().
        options_.signedIn();
      }
      return;
    }
    std::lock_guard lock(mu_);
    code_.reset();
    status_.phase = TwitchAccountStatus::Phase::signedOut;
    status_.userCode.clear();
    status_.problem = v.error().problem;
    return;
  }
  std::lock_guard lock(mu_);
  switch (poll.kind) {
  case DevicePoll::Kind::slowDown:
    // From 5 s this goes to 10 s, then 15 s, and stays raised until the next startSignIn sets the
    // interval anew.
    interval_ += std::chrono::seconds(5);
    [[fallthrough]];
  case DevicePoll::Kind::pending:
  case DevicePoll::Kind::unreachable:
    status_.problem = poll.kind == DevicePoll::Kind::unreachable ? poll.problem : std::string();
    nextPoll_ = Steady::now() + interval_.count() * options_.pollUnit;
    break;
  case DevicePoll::Kind::failed:
    code_.reset();
    status_.phase = tokens_ ? TwitchAccountStatus::Phase::signedIn : TwitchAccountStatus::Phase::signedOut;
    status_.userCode.clear();
    status_.problem = "Twitch refused the sign-in: " + poll.problem;
    break;
  case DevicePoll::Kind::approved:
    break;
  }
}

// Wakes once per poll unit: polls a sign-in when due, and keeps the token checked (every
// validateEvery) and renewed (before it runs out), a failed check again after a minute.
void TwitchAccount::run() {
  std::int64_t retryAt = 0;
  for (;;) {
    bool pollDue = false;
    bool checkDue = false;
    {
      // What is due is decided under mu_ and done after it is released, because pollSignIn() and
      // fresh() lock it themselves.
      std::unique_lock lock(mu_);
      wake_.wait_for(lock, options_.pollUnit, [this] { return stopping_; });
      if (stopping_) {
        return;
      }
      const std::int64_t t = now();
      pollDue = code_ && Steady::now() >= nextPoll_;
      const bool haveToken = tokens_.has_value() || !options_.pastedToken.empty();
      const bool validationDue = validatedAt_ == 0 || t - validatedAt_ >= options_.validateEvery.count();
      const bool expiring = tokens_ && tokens_->expiresAt != 0 && tokens_->expiresAt - t < options_.refreshAhead.count();
      checkDue = haveToken && t >= retryAt && (validationDue || expiring);
    }
    if (pollDue) {
      pollSignIn();
    }
    if (checkDue) {
      std::lock_guard work(work_);
      // A check that fails at 1000 is tried again from 1060. This holds back the thread alone;
      // login() can still ask in between.
      retryAt = fresh(false) ? 0 : now() + kRetryAfterFailure;
    }
  }
}

} // namespace cuewire::chat
