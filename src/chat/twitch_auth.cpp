/*
 * Does the HTTP exchanges of Twitch's OAuth sign-in (device code, poll, refresh, validation) and
 * reads and writes the token file. No state is kept: the HTTP call, the base URL and, where an
 * expiry is computed, the time are passed in. Answers go through parsed(), textOf() and
 * numberOf(), which turn bad JSON and missing or mistyped fields into empty or fallback values, so
 * the callers test for those. Failed refreshes and validations carry a flag telling a refused
 * token from a failure that leaves the token's standing open.
 */
#include "chat/twitch_auth.hpp"

#include "chat/service_url.hpp"
#include "core/text.hpp"
#include "platform/system.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace cuewire::chat {
namespace {

using Json = nlohmann::json;

platform::HttpRequest formPost(const std::string& url, std::string body) {
  platform::HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  r.body = std::move(body);
  r.limit = kTwitchRequestLimit;
  r.maxBody = kMaxTwitchAnswer;
  return r;
}

// The value alone is encoded, so `name` must need no encoding; callers join the fields with "&"
// themselves.
std::string field(std::string_view name, std::string_view value) {
  return text::concat({name, "=", text::formEncode(value)});
}

std::optional<Json> parsed(const std::string& body) {
  // With exceptions off, bad JSON comes back as a discarded value. An array or a bare number is
  // turned away too, as the callers look up keys.
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return std::nullopt;
  }
  return j;
}

std::string textOf(const Json& j, const char* key) {
  const auto it = j.find(key);
  // The type is tested first because get() throws on a mismatch; a null or a number reads like a
  // missing key.
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t numberOf(const Json& j, const char* key, std::int64_t fallback) {
  const auto it = j.find(key);
  // A number in quotes or with a fraction, "3600" or 3600.0, gives the fallback.
  return it != j.end() && it->is_number_integer() ? it->get<std::int64_t>() : fallback;
}

// Twitch's own words for a refusal, one short line of them; the status when it gave none.
std::string refusal(const platform::HttpResponse& r) {
  std::string message;
  if (const auto j = parsed(r.body)) {
    message = textOf(*j, "message");
  }
  // Made valid UTF-8 before it is cut, so the cut works on whole characters. pollDeviceCode
  // compares this text with Twitch's codes, so a change to its wording here would break the
  // polling.
  message = std::string(text::truncateUtf8(text::controlsToSpaces(text::validUtf8(message)), 200));
  return message.empty() ? "HTTP " + std::to_string(r.status) : message;
}

// A token answer (device code approved, or a refresh). Nothing when it lacks a token.
std::optional<TwitchTokens> tokensFrom(const platform::HttpResponse& r, std::int64_t now) {
  const auto j = parsed(r.body);
  if (!j) {
    return std::nullopt;
  }
  TwitchTokens t;
  t.access = textOf(*j, "access_token");
  t.refresh = textOf(*j, "refresh_token");
  const std::int64_t expiresIn = numberOf(*j, "expires_in", 0);
  // Twitch gives a duration, kept here as a point in time: 14400 received at 1000 becomes 15400.
  // Zero stands for unknown. The login stays empty, and a missing refresh token is left for the
  // caller to deal with.
  t.expiresAt = expiresIn > 0 ? now + expiresIn : 0;
  if (t.access.empty()) {
    return std::nullopt;
  }
  return t;
}

} // namespace

std::expected<std::string, std::string> twitchIdBase() {
  const auto named = platform::environmentVariable("CUEWIRE_TWITCH_ID_URL");
  if (!named) {
    return std::string("https://id.twitch.tv");
  }
  std::string base = *named;
  // Paths are appended with a leading slash, so trailing ones go. A value of nothing but slashes
  // ends up empty, which serviceUrl refuses.
  while (!base.empty() && base.back() == '/') {
    base.pop_back();
  }
  if (auto checked = serviceUrl(base); !checked) {
    return std::unexpected("CUEWIRE_TWITCH_ID_URL " + checked.error() + ": " + text::quote(base));
  }
  return base;
}

