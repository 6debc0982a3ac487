// The covers Cuewire serves itself (those from the DJ's own files), at /cover/ID, where ID is
// a digest of the image's bytes: one URL always shows the same picture, so it may be cached
// for good. Held in memory up to a bound, the least recently used leaving first.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace cuewire {

inline constexpr std::size_t kCoverCacheBytes = 64u << 20;
inline constexpr std::size_t kCoverIdDigits = 32; // 128 bits of SHA-256

struct CoverImage {
  std::shared_ptr<const std::string> bytes;
  std::string type; // "image/jpeg"
};

class CoverCache {
public:
  explicit CoverCache(std::size_t capacity = kCoverCacheBytes) : capacity_(capacity) {}
  // Keeps the image and returns its ID. An image larger than the whole cache is not kept.
  std::string put(std::string bytes, std::string_view type);
  std::optional<CoverImage> find(std::string_view id);
  std::size_t bytes() const;
  void clear(); // tests only

private:
  struct Entry {
    std::string id;
    CoverImage image;
  };
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::list<Entry> entries_; // the most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> byId_;
  std::size_t bytes_ = 0;
};

CoverCache& coverCache();

// The URL a library cover is fetched at: http://HOST:PORT/cover/ID.
std::string libraryCoverURL(std::string_view host, std::int64_t port, std::string_view id);

} // namespace cuewire
