/*
 * Holds the overlays folder in memory and answers requests from that copy. readOwnFolder builds a
 * fresh Folder and swaps it in under folderMu; readers take a shared pointer through lastReading
 * and search it without a lock, since a published Folder is const. A request thus keeps one
 * consistent reading even while the next is swapped in. Until readOwnFolder has finished once, the
 * Folder is empty and no design or file is found.
 */
#include "server/own_designs.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/config.hpp"
#include "core/config_keys.hpp"
#include "core/text.hpp"
#include "platform/system.hpp"

namespace cuewire {
namespace {

namespace fs = std::filesystem;

// Pairs a file ending with the Content-Type it is sent as. Endings must be written in lower case,
// because kindOf lower-cases the name before it compares.
struct Kind {
  std::string_view ending;
  std::string_view type;
};
constexpr std::array<Kind, 12> kKinds{{{".html", "text/html; charset=utf-8"},
                                       {".css", "text/css; charset=utf-8"},
                                       {".png", "image/png"},
                                       {".jpg", "image/jpeg"},
                                       {".jpeg", "image/jpeg"},
                                       {".gif", "image/gif"},
                                       {".webp", "image/webp"},
                                       {".svg", "image/svg+xml"},
                                       {".woff2", "font/woff2"},
                                       {".woff", "font/woff"},
                                       {".ttf", "font/ttf"},
                                       {".otf", "font/otf"}}};

const Kind* kindOf(std::string_view name) {
  const std::string lower = text::toLower(name);
  for (const Kind& k : kKinds) {
    // The name must be longer than the ending, so "a.PNG" matches and a bare ".png" does not.
    if (lower.size() > k.ending.size() && std::string_view(lower).ends_with(k.ending)) {
      return &k;
    }
  }
  return nullptr;
}

// A name of a file directly in the folder: letters, digits, "-", "_" and ".", never first a
// dot (hidden, or a way up), at most 100.
bool isFileName(std::string_view name) {
  return !name.empty() && name.size() <= 100 && name.front() != '.' && name.find("..") == std::string_view::npos &&
         std::all_of(name.begin(), name.end(), [](char ch) {
           return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                  ch == '_' || ch == '.';
         });
}

// Gives "size@time", or "-" when the size cannot be read. It is compared as text only, so the
// clock's own unit does not matter; an unreadable time counts as 0.
std::string stampOf(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) {
    return "-";
  }
  const auto time = fs::last_write_time(path, ec);
  return std::to_string(size) + "@" + std::to_string(ec ? 0 : time.time_since_epoch().count());
}

std::string answer(std::string_view status, std::string_view type, std::string_view csp, const std::string& body) {
  std::string out = "HTTP/1.0 ";
  out += status;
  out += "\r\nContent-Type: ";
  out += type;
  out += "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nContent-Security-Policy: ";
  out += csp;
  out += "\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  out += body;
  return out;
}

} // namespace

namespace {

// One complete reading of the folder. `designs` is derived from `files` and takes its sorted order
// from the map.
struct Folder {
  std::map<std::string, OwnFile, std::less<>> files; // by name
  std::vector<std::string> designs;
};

// Guards the pointer alone; what it points to is not changed after it is published.
std::mutex folderMu;
// Starts as an empty Folder instead of null, so readers need no null test.
std::shared_ptr<const Folder> folder = std::make_shared<const Folder>();

std::shared_ptr<const Folder> lastReading() {
  std::lock_guard lock(folderMu);
  return folder;
}

} // namespace

void readOwnFolder() {
  const std::shared_ptr<const Folder> before = lastReading();
  auto next = std::make_shared<Folder>();
  std::uint64_t held = 0;
  std::error_code ec;
  std::size_t seen = 0;
  // `seen` counts skipped entries too, so a pass looks at 500 entries of any kind at most. An
  // error while listing ends the pass, and what was gathered up to then is still published.
  for (fs::directory_iterator it(overlaysFolder(), ec), end; !ec && it != end && seen < 500; it.increment(ec), ++seen) {
    const std::string name = platform::pathText(it->path().filename());
    const Kind* kind = kindOf(name);
    std::error_code statError;
    // symlink_status does not follow links, so a link to a regular file reports itself as a link
    // and is skipped; file_type through status would let it in.
    if (!isFileName(name) || kind == nullptr || it->symlink_status(statError).type() != fs::file_type::regular) {
      continue; // hidden, a link, a folder, a kind no page loads
    }
    // The stamp is taken before the bytes. A file rewritten in between is kept with its older
    // stamp, so the next pass sees a difference and reads it again; the other order could hold
    // stale bytes under a new stamp.
    const std::string stamp = stampOf(it->path());
    const auto size = it->file_size(statError);
    // A file that does not fit is passed over and the pass goes on: with 31 MiB held, one of 2 MiB
    // is left out while a later one of 1 MiB still fits. Which files get in therefore depends on
    // the order of the listing.
    if (statError || size > kMaxOwnFileBytes || held + size > kMaxOwnFolderBytes) {
      continue;
    }
    // An unchanged file is taken over from the former reading without touching its bytes on disk.
    // A newly read one has its size checked again, as it may have grown since it was measured.
    if (const auto was = before->files.find(name); was != before->files.end() && was->second.stamp == stamp) {
      next->files.emplace(name, was->second);
    } else if (auto bytes = platform::readWholeFile(it->path()); bytes && bytes->size() <= kMaxOwnFileBytes) {
      next->files.emplace(name, OwnFile{std::string(kind->type), std::move(*bytes), stamp});
    } else {
      continue;
    }
    held += size;
  }
  for (const auto& [name, file] : next->files) {
    // Five is the length of ".html". The test is case-sensitive, unlike kindOf: "Card.HTML" is
    // held as a file but makes no design.
    if (name.size() > 5 && name.ends_with(".html") && isDesignName(name.substr(0, name.size() - 5))) {
      next->designs.push_back(name.substr(0, name.size() - 5));
    }
  }
  // Locked just for the swap, so a slow disk does not hold up readers. `before` still refers to
  // the old Folder here, and the lock is released before `before` goes, so the old bytes are not
  // freed under the lock.
  std::lock_guard lock(folderMu);
  folder = std::move(next);
}

