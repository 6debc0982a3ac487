/*
 * Keeps images in a list ordered by use, with a map from each ID to its list position, so neither
 * a lookup nor a move to the front walks the list. The member functions here take the same mutex,
 * because list, map and byte total must change together.
 */
#include "publish/cover_cache.hpp"

#include "core/digest.hpp"

namespace cuewire {

std::string CoverCache::put(std::string bytes, std::string_view type) {
  std::string id = sha256Hex(bytes, kCoverIdDigits);
  const std::size_t size = bytes.size();
  std::lock_guard lock(mu_);
  // Equal bytes give an equal ID, so a repeated put only moves the entry forward; the type stored
  // first stays.
  if (const auto known = byId_.find(id); known != byId_.end()) {
    entries_.splice(entries_.begin(), entries_, known->second);
    return id;
  }
  if (size > capacity_) {
    return id;
  }
  // With capacity 100, 90 held and 20 coming, entries leave from the back until at most 80 remain.
  while (bytes_ + size > capacity_ && !entries_.empty()) {
    bytes_ -= entries_.back().image.bytes->size();
    byId_.erase(entries_.back().id);
    entries_.pop_back();
  }
  entries_.push_front({id, {std::make_shared<const std::string>(std::move(bytes)), std::string(type)}});
  byId_.emplace(id, entries_.begin());
  bytes_ += size;
  return id;
}

std::optional<CoverImage> CoverCache::find(std::string_view id) {
  std::lock_guard lock(mu_);
  const auto it = byId_.find(std::string(id));
  if (it == byId_.end()) {
    return std::nullopt;
  }
  entries_.splice(entries_.begin(), entries_, it->second);
  return it->second->image;
}

std::size_t CoverCache::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

void CoverCache::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
  byId_.clear();
  bytes_ = 0;
}

CoverCache& coverCache() {
  static CoverCache cache;
  return cache;
}

std::string libraryCoverURL(std::string_view host, std::int64_t port, std::string_view id) {
  return "http://" + std::string(host) + ":" + std::to_string(port) + "/cover/" + std::string(id);
}

} // namespace cuewire
