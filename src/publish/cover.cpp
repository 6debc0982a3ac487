#include "publish/cover.hpp"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <expected>
#include <memory>
#include <sstream>
#include <thread>

#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/https_get.hpp"
#include "platform/system.hpp"
#include "publish/limits.hpp"

namespace cuewire {

ArtworkCache artworkCache;

namespace {

using Json = nlohmann::json;

constexpr std::string_view kNoCover = "none";

// A queue with room for exactly one result: the search never waits on it, also when its
// caller has stopped waiting.
// Searches under way, for waitForSearches.
struct Searches {
  std::mutex mu;
  std::condition_variable done;
  int running = 0;
};
Searches& searches() {
  static Searches* s = new Searches; // never destroyed: detached threads use it to the end
  return *s;
}
void searchStarted() {
  std::lock_guard lock(searches().mu);
  ++searches().running;
}
void searchEnded() {
  std::lock_guard lock(searches().mu);
  if (--searches().running == 0) {
    searches().done.notify_all();
  }
}

struct ResultSlot {
  std::mutex mu;
  std::condition_variable ready;
  std::optional<std::string> url;
  bool abandoned = false; // the caller stopped waiting: a cover found now goes to `late`
  LateCover late;
};

std::string envOr(const char* name, std::string_view fallback) {
  return platform::environmentVariable(name).value_or(std::string(fallback));
}

// The first JSON value of the body; what follows it is not looked at. A byte that is not
// UTF-8 (in a field nobody reads, say) costs nothing but that character.
std::expected<Json, std::string> firstJsonValue(const std::string& body) {
  std::istringstream in(text::validUtf8(body));
  Json value;
  try {
    in >> value;
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return value;
}

// Type checks for the keys a reply is read by; absent and null keys are fine.
bool textOrAbsent(const Json& obj, const char* key) {
  return !obj.contains(key) || obj[key].is_null() || obj[key].is_string();
}
std::string textAt(const Json& obj, const char* key) {
  return obj.contains(key) && obj[key].is_string() ? obj[key].get<std::string>() : std::string();
}
bool arrayOfObjectsOrAbsent(const Json& obj, const char* key) {
  if (!obj.contains(key) || obj[key].is_null()) {
    return true;
  }
  if (!obj[key].is_array()) {
    return false;
  }
  for (const Json& e : obj[key]) {
    if (!e.is_null() && !e.is_object()) {
      return false;
    }
  }
  return true;
}

// The reply's body whatever its status code, or nothing when the request failed.
std::optional<std::string> search(const std::string& url, const char* service) {
  auto reply = platform::httpsGet(url, publishLimits.searchRequest, kMaxSearchReplyBytes);
  if (!reply) {
    logDebug(std::string("[COVER] ") + service + " request error: " + reply.error());
    return std::nullopt;
  }
  return std::move(reply->body);
}

} // namespace

std::optional<std::string> ArtworkCache::find(const std::string& key) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(key);
  return it == entries_.end() ? std::nullopt : std::optional(it->second);
}

void ArtworkCache::store(const std::string& key, std::string value) {
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(key, std::move(value));
}

void ArtworkCache::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

std::string coverCacheKey(std::string_view artist, std::string_view title) {
  return text::toLower(artist) + "|||" + text::toLower(title);
}

std::string coverQuery(std::string_view artist, std::string_view title) {
  return text::formEncode(text::concat({artist, " ", title}));
}

std::string iTunesBaseURL() { return envOr("CUEWIRE_ITUNES_URL", "https://itunes.apple.com"); }

std::string deezerBaseURL() { return envOr("CUEWIRE_DEEZER_URL", "https://api.deezer.com"); }

namespace {

// What a service's reply names: a cover URL, empty text for none, or why it is unreadable.
using ReplyReading = std::expected<std::string, std::string>;

ReplyReading readITunesReply(const Json& reply) {
  if (reply.contains("resultCount") && !reply["resultCount"].is_null() && !reply["resultCount"].is_number_integer()) {
    return std::unexpected("resultCount is not an integer");
  }
  if (!arrayOfObjectsOrAbsent(reply, "results")) {
    return std::unexpected("results is not a list of objects");
  }
  const bool haveResults = reply.contains("results") && reply["results"].is_array();
  if (haveResults) {
    for (const Json& r : reply["results"]) {
      if (r.is_object() && !textOrAbsent(r, "artworkUrl100")) {
        return std::unexpected("artworkUrl100 is not a text");
      }
    }
  }
  const long long count = reply.contains("resultCount") && reply["resultCount"].is_number_integer()
                              ? reply["resultCount"].get<long long>()
                              : 0;
  if (count <= 0 || !haveResults || reply["results"].empty() || !reply["results"][0].is_object()) {
    return std::string(); // only the first result is looked at
  }
  std::string url = textAt(reply["results"][0], "artworkUrl100");
  if (const auto at = url.find("100x100bb"); at != std::string::npos) {
    url.replace(at, 9, "600x600bb"); // the 600 by 600 picture instead of the thumbnail
  }
  return url;
}

ReplyReading readDeezerReply(const Json& reply) {
  if (!arrayOfObjectsOrAbsent(reply, "data")) {
    return std::unexpected("data is not a list of objects");
  }
  if (!reply.contains("data") || !reply["data"].is_array()) {
    return std::string();
  }
  for (const Json& d : reply["data"]) {
    if (d.is_object() && d.contains("album") && !d["album"].is_null() &&
        (!d["album"].is_object() || !textOrAbsent(d["album"], "cover_xl") || !textOrAbsent(d["album"], "cover_big"))) {
      return std::unexpected("album is not an object with text covers");
    }
  }
  const Json& data = reply["data"];
  if (data.empty() || !data[0].is_object() || !data[0].contains("album") || !data[0]["album"].is_object()) {
    return std::string();
  }
  std::string url = textAt(data[0]["album"], "cover_xl");
  return url.empty() ? textAt(data[0]["album"], "cover_big") : url;
}

// One search: the request, the first JSON value of the reply (whatever its status code) read
// by `read`, and the debug lines of each outcome. Empty text for no cover.
std::string askService(const std::string& service, const std::string& url, ReplyReading (*read)(const Json&)) {
  const auto body = search(url, service.c_str());
  if (!body) {
    return {};
  }
  auto doc = firstJsonValue(*body);
  ReplyReading found = !doc ? ReplyReading(std::unexpected(doc.error()))
                       : doc->is_null()    ? read(Json::object())
                       : doc->is_object()  ? read(*doc)
                                           : ReplyReading(std::unexpected("reply is not an object"));
  if (!found) {
    logDebug("[COVER] " + service + " parse error: " + found.error());
    return {};
  }
  logDebug(found->empty() ? "[COVER] " + service + ": no results" : "[COVER] " + service + ": " + *found);
  return *found;
}

} // namespace

std::string fetchITunesCover(std::string_view artist, std::string_view title) {
  return askService("iTunes",
                    iTunesBaseURL() + "/search?term=" + coverQuery(artist, title) +
                        "&media=music&entity=musicTrack&limit=5",
                    readITunesReply);
}

std::string fetchDeezerCover(std::string_view artist, std::string_view title) {
  return askService("Deezer", deezerBaseURL() + "/search?q=" + coverQuery(artist, title) + "&limit=1",
                    readDeezerReply);
}

std::string fetchCoverURL(std::string_view artist, std::string_view title) {
  std::string url = fetchITunesCover(artist, title);
  return url.empty() ? fetchDeezerCover(artist, title) : url;
}

bool waitForSearches(std::chrono::milliseconds limit) {
  std::unique_lock lock(searches().mu);
  return searches().done.wait_for(lock, limit, [] { return searches().running == 0; });
}

std::string fetchCoverWithTimeout(std::string_view artist, std::string_view title, std::chrono::milliseconds timeout,
                                  LateCover late) {
  const std::string key = coverCacheKey(artist, title);
  if (auto hit = artworkCache.find(key)) {
    if (*hit == kNoCover) {
      logDebug("[COVER] Cache hit: no cover");
      return {};
    }
    logDebug("[COVER] Cache hit: " + *hit);
    return *hit;
  }

  auto slot = std::make_shared<ResultSlot>();
  slot->late = std::move(late);
  searchStarted();
  try {
    std::thread([slot, key, a = std::string(artist), t = std::string(title)] {
      logInfo("[COVER] Searching: " + a + " \u2014 " + t);
      std::string url = fetchCoverURL(a, t);
      artworkCache.store(key, url.empty() ? std::string(kNoCover) : url);
      LateCover tellLate;
      {
        std::lock_guard lock(slot->mu);
        slot->url = url;
        slot->ready.notify_all();
        if (slot->abandoned && !url.empty()) {
          tellLate = std::move(slot->late);
        }
      }
      if (tellLate) {
        logOK("[COVER] Found after the wait: " + url);
        tellLate(url);
      }
      platform::endOfRequestThread();
      searchEnded();
    }).detach();
  } catch (const std::system_error&) {
    searchEnded();
    logInfo("[COVER] Not found \u2014 sending without cover art"); // no thread for a search
    return {};
  }

  std::unique_lock lock(slot->mu);
  if (!slot->ready.wait_for(lock, timeout, [&] { return slot->url.has_value(); })) {
    slot->abandoned = true;
    lock.unlock();
    logWarn("[COVER] Search timeout \u2014 sending without cover art");
    return {};
  }
  std::string url = *slot->url;
  lock.unlock();
  if (url.empty()) {
    logInfo("[COVER] Not found \u2014 sending without cover art");
  } else {
    logOK("[COVER] Found: " + url);
  }
  return url;
}

} // namespace cuewire