void watchOwnFolder() {
  // Shared by the waiting caller and the thread. The caller may give up after a second while the
  // thread still has to set `read`, so neither can own it alone.
  struct First {
    std::mutex mu;
    std::condition_variable done;
    bool read = false;
  };
  auto first = std::make_shared<First>();
  try {
    std::thread([first] {
      for (;;) {
        readOwnFolder();
        {
          std::lock_guard lock(first->mu);
          first->read = true;
        }
        first->done.notify_all();
        std::this_thread::sleep_for(kOwnFolderPeriod);
      }
    }).detach();
  } catch (const std::system_error&) {
    return; // no thread for it: no designs of the DJ's own
  }
  std::unique_lock lock(first->mu);
  // The predicate covers a reading that ended before the wait began, as well as a spurious
  // wake-up. After a timeout the caller goes on with the empty Folder until the first reading
  // arrives.
  first->done.wait_for(lock, std::chrono::seconds(1), [&] { return first->read; });
}

std::vector<std::string> ownDesigns() {
  std::vector<std::string> out = lastReading()->designs;
  if (out.size() > 100) {
    out.resize(100); // a page lists no more
  }
  return out;
}

// Searches the full list, not the 100 names ownDesigns returns, so a design past the hundredth
// still shows when it is asked for by name.
bool isOwnDesign(std::string_view name) {
  const auto f = lastReading();
  return std::find(f->designs.begin(), f->designs.end(), name) != f->designs.end();
}

// Returns a copy, which the caller may change, as ownDesignAnswer does with the page, without
// touching the shared Folder.
std::optional<OwnFile> ownFile(std::string_view name) {
  const auto f = lastReading();
  if (const auto it = f->files.find(name); it != f->files.end()) {
    return it->second;
  }
  return std::nullopt;
}

std::optional<std::string> ownDesignAnswer(std::string_view name) {
  if (!isDesignName(name)) {
    return std::nullopt;
  }
  auto page = ownFile(std::string(name) + ".html");
  if (!page) {
    return std::nullopt;
  }
  // The runtime first, so the design's own script finds `cuewire` and a failing one cannot
  // keep the placeholders from their tracks; the name is a design name: no quote, no markup.
  std::string first = "<script>window.cuewireDesign = \"" + std::string(name) + "\";\n";
  first += ownDesignRuntime();
  first += "</script>\n";
  if (ownFile(std::string(name) + ".css")) {
    first += "<link rel=\"stylesheet\" href=\"/overlays/" + std::string(name) + ".css\">\n";
  }
  std::string& html = page->bytes;
  // The search runs on a lower-cased copy and the position found is used in the original, so both
  // must have the same length.
  const std::string lower = text::toLower(html);
  std::size_t at = 0;
  if (const auto head = lower.find("<head"); head != std::string::npos) {
    if (const auto end = lower.find('>', head); end != std::string::npos) {
      at = end + 1;
    }
  }
  // In "<html><head>" the tag ends at 11, so the insertion goes to 12. Without a head tag it goes
  // to the very start. It must come before answer(), which takes Content-Length from the finished
  // text.
  html.insert(at, first);
  return answer("200 OK", "text/html; charset=utf-8",
                "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
                "img-src 'self' http: https: data:; font-src 'self' data:; connect-src 'self'",
                html);
}

std::string ownFileAnswer(std::string_view name) {
  auto file = ownFile(name);
  if (!file) {
    return "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  }
  // A design's page is opened as /overlay?design=NAME; its other files run nothing of their own.
  return answer("200 OK", file->type, "default-src 'none'; style-src 'unsafe-inline'", file->bytes);
}

std::map<std::string, std::string> ownDesignStamps() {
  const auto f = lastReading();
  // A picture or font may be any design's: a change of one counts for all of them.
  std::string shared;
  for (const auto& [name, file] : f->files) {
    if (!name.ends_with(".html") && !name.ends_with(".css")) {
      shared += name + "=" + file.stamp + " ";
    }
  }
  // "-" stands for a file that is not there, so adding or removing a NAME.css changes the design's
  // entry.
  const auto stamp = [&](const std::string& name) {
    const auto it = f->files.find(name);
    return it == f->files.end() ? std::string("-") : it->second.stamp;
  };
  std::map<std::string, std::string> out;
  for (const std::string& design : f->designs) {
    out[design] = stamp(design + ".html") + " " + stamp(design + ".css") + " " + shared;
  }
  return out;
}

} // namespace cuewire