// Tells three cases apart: an empty optional for no file, an error for a file that cannot be read
// or holds no access token, and otherwise the tokens.
std::expected<std::optional<TwitchTokens>, std::string> readTokenFile(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    return std::optional<TwitchTokens>{};
  }
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // A file that could not be opened has its fail bit set without having reached the end.
  if (!in && !in.eof()) {
    return std::unexpected(platform::pathText(file) + " cannot be read");
  }
  const auto j = parsed(bytes.str());
  if (!j || textOf(*j, "accessToken").empty()) {
    return std::unexpected(platform::pathText(file) + " is no token file of Cuewire's");
  }
  TwitchTokens t;
  t.access = textOf(*j, "accessToken");
  t.refresh = textOf(*j, "refreshToken");
  // Without an expiry the token counts as of unknown age: it is still validated, but not renewed
  // ahead of time.
  t.expiresAt = numberOf(*j, "expiresAt", 0);
  t.login = textOf(*j, "login");
  return std::optional<TwitchTokens>(std::move(t));
}

std::expected<void, std::string> writeTokenFile(const std::filesystem::path& file, const TwitchTokens& t) {
  // These keys must match the ones readTokenFile looks up; they differ from the names in Twitch's
  // answers.
  const Json j = {{"accessToken", t.access}, {"refreshToken", t.refresh}, {"expiresAt", t.expiresAt}, {"login", t.login}};
  if (auto written = platform::replaceFile(file, j.dump(2), platform::FileAccess::ownerOnly); !written) {
    return std::unexpected(platform::pathText(file) + " cannot be written: " + written.error());
  }
  return {};
}

std::expected<DeviceCode, std::string> requestDeviceCode(const HttpCall& http, const std::string& base,
                                                         const std::string& clientId) {
  const auto answer =
      http(formPost(base + "/oauth2/device", field("client_id", clientId) + "&" + field("scopes", kTwitchScopes)));
  if (!answer) {
    return std::unexpected("Twitch could not be reached: " + answer.error());
  }
  if (answer->status != 200) {
    return std::unexpected("Twitch refused the sign-in: " + refusal(*answer));
  }
  const auto j = parsed(answer->body);
  DeviceCode d;
  // A body that is no JSON object leaves the codes empty and so ends in the same error as an
  // answer without them.
  if (j) {
    d.deviceCode = textOf(*j, "device_code");
    d.userCode = textOf(*j, "user_code");
    d.verificationUri = textOf(*j, "verification_uri");
    d.expiresIn = std::chrono::seconds(numberOf(*j, "expires_in", 0));
    // Keeps the polling within bounds whatever Twitch sends: 0 becomes 1, 600 becomes 60, and a
    // missing interval is 5.
    d.interval = std::chrono::seconds(std::clamp<std::int64_t>(numberOf(*j, "interval", 5), 1, 60));
  }
  if (d.deviceCode.empty() || d.userCode.empty() || d.expiresIn.count() <= 0) {
    return std::unexpected(std::string("Twitch's answer to the sign-in holds no code"));
  }
  // The DJ is sent to this page, so anything but https is replaced by Twitch's known activation
  // page.
  if (!d.verificationUri.starts_with("https://")) {
    d.verificationUri = "https://www.twitch.tv/activate";
  }
  return d;
}

DevicePoll pollDeviceCode(const HttpCall& http, const std::string& base, const std::string& clientId,
                          const std::string& deviceCode, std::int64_t now) {
  DevicePoll poll;
  const auto answer = http(formPost(base + "/oauth2/token", field("client_id", clientId) + "&" +
                                                              field("scopes", kTwitchScopes) + "&" +
                                                              field("device_code", deviceCode) + "&" +
                                                              field("grant_type", "urn:ietf:params:oauth:grant-type:device_code")));
  if (!answer) {
    poll.kind = DevicePoll::Kind::unreachable;
    poll.problem = "Twitch could not be reached: " + answer.error();
    return poll;
  }
  if (answer->status == 200) {
    if (auto tokens = tokensFrom(*answer, now)) {
      poll.kind = DevicePoll::Kind::approved;
      poll.tokens = std::move(*tokens);
    } else {
      // Sets the problem and leaves `kind` at the value DevicePoll starts with, as does an unknown
      // refusal below.
      poll.problem = "Twitch's answer holds no token";
    }
    return poll;
  }
  // Waiting for approval is also reported with a status other than 200, so the message decides
  // whether polling goes on.
  const std::string message = refusal(*answer);
  if (message == "authorization_pending") {
    poll.kind = DevicePoll::Kind::pending;
  } else if (message == "slow_down") {
    poll.kind = DevicePoll::Kind::slowDown;
  } else {
    poll.problem = message;
  }
  return poll;
}

