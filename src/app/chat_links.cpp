#include "app/chat_links.hpp"

#include <charconv>
#include <condition_variable>
#include <system_error>
#include <thread>

#include "chat/irc.hpp"
#include "chat/service_url.hpp"
#include "chat/twitch_auth.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/line_connection.hpp"
#include "platform/system.hpp"
#include "publish/cover_cache.hpp"

namespace cuewire {
namespace {

using Json = nlohmann::json;

constexpr std::chrono::seconds kConnectLimit{15};

// Where the chat is reached: Twitch's own, or a test's stand-in named in the environment.
#ifndef _WIN32
std::expected<std::pair<std::string, std::uint16_t>, std::string> ircAddress() {
  const auto named = platform::environmentVariable("CUEWIRE_TWITCH_IRC");
  if (!named) {
    return std::pair<std::string, std::uint16_t>{"irc.chat.twitch.tv", 6697};
  }
  const auto colon = named->rfind(':');
  unsigned port = 0;
  const char* last = named->data() + named->size();
  const auto [end, ec] = colon == std::string::npos ? std::from_chars_result{last, std::errc::invalid_argument}
                                                     : std::from_chars(named->data() + colon + 1, last, port);
  if (colon == 0 || ec != std::errc() || end != last || port < 1 || port > 65535) {
    return std::unexpected("CUEWIRE_TWITCH_IRC is no host:port: " + text::quote(*named));
  }
  return std::pair<std::string, std::uint16_t>{named->substr(0, colon), static_cast<std::uint16_t>(port)};
}
#else
std::expected<std::string, std::string> socketAddress() {
  const auto named = platform::environmentVariable("CUEWIRE_TWITCH_WS");
  if (!named) {
    return std::string("wss://irc-ws.chat.twitch.tv:443");
  }
  if (auto checked = chat::socketUrl(*named); !checked) {
    return std::unexpected("CUEWIRE_TWITCH_WS " + checked.error() + ": " + text::quote(*named));
  }
  return *named;
}
#endif

std::expected<std::unique_ptr<platform::LineConnection>, std::string> connectChat() {
#ifndef _WIN32
  const auto address = ircAddress();
  if (!address) {
    return std::unexpected(address.error());
  }
  return platform::connectTlsLines(address->first, address->second, kConnectLimit, chat::kMaxIrcLine);
#else
  const auto address = socketAddress();
  if (!address) {
    return std::unexpected(address.error());
  }
  return platform::connectWebSocketLines(*address, kConnectLimit, chat::kMaxIrcLine);
#endif
}

std::string_view accountPhase(chat::TwitchAccountStatus::Phase p) {
  switch (p) {
  case chat::TwitchAccountStatus::Phase::signedOut:
    return "signedOut";
  case chat::TwitchAccountStatus::Phase::signingIn:
    return "signingIn";
  case chat::TwitchAccountStatus::Phase::signedIn:
    return "signedIn";
  case chat::TwitchAccountStatus::Phase::needsSignIn:
    return "needsSignIn";
  }
  return "";
}

std::string_view chatPhase(chat::TwitchChatStatus::Phase p) {
  switch (p) {
  case chat::TwitchChatStatus::Phase::connecting:
    return "connecting";
  case chat::TwitchChatStatus::Phase::connected:
    return "connected";
  case chat::TwitchChatStatus::Phase::waiting:
    return "waiting";
  }
  return "";
}

// The ID in `url` when it is one of this Cuewire's own covers (http://HOST:PORT/cover/ID):
// Discord cannot fetch those from this machine, so their bytes go along instead.
std::optional<std::string> ownCoverId(const std::string& url) {
  const auto at = url.rfind("/cover/");
  if (at == std::string::npos) {
    return std::nullopt;
  }
  std::string id = url.substr(at + 7);
  const auto settings = cfg.get();
  if (id.size() != kCoverIdDigits || url != libraryCoverURL(coverHost(*settings), settings->BroadcastPort, id)) {
    return std::nullopt;
  }
  return id;
}

std::mutex runningMu;
// Links a save replaced, still ending on their own threads.
std::mutex retiringMu;
std::condition_variable retiringDone;
int retiring = 0;
std::shared_ptr<ChatLinks> running;

} // namespace

chat::ChatTrack chatTrack(const NowPlaying& np) {
  const collection::Details& d = np.details;
  return chat::ChatTrack{.artist = np.artist,
                         .title = np.title,
                         .album = d.album,
                         .label = d.label,
                         .year = d.year > 0 ? std::to_string(d.year) : std::string(),
                         .bpm = collection::bpmText(d.bpm),
                         .key = d.key};
}

bool chatSettingsDiffer(const Config& a, const Config& b) {
  return a.TwitchChannel != b.TwitchChannel || a.TwitchClientId != b.TwitchClientId ||
         a.TwitchToken != b.TwitchToken || a.TwitchCommands != b.TwitchCommands || a.TwitchFormat != b.TwitchFormat ||
         a.TwitchAnnounce != b.TwitchAnnounce || a.DiscordWebhook != b.DiscordWebhook;
}

// The Twitch account and its chat, kept whole across a save that changed nothing of theirs.
struct ChatLinks::Twitch {
  std::string channel, clientId, token, format;
  std::vector<std::string> commands;
  std::unique_ptr<chat::TwitchAccount> account;
  std::mutex chatMu; // the account's sign-in reaches the chat
  std::unique_ptr<chat::TwitchChat> chat;

