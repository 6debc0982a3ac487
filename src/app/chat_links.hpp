// The stream's chat while Cuewire runs, built from the settings: the Twitch account and the
// chat answering in it, the Discord poster, and the announcements of what the overlay shows
// (each showing once, after the on-air delay, none for a track skipped within seconds). A save
// that changes one of the chat's keys builds it again.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "chat/announcer.hpp"
#include "chat/discord.hpp"
#include "chat/twitch_account.hpp"
#include "chat/twitch_chat.hpp"
#include "core/config.hpp"
#include "publish/now_playing.hpp"
#include "server/settings_page.hpp"

namespace cuewire {

// What the chat says of the track the audience sees now.
chat::ChatTrack chatTrack(const NowPlaying& np);

// The keys of the chat: a save that changed one builds it again.
bool chatSettingsDiffer(const Config& a, const Config& b);

class ChatLinks {
public:
  // Starts what `settings` turn on: nothing at all without a channel or a webhook. The Twitch
  // connection and the Discord poster of `previous` are taken over while their keys stay as
  // they were, so a save of something else drops no connection. `settle` is how long a shown
  // track must stay before it is announced.
  explicit ChatLinks(const Config& settings, const ChatLinks* previous = nullptr,
                     std::chrono::milliseconds settle = chat::kSettleTime);
  ~ChatLinks();
  ChatLinks(const ChatLinks&) = delete;
  ChatLinks& operator=(const ChatLinks&) = delete;

  // For the settings page: {"twitch":{...},"discord":{...}}.
  nlohmann::json state() const;
  // "Mit Twitch verbinden": the device code sign-in.
  std::expected<void, std::string> connectTwitch();
  // The test line in the chat (sent once connected).
  std::expected<void, std::string> sayTest();

  struct Twitch;

private:
  std::optional<chat::Shown> shown() const;
  void announce(const chat::Shown& shown);

  std::shared_ptr<Twitch> twitch_;
  bool announceTracks_ = false;
  std::string webhook_;
  std::shared_ptr<chat::DiscordPoster> discord_;
  std::string discordProblem_; // a webhook that cannot be used
  std::unique_ptr<chat::Announcer> announcer_;
  int listener_ = -1;
};

// The running one, built at the start and again by a save that changed the chat's keys (taking
// over from the one before what did not change).
void startChat(const Config& settings);
std::shared_ptr<ChatLinks> runningChat();
// Waits until the links that saves replaced have ended, at most `limit`; false if some still
// run. For an orderly end (the program itself ends without waiting for them).
bool waitForRetiredChats(std::chrono::milliseconds limit);
// The settings page's view of the running one.
ChatPanel runningChatPanel();

} // namespace cuewire
