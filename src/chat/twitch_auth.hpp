// Signing in to Twitch without a password in a file: the device code grant of a public client
// (the DJ approves a code at twitch.tv/activate), the token pair kept in a file of its own,
// refreshed and validated. Every call takes the HTTPS client as a parameter, so tests hand in
// a stand-in's; no token ever appears in a returned text.
#pragma once

#include "platform/https_get.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace cuewire::chat {

using HttpCall = std::function<std::expected<platform::HttpResponse, std::string>(const platform::HttpRequest&)>;

inline constexpr std::string_view kTwitchScopes = "chat:read chat:edit";
inline constexpr std::string_view kTokenFileName = "twitch-token.json";
inline constexpr std::chrono::seconds kTwitchRequestLimit{10};
inline constexpr std::size_t kMaxTwitchAnswer = 64 * 1024;

// Twitch's sign-in server, "https://id.twitch.tv"; CUEWIRE_TWITCH_ID_URL replaces it (scheme,
// host, port) for tests. Plain http is taken only for this machine (127.0.0.1, localhost,
// [::1]): anything else is refused with the reason.
std::expected<std::string, std::string> twitchIdBase();

struct TwitchTokens {
  std::string access;
  std::string refresh;            // "" for a pasted token, which cannot be refreshed
  std::int64_t expiresAt = 0;     // seconds since 1970; 0 when unknown
  std::string login;              // the account the token belongs to, from validation
};

// twitch-token.json: nothing when there is none; an error when it cannot be read or is no
// token file of ours. Written whole, owner-only, in one step.
std::expected<std::optional<TwitchTokens>, std::string> readTokenFile(const std::filesystem::path& file);
std::expected<void, std::string> writeTokenFile(const std::filesystem::path& file, const TwitchTokens& tokens);

struct DeviceCode {
  std::string deviceCode; // the flow's secret: polled with, never shown
  std::string userCode;   // what the DJ types at the verification page
  std::string verificationUri;
  std::chrono::seconds expiresIn{0};
  std::chrono::seconds interval{5};
};
std::expected<DeviceCode, std::string> requestDeviceCode(const HttpCall& http, const std::string& base,
                                                         const std::string& clientId);

struct DevicePoll {
  enum class Kind { pending, slowDown, approved, unreachable, failed };
  Kind kind = Kind::failed;
  TwitchTokens tokens; // approved
  std::string problem; // failed: Twitch's words ("invalid device code"); unreachable: the network's
};
DevicePoll pollDeviceCode(const HttpCall& http, const std::string& base, const std::string& clientId,
                          const std::string& deviceCode, std::int64_t now);

// A new pair for the refresh token (which is spent by it). `revoked` when Twitch refused it:
// the DJ has to sign in again; otherwise the failure may pass (the network, Twitch down).
struct RefreshFailure {
  bool revoked = false;
  std::string problem;
};
std::expected<TwitchTokens, RefreshFailure> refreshTokens(const HttpCall& http, const std::string& base,
                                                          const std::string& clientId, const std::string& refreshToken,
                                                          std::int64_t now);

struct Validation {
  std::string login;
  std::string clientId;
  std::vector<std::string> scopes;
  std::chrono::seconds expiresIn{0};
};
struct ValidationFailure {
  bool invalid = false; // Twitch said the token is no good (401)
  std::string problem;
};
std::expected<Validation, ValidationFailure> validateToken(const HttpCall& http, const std::string& base,
                                                           const std::string& accessToken);

} // namespace cuewire::chat
