/*
 * Builds the webhook request for a track and sends it from one worker thread. post() puts entries
 * into waiting_, run() takes them from the front, waits until quietUntil_ and passes each to
 * send(), which gets the body from discordBody() and calls http_. mu_ guards the queue, the stop
 * flag, the problem texts and quietUntil_; it is not held during a request, so post() never waits
 * for the network. The pauses sleep on wake_, which lets the destructor cut them short.
 */
#include "chat/discord.hpp"

#include "chat/service_url.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <random>

namespace cuewire::chat {
namespace {

using Json = nlohmann::ordered_json;
using Steady = std::chrono::steady_clock;

// An empty or unknown type counts as JPEG, in step with the "image/jpeg" that discordBody() writes
// for an empty type.
std::string_view extensionOf(std::string_view type) {
  if (type == "image/png") {
    return "png";
  }
  if (type == "image/webp") {
    return "webp";
  }
  if (type == "image/gif") {
    return "gif";
  }
  return "jpg";
}

// Broken UTF-8 is repaired before the cut. The limit counts bytes, so the result never has more
// characters than that either.
std::string cut(std::string_view s, std::size_t bytes) { return std::string(text::truncateUtf8(text::validUtf8(s), bytes)); }

std::string randomBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device random;
  std::string b = "cuewire-";
  for (int i = 0; i < 32; ++i) {
    b += kHex[random() & 0xF];
  }
  return b;
}

// Seconds as Discord gives them ("1", "0.25"); nothing for anything else.
std::optional<double> secondsOf(std::string_view v) {
  if (v.empty() || v.size() > 16) {
    return std::nullopt;
  }
  try {
    std::size_t used = 0;
    const double s = std::stod(std::string(v), &used);
    // Trailing text as in "1s" is refused by the length check. The negated comparison also refuses
    // NaN, which `s < 0` would let through.
    if (used != v.size() || !(s >= 0)) {
      return std::nullopt;
    }
    return s;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Rounds to the nearest millisecond: 0.25 gives 250. The cap of one hour keeps a huge or infinite
// value within the integer's range and is still above kLongestDiscordWait, so send() sees it as
// too long.
std::chrono::milliseconds millis(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(std::min(seconds, 3600.0) * 1000.0 + 0.5));
}

} // namespace

DiscordBody discordBody(const DiscordPost& post, std::string_view boundary) {
  const ChatTrack& t = post.track;
  Json embed = Json::object();
  embed["title"] = cut(t.title.empty() ? "?" : t.title, 256);
  embed["description"] = cut(t.artist, 1024);
  Json fields = Json::array();
  for (const auto& [name, value] : {std::pair<const char*, const std::string*>{"Album", &t.album},
                                    {"Label", &t.label},
                                    {"Year", &t.year},
                                    {"BPM", &t.bpm},
                                    {"Key", &t.key}}) {
    if (!value->empty()) {
      fields.push_back({{"name", name}, {"value", cut(*value, 256)}, {"inline", true}});
    }
  }
  if (!fields.empty()) {
    embed["fields"] = fields;
  }
  // An attached cover wins over coverUrl. One that is empty or larger than kMaxDiscordFile falls
  // back to the URL, if there is one.
  const bool attach = post.cover && !post.cover->empty() && post.cover->size() <= kMaxDiscordFile;
  const std::string fileName = text::concat({"cover.", extensionOf(post.coverType)});
  if (attach) {
    embed["thumbnail"] = {{"url", "attachment://" + fileName}};
  } else if (!post.coverUrl.empty()) {
    embed["thumbnail"] = {{"url", post.coverUrl}};
  }
  // A title like "@everyone" mentions nobody.
  const Json payload = {{"embeds", Json::array({embed})}, {"allowed_mentions", {{"parse", Json::array()}}}};
  if (!attach) {
    return {"application/json", payload.dump()};
  }
  std::string body;
  body.reserve(post.cover->size() + 1024);
  body += text::concat({"--", boundary, "\r\nContent-Disposition: form-data; name=\"payload_json\"\r\n",
                        "Content-Type: application/json\r\n\r\n", payload.dump(), "\r\n"});
  body += text::concat({"--", boundary, "\r\nContent-Disposition: form-data; name=\"files[0]\"; filename=\"", fileName,
                        "\"\r\nContent-Type: ", post.coverType.empty() ? "image/jpeg" : post.coverType, "\r\n\r\n"});
  // The bytes go in raw, so the boundary must not occur in them; send() sees to that before it
  // calls discordBody().
  body += *post.cover;
  body += text::concat({"\r\n--", boundary, "--\r\n"});
  return {text::concat({"multipart/form-data; boundary=", boundary}), std::move(body)};
}

DiscordPoster::DiscordPoster(std::string webhook, DiscordHttp http) : webhook_(std::move(webhook)), http_(std::move(http)) {
  thread_ = std::thread([this] { run(); });
}

// Posts still waiting are discarded. The flag is set under the lock so that the worker cannot miss
// it between testing its condition and falling asleep.
DiscordPoster::~DiscordPoster() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void DiscordPoster::post(DiscordPost post) {
  bool dropped = false;
  {
    std::lock_guard lock(mu_);
    // The post being sent has already left the queue and does not count: with four waiting, a
    // fifth pushes out the first.
    while (waiting_.size() >= kMaxDiscordWaiting) {
      waiting_.pop_front();
      dropped = true;
    }
    waiting_.push_back(std::move(post));
  }
  if (dropped) {
    logDebug("Discord: too many posts waiting; the oldest was dropped");
  }
  wake_.notify_all();
}

std::string DiscordPoster::lastProblem() const {
  std::lock_guard lock(mu_);
  return lastProblem_;
}

// Returns false when the poster is stopping, and the caller must then give up. A new post also
// notifies wake_, but the condition keeps the pause going.
bool DiscordPoster::sleep(std::chrono::milliseconds pause) {
  std::unique_lock lock(mu_);
  wake_.wait_for(lock, pause, [this] { return stopping_; });
  return !stopping_;
}

void DiscordPoster::run() {
  for (;;) {
    DiscordPost next;
    Steady::time_point quietUntil;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      if (stopping_) {
        return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
      quietUntil = quietUntil_;
    }
    if (const auto now = Steady::now(); now < quietUntil &&
                                        !sleep(std::chrono::duration_cast<std::chrono::milliseconds>(quietUntil - now))) {
      return;
    }
    send(next);
  }
}

void DiscordPoster::send(const DiscordPost& post) {
  std::string boundary = randomBoundary();
  // A fresh boundary is drawn until the cover does not contain it, as a match would end the file
  // part early.
  while (post.cover && post.cover->find(boundary) != std::string::npos) {
    boundary = randomBoundary();
  }
  const DiscordBody body = discordBody(post, boundary);
  platform::HttpRequest request;
  request.method = "POST";
  request.url = webhook_;
  request.headers = {{"Content-Type", body.contentType}};
  request.body = body.body;
  request.limit = std::chrono::seconds(10);
  request.maxBody = 64 * 1024;
  std::string problem;
  // Only a 429 leads to another try. A failed connection or another refusal ends the loop at once,
  // and the post is not queued again.
  for (int attempt = 1; attempt <= kDiscordTries; ++attempt) {
    const auto answer = http_(request);
    if (!answer) {
      problem = "Discord could not be reached: " + answer.error();
      break;
    }
    if (answer->status == 429) {
      double wait = secondsOf(answer->header("Retry-After")).value_or(1.0);
      // With exceptions off, a malformed body gives a value that is no object, so the header's
      // wait stands. Otherwise the longer one counts: a header of "1" and a body of 1.5 wait 1500
      // ms.
      const Json reply = Json::parse(answer->body, nullptr, false);
      if (reply.is_object() && reply.contains("retry_after") && reply["retry_after"].is_number()) {
        wait = std::max(wait, reply["retry_after"].get<double>());
      }
      if (millis(wait) > kLongestDiscordWait) {
        problem = "Discord asked to wait " + text::formatDuration(millis(wait)) + "; the track was not posted";
        break;
      }
      logDebug("Discord: rate limited, the post waits " + text::formatDuration(millis(wait)));
      if (!sleep(millis(wait))) {
        return;
      }
      // Stays as the outcome if this was the last try; a later try replaces or clears it.
      problem = "Discord kept answering 429 Too Many Requests";
      continue;
    }
    if (answer->status / 100 != 2) {
      std::string message;
      const Json reply = Json::parse(answer->body, nullptr, false);
      if (reply.is_object() && reply.contains("message") && reply["message"].is_string()) {
        message = " (" + cut(text::controlsToSpaces(reply["message"].get<std::string>()), 200) + ")";
      }
      problem = "Discord refused the post: HTTP " + std::to_string(answer->status) + message;
      break;
    }
    // The post went through but used up the allowance, so the pause is left for run() to keep
    // before the next post.
    if (answer->header("X-RateLimit-Remaining") == "0") {
      if (const auto after = secondsOf(answer->header("X-RateLimit-Reset-After"))) {
        std::lock_guard lock(mu_);
        quietUntil_ = Steady::now() + std::min<std::chrono::milliseconds>(millis(*after), kLongestDiscordWait);
      }
    }
    problem.clear();
    break;
  }
  bool say = false;
  {
    std::lock_guard lock(mu_);
    lastProblem_ = problem;
    // A problem is warned about once while it repeats, then only logged for debugging. A success
    // empties lastSaid_, so the same problem is warned about again afterwards.
    say = !problem.empty() && problem != lastSaid_;
    lastSaid_ = problem;
  }
  if (say) {
    // The webhook's URL contains its token, which must not get into the log.
    logWarn("Discord (" + withoutSecret(webhook_) + "): " + problem);
  } else if (!problem.empty()) {
    logDebug("Discord: " + problem);
  }
}

} // namespace cuewire::chat
