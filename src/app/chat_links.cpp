#include "app/chat_links.hpp"

#include <charconv>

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

// The library's own cover of `url` (http://HOST:PORT/cover/ID as this Cuewire makes them), when
// it still holds it: Discord cannot fetch it from this machine, so its bytes go along.
std::optional<CoverImage> ownCover(const std::string& url) {
  const auto at = url.rfind("/cover/");
  if (at == std::string::npos) {
    return std::nullopt;
  }
  const std::string id = url.substr(at + 7);
  const auto settings = cfg.get();
  if (id.size() != kCoverIdDigits || url != libraryCoverURL(coverHost(*settings), settings->BroadcastPort, id)) {
    return std::nullopt;
  }
  return coverCache().find(id);
}

std::mutex runningMu;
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

ChatLinks::ChatLinks(const Config& settings, std::chrono::milliseconds settle) {
  if (const auto channel = chat::channelName(settings.TwitchChannel)) {
    channel_ = *channel;
    announceTracks_ = settings.TwitchAnnounce;
    chat::TwitchAccountOptions account;
    account.clientId = settings.TwitchClientId;
    account.pastedToken = settings.TwitchToken;
    account.tokenFile = cfgPath().parent_path() / chat::kTokenFileName;
    if (auto base = chat::twitchIdBase()) {
      account.base = *base;
    } else {
      logWarn("Twitch: " + base.error());
    }
    account.signedIn = [this] {
      std::lock_guard lock(chatMu_);
      if (chat_) {
        chat_->retryNow();
      }
    };
    account_ = std::make_unique<chat::TwitchAccount>(std::move(account));

    chat::TwitchChatOptions options;
    options.channel = channel_;
    options.commands = settings.TwitchCommands;
    if (!settings.TwitchFormat.empty()) {
      options.format = settings.TwitchFormat;
    }
    options.login = [this](bool refresh) { return account_->login(refresh); };
    options.connect = connectChat;
    options.nowPlaying = []() -> std::optional<chat::ChatTrack> {
      const NowPlaying np = nowPlaying().current();
      if (np.detection == 0) {
        return std::nullopt;
      }
      return chatTrack(np);
    };
    std::lock_guard lock(chatMu_);
    chat_ = std::make_unique<chat::TwitchChat>(std::move(options));
  }
  if (!settings.DiscordWebhook.empty()) {
    if (auto webhook = chat::serviceUrl(settings.DiscordWebhook)) {
      discord_ = std::make_unique<chat::DiscordPoster>(*webhook);
    } else {
      discordProblem_ = "discordWebhook " + webhook.error();
      logWarn("Discord: " + discordProblem_);
    }
  }
  if ((chat_ && announceTracks_) || discord_) {
    announcer_ = std::make_unique<chat::Announcer>([this] { return shown(); },
                                                   std::vector<chat::Announcer::Sink>{
                                                       [this](const chat::Shown& s) { announce(s); }},
                                                   settle);
    chat::Announcer* a = announcer_.get();
    listener_ = nowPlaying().listen([a] { a->changed(); });
  }
}

ChatLinks::~ChatLinks() {
  if (listener_ >= 0) {
    nowPlaying().stopListening(listener_);
  }
  announcer_.reset();
  discord_.reset();
  {
    std::lock_guard lock(chatMu_);
    chat_.reset();
  }
  account_.reset();
}

std::optional<chat::Shown> ChatLinks::shown() const {
  const NowPlaying np = nowPlaying().current();
  if (np.detection == 0) {
    return std::nullopt;
  }
  return chat::Shown{static_cast<std::int64_t>(np.detection), chatTrack(np), np.coverUrl};
}

void ChatLinks::announce(const chat::Shown& shown) {
  if (chat_ && announceTracks_) {
    chat_->announce(shown.track);
  }
  if (discord_) {
    chat::DiscordPost post;
    post.track = shown.track;
    if (auto own = ownCover(shown.coverUrl)) {
      post.cover = own->bytes;
      post.coverType = own->type;
    } else if (shown.coverUrl.starts_with("https://") || shown.coverUrl.starts_with("http://")) {
      post.coverUrl = shown.coverUrl;
    }
    discord_->post(std::move(post));
  }
}

Json ChatLinks::state() const {
  Json twitch = {{"on", chat_ != nullptr}};
  if (account_) {
    const chat::TwitchAccountStatus a = account_->status();
    twitch["account"] = {{"phase", accountPhase(a.phase)},
                         {"login", a.login},
                         {"code", a.userCode},
                         {"uri", a.verificationUri},
                         {"problem", a.problem}};
  }
  if (chat_) {
    const chat::TwitchChatStatus c = chat_->status();
    twitch["chat"] = {{"phase", chatPhase(c.phase)}, {"channel", c.channel}, {"login", c.login}, {"problem", c.problem}};
  }
  Json discord = {{"on", discord_ != nullptr}, {"problem", discord_ ? discord_->lastProblem() : discordProblem_}};
  return Json{{"twitch", twitch}, {"discord", discord}};
}

std::expected<void, std::string> ChatLinks::connectTwitch() {
  if (!account_) {
    return std::unexpected(std::string("twitchChannel is not set"));
  }
  return account_->startSignIn();
}

std::expected<void, std::string> ChatLinks::sayTest() {
  if (!chat_) {
    return std::unexpected(std::string("twitchChannel is not set"));
  }
  chat_->say(std::string(chat::kTestLine));
  return {};
}

void startChat(const Config& settings) {
  std::shared_ptr<ChatLinks> before;
  {
    std::lock_guard lock(runningMu);
    before = std::move(running);
  }
  before.reset(); // the old connection ends before the new one is made
  auto next = std::make_shared<ChatLinks>(settings);
  std::lock_guard lock(runningMu);
  running = std::move(next);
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