  bool sameAs(const Config& s) const {
    return chat::channelName(s.TwitchChannel) == channel && s.TwitchClientId == clientId && s.TwitchToken == token &&
           s.TwitchFormat == format && s.TwitchCommands == commands;
  }

  explicit Twitch(const Config& s)
      : channel(chat::channelName(s.TwitchChannel).value_or("")), clientId(s.TwitchClientId), token(s.TwitchToken),
        format(s.TwitchFormat), commands(s.TwitchCommands) {
    chat::TwitchAccountOptions a;
    a.clientId = clientId;
    a.pastedToken = token;
    a.tokenFile = cfgPath().parent_path() / chat::kTokenFileName;
    if (auto base = chat::twitchIdBase()) {
      a.base = *base;
    } else {
      logWarn("Twitch: " + base.error());
    }
    a.signedIn = [this] {
      std::lock_guard lock(chatMu);
      if (chat) {
        chat->retryNow();
      }
    };
    account = std::make_unique<chat::TwitchAccount>(std::move(a));

    chat::TwitchChatOptions options;
    options.channel = channel;
    options.commands = commands;
    if (!format.empty()) {
      options.format = format;
    }
    options.login = [this](bool refresh) { return account->login(refresh); };
    options.connect = connectChat;
    options.nowPlaying = []() -> std::optional<chat::ChatTrack> {
      const NowPlaying np = heardNow().current();
      if (np.detection == 0) {
        return std::nullopt;
      }
      return chatTrack(np);
    };
    std::lock_guard lock(chatMu);
    chat = std::make_unique<chat::TwitchChat>(std::move(options));
  }

