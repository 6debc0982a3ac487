#include "publish/library_cover.hpp"

#include <mutex>

#include "collection/cover_art.hpp"
#include "core/config.hpp"
#include "platform/system.hpp"
#include "publish/cover_cache.hpp"

namespace cuewire {
namespace {

std::mutex libraryMu;
std::shared_ptr<collection::Library> current;

std::shared_ptr<collection::Library> library() {
  std::lock_guard lock(libraryMu);
  return current;
}

} // namespace

void useLibrary(std::shared_ptr<collection::Library> library) {
  std::lock_guard lock(libraryMu);
  current.swap(library);
}

collection::Details libraryDetails(std::string_view artist, std::string_view title) {
  const auto lib = library();
  if (!lib) {
    return {};
  }
  const auto entries = lib->find(artist, title);
  return entries.empty() ? collection::Details{} : entries.front().details;
}

std::optional<LibraryCover> libraryCover(std::string_view artist, std::string_view title) {
  const auto lib = library();
  if (!lib) {
    return std::nullopt;
  }
  for (const collection::Entry& entry : lib->find(artist, title)) {
    if (entry.file.empty()) {
      continue;
    }
    if (auto picture = collection::coverOf(platform::pathFromText(entry.file))) {
      const std::string id = coverCache().put(std::move(picture->bytes), picture->type);
      return LibraryCover{libraryCoverURL(coverHost(cfg), cfg.BroadcastPort, id), std::move(picture->from)};
    }
  }
  return std::nullopt;
}

} // namespace cuewire
