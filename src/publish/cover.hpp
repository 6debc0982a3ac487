// Cover art lookup: iTunes Search first, Deezer second, every answer cached for the life of
// the process. Only the image's URL is passed on; no image is downloaded.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace cuewire {

// A reply larger than this is not read into memory and counts as a failed search. Real
// replies are a few KiB.
inline constexpr std::size_t kMaxSearchReplyBytes = 1024 * 1024;

// The process-wide cache from coverCacheKey to a cover URL or "none". Safe for any number
// of threads; entries are never removed.
class ArtworkCache {
public:
  std::optional<std::string> find(const std::string& key) const;
  void store(const std::string& key, std::string value);
  void clear(); // tests only

private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::string> entries_;
};
extern ArtworkCache artworkCache;

std::string coverCacheKey(std::string_view artist, std::string_view title);

// The artist, a blank and the title, escaped as a URL query component.
std::string coverQuery(std::string_view artist, std::string_view title);

// Told of a cover that a search found after its caller stopped waiting, on the search's thread.
using LateCover = std::function<void(const std::string& url)>;

// The cover URL, or empty text. Waits at most `timeout` for a search, which goes on in the
// background past it and fills the cache; a cover it finds then goes to `late`.
std::string fetchCoverWithTimeout(std::string_view artist, std::string_view title, std::chrono::milliseconds timeout,
                                  LateCover late = {});

// True once no search is under way (those a caller stopped waiting for included); false when
// `limit` passed first. For tests and benchmarks.
bool waitForSearches(std::chrono::milliseconds limit);

std::string fetchCoverURL(std::string_view artist, std::string_view title);
std::string fetchITunesCover(std::string_view artist, std::string_view title);
std::string fetchDeezerCover(std::string_view artist, std::string_view title);

// Where the searches go: the services' public endpoints, or the bases named by the
// environment variables CUEWIRE_ITUNES_URL and CUEWIRE_DEEZER_URL (scheme, host and port).
std::string iTunesBaseURL();
std::string deezerBaseURL();

} // namespace cuewire