  ~Twitch() {
    {
      std::lock_guard lock(chatMu);
      chat.reset();
    }
    account.reset();
  }
};

ChatLinks::ChatLinks(const Config& settings, const ChatLinks* previous, std::chrono::milliseconds settle)
    : announceTracks_(settings.TwitchAnnounce), webhook_(settings.DiscordWebhook) {
  if (chat::channelName(settings.TwitchChannel)) {
    if (previous && previous->twitch_ && previous->twitch_->sameAs(settings)) {
      twitch_ = previous->twitch_;
    } else {
      twitch_ = std::make_shared<Twitch>(settings);
    }
  }
  if (!webhook_.empty()) {
    if (previous && previous->discord_ && previous->webhook_ == webhook_) {
      discord_ = previous->discord_;
    } else if (auto webhook = chat::serviceUrl(webhook_)) {
      discord_ = std::make_shared<chat::DiscordPoster>(*webhook);
    } else {
      discordProblem_ = "discordWebhook " + webhook.error();
      logWarn("Discord: " + discordProblem_);
    }
  }
  if ((twitch_ && announceTracks_) || discord_) {
    announcer_ = std::make_unique<chat::Announcer>([this] { return shown(); },
                                                   std::vector<chat::Announcer::Sink>{
                                                       [this](const chat::Shown& s) { announce(s); }},
                                                   settle);
    chat::Announcer* a = announcer_.get();
    listener_ = heardNow().listen([a] { a->changed(); });
  }
}

ChatLinks::~ChatLinks() {
  if (listener_ >= 0) {
    heardNow().stopListening(listener_);
  }
  announcer_.reset();
}

std::optional<chat::Shown> ChatLinks::shown() const {
  const NowPlaying np = heardNow().current();
  if (np.detection == 0) {
    return std::nullopt;
  }
  return chat::Shown{static_cast<std::int64_t>(np.detection), chatTrack(np), np.coverUrl};
}

void ChatLinks::announce(const chat::Shown& shown) {
  if (twitch_ && announceTracks_) {
    twitch_->chat->announce(shown.track);
  }
  if (discord_) {
    chat::DiscordPost post;
    post.track = shown.track;
    if (const auto id = ownCoverId(shown.coverUrl)) {
      if (auto own = coverCache().find(*id)) { // gone from the cache: the post goes without a cover
        post.cover = own->bytes;
        post.coverType = own->type;
      }
    } else if (shown.coverUrl.starts_with("https://") || shown.coverUrl.starts_with("http://")) {
      post.coverUrl = shown.coverUrl;
    }
    discord_->post(std::move(post));
  }
}

Json ChatLinks::state() const {
  Json twitch = {{"on", twitch_ != nullptr}};
  if (twitch_) {
    const chat::TwitchAccountStatus a = twitch_->account->status();
    twitch["account"] = {{"phase", accountPhase(a.phase)},
                         {"login", a.login},
                         {"code", a.userCode},
                         {"uri", a.verificationUri},
                         {"problem", a.problem}};
  }
  if (twitch_) {
    const chat::TwitchChatStatus c = twitch_->chat->status();
    twitch["chat"] = {{"phase", chatPhase(c.phase)}, {"channel", c.channel}, {"login", c.login}, {"problem", c.problem}};
  }
  Json discord = {{"on", discord_ != nullptr}, {"problem", discord_ ? discord_->lastProblem() : discordProblem_}};
  return Json{{"twitch", twitch}, {"discord", discord}};
}

std::expected<void, std::string> ChatLinks::connectTwitch() {
  if (!twitch_) {
    return std::unexpected(std::string("twitchChannel is not set"));
  }
  return twitch_->account->startSignIn();
}

std::expected<void, std::string> ChatLinks::sayTest() {
  if (!twitch_) {
    return std::unexpected(std::string("twitchChannel is not set"));
  }
  twitch_->chat->say(std::string(chat::kTestLine));
  return {};
}

void startChat(const Config& settings) {
  std::shared_ptr<ChatLinks> before;
  {
    std::lock_guard lock(runningMu);
    auto next = std::make_shared<ChatLinks>(settings, running.get()); // takes over what did not change
    before = std::exchange(running, std::move(next));
  }
  // What changed ends on a thread of its own, its connection within its limit (a chat server
  // whose TLS hangs holds it for seconds): the save that called this answers at once.
  if (!before) {
    return;
  }
  {
    std::lock_guard lock(retiringMu);
    ++retiring;
  }
  const auto retired = [] {
    std::lock_guard lock(retiringMu);
    --retiring;
    retiringDone.notify_all(); // under the lock: a waiter that returns finds nothing left to touch
  };
  try {
    std::thread([old = std::move(before), retired]() mutable {
      old.reset();
      retired();
    }).detach();
  } catch (const std::system_error&) {
    retired(); // no thread to be had: the lambda went, and the old links with it, here
  }
}

bool waitForRetiredChats(std::chrono::milliseconds limit) {
  std::unique_lock lock(retiringMu);
  return retiringDone.wait_for(lock, limit, [] { return retiring == 0; });
}

std::shared_ptr<ChatLinks> runningChat() {
  std::lock_guard lock(runningMu);
  return running;
}

ChatPanel runningChatPanel() {
  const auto notRunning = [] { return std::expected<void, std::string>(std::unexpect, "the chat is starting again"); };
  return ChatPanel{.state =
                       [] {
                         const auto c = runningChat();
                         return c ? c->state() : Json(nullptr);
                       },
                   .connectTwitch =
                       [notRunning] {
                         const auto c = runningChat();
                         return c ? c->connectTwitch() : notRunning();
                       },
                   .sayTest =
                       [notRunning] {
                         const auto c = runningChat();
                         return c ? c->sayTest() : notRunning();
                       }};
}


} // namespace cuewire