std::expected<TwitchTokens, RefreshFailure> refreshTokens(const HttpCall& http, const std::string& base,
                                                          const std::string& clientId, const std::string& refreshToken,
                                                          std::int64_t now) {
  const auto answer = http(formPost(base + "/oauth2/token", field("grant_type", "refresh_token") + "&" +
                                                              field("refresh_token", refreshToken) + "&" +
                                                              field("client_id", clientId)));
  if (!answer) {
    return std::unexpected(RefreshFailure{false, "Twitch could not be reached: " + answer.error()});
  }
  // These two statuses count as the refresh token being refused, on which the account drops its
  // sign-in. Others, such as 500, leave the flag false and the pair in use.
  if (answer->status == 400 || answer->status == 401) {
    return std::unexpected(RefreshFailure{true, "Twitch no longer takes the sign-in (" + refusal(*answer) + ")"});
  }
  if (answer->status != 200) {
    return std::unexpected(RefreshFailure{false, "Twitch did not renew the sign-in: " + refusal(*answer)});
  }
  auto tokens = tokensFrom(*answer, now);
  if (!tokens) {
    return std::unexpected(RefreshFailure{false, std::string("Twitch's answer holds no token")});
  }
  // An answer without a new refresh token leaves the old one in place; otherwise the next renewal
  // would have nothing to send.
  if (tokens->refresh.empty()) {
    tokens->refresh = refreshToken;
  }
  return *tokens;
}

std::expected<Validation, ValidationFailure> validateToken(const HttpCall& http, const std::string& base,
                                                           const std::string& accessToken) {
  platform::HttpRequest r;
  r.url = base + "/oauth2/validate";
  // This endpoint is given the scheme "OAuth" before the token, not "Bearer".
  r.headers = {{"Authorization", "OAuth " + accessToken}};
  r.limit = kTwitchRequestLimit;
  r.maxBody = kMaxTwitchAnswer;
  const auto answer = http(r);
  if (!answer) {
    return std::unexpected(ValidationFailure{false, "Twitch could not be reached: " + answer.error()});
  }
  // Only this status marks the token invalid and so leads to a renewal or a lapse; an outage must
  // not cost the DJ the sign-in.
  if (answer->status == 401) {
    return std::unexpected(ValidationFailure{true, "Twitch does not take the token (" + refusal(*answer) + ")"});
  }
  // An error body can be valid JSON too, so the status is tested first. A 200 with an unreadable
  // body ends up as "HTTP 200" in the message.
  const auto j = answer->status == 200 ? parsed(answer->body) : std::nullopt;
  if (!j) {
    return std::unexpected(ValidationFailure{false, "Twitch did not check the token: " + refusal(*answer)});
  }
  Validation v;
  // Lower case, so that the account's comparison with the stored login does not turn on spelling.
  v.login = text::toLower(textOf(*j, "login"));
  v.clientId = textOf(*j, "client_id");
  // A missing value gives 0, on which the account keeps the expiry it already had.
  v.expiresIn = std::chrono::seconds(numberOf(*j, "expires_in", 0));
  // Anything but an array, null included, leaves the list empty, and entries that are not strings
  // are skipped.
  if (const auto scopes = j->find("scopes"); scopes != j->end() && scopes->is_array()) {
    for (const auto& s : *scopes) {
      if (s.is_string()) {
        v.scopes.push_back(s.get<std::string>());
      }
    }
  }
  // Without a login there is no account to chat as. The flag stays false, since Twitch did not
  // refuse the token.
  if (v.login.empty()) {
    return std::unexpected(ValidationFailure{false, std::string("Twitch's check of the token names no account")});
  }
  return v;
}

} // namespace cuewire::chat
