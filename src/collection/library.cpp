/*
 * Runs one background thread that finds the collection file, reads it into an index and swaps that
 * in for the look-ups. A look-up searches the index of the moment and leaves a request; the thread
 * waits for such requests, spaces its looks by the set interval and reads the file again only when
 * its path, time or size differ from the last read. The mutex guards the index, the status, the
 * counter and the two flags, and is not held during file work. The path and stamp last seen belong
 * to the thread alone and need no lock.
 */
#include "collection/library.hpp"

#include <system_error>

#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/system.hpp"

namespace cuewire::collection {

namespace {

std::string shown(const std::filesystem::path& path) { return platform::pathText(path); }

} // namespace

std::optional<std::filesystem::path> findTraktorCollection(const std::filesystem::path& documents) {
  // Two error codes: this one ends the walk over the folder, while fileError concerns a single
  // candidate, so one unreadable file does not hide the others.
  std::error_code ec;
  std::optional<std::filesystem::path> newest;
  std::filesystem::file_time_type newestTime{};
  for (std::filesystem::directory_iterator it(documents / "Native Instruments", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = platform::pathText(it->path().filename());
    if (!name.starts_with("Traktor ")) {
      continue;
    }
    const auto candidate = it->path() / "collection.nml";
    std::error_code fileError;
    if (!std::filesystem::is_regular_file(candidate, fileError)) {
      continue;
    }
    const auto written = std::filesystem::last_write_time(candidate, fileError);
    // The time is compared only once it was read without error; of two files written at the same
    // time the first one met stays.
    if (!fileError && (!newest || written > newestTime)) {
      newest = candidate;
      newestTime = written;
    }
  }
  return newest;
}

Library::Library(LibraryOptions options) : options_(std::move(options)) {}

Library::~Library() {
  {
    // Set under the mutex so the thread cannot miss it between testing stop_ and going to sleep.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    // A look already under way is finished first, since stop_ is tested only between looks.
    thread_.join();
  }
}

bool Library::start() {
  if (options_.setting && options_.setting->empty()) {
    logInfo("Traktor collection: off (traktorCollection is \"\")");
    return false;
  }
  if (!options_.setting && !options_.documents) {
    logInfo("No Traktor collection set (traktorCollection) \u2014 covers come from the web search");
    return false; // nothing to look at, ever: no thread
  }
  try {
    // Call start() at most once: assigning to a std::thread that is still joinable ends the
    // program.
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    logWarn(std::string("Traktor collection not read: no thread for it (") + e.what() + ")");
    return false;
  }
  return true;
}

std::vector<Entry> Library::find(std::string_view artist, std::string_view title) {
  // The shared pointer keeps this index alive during the search even if the thread swaps in a
  // newer one meanwhile, so the search itself needs no lock.
  const auto idx = index();
  std::vector<Entry> found = idx ? idx->find(artist, title) : std::vector<Entry>{};
  // Any look-up may find the file changed (new tracks, details Traktor saved for known ones);
  // the reading thread looks, at most once an interval, never this one: a share may hang.
  std::lock_guard lock(mu_);
  if (!wanted_) {
    wanted_ = true;
    wake_.notify_all();
  }
  return found;
}

Library::Status Library::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

std::shared_ptr<const Index> Library::index() const {
  std::lock_guard lock(mu_);
  return index_;
}

int Library::reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

void Library::run() {
  // The first look comes without a request, so a collection can be ready before the first look-up.
  look(true);
  auto lastLook = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::unique_lock lock(mu_);
      for (;;) {
        if (stop_) {
          return;
        }
        const auto due = lastLook + options_.lookInterval;
        if (wanted_ && std::chrono::steady_clock::now() >= due) {
          break;
        }
        // A request that comes too early is kept, not dropped: with an interval of 30 s, one made
        // 10 s after the last look sleeps about 20 s more. The loop tests everything again after
        // each wake-up, as a condition variable may wake without cause.
        if (wanted_) {
          wake_.wait_until(lock, due);
        } else {
          wake_.wait(lock);
        }
      }
      // Cleared before the look, so a look-up that arrives during it asks for another one.
      wanted_ = false;
    }
    look(false);
    // Taken after the look, so the interval counts from its end however long the read took.
    lastLook = std::chrono::steady_clock::now();
  }
}

std::optional<std::filesystem::path> Library::collectionPath() const {
  if (options_.setting) {
    std::error_code ec;
    // Tested anew at each look; a path that cannot be examined counts as a file and fails later,
    // where the reason is logged.
    return std::filesystem::is_directory(*options_.setting, ec) ? *options_.setting / "collection.nml"
                                                                 : *options_.setting;
  }
  if (options_.documents) {
    return findTraktorCollection(*options_.documents);
  }
  return std::nullopt;
}

void Library::look(bool first) {
  const auto path = collectionPath();
  if (!path) { // Traktor's own, not (yet) there
    if (first) {
      // documents is set here: collectionPath() gives nothing only when there is no setting, and
      // start() makes no thread when both are absent.
      logInfo("No Traktor collection in " + shown(*options_.documents / "Native Instruments") +
              " \u2014 covers come from the web search");
    }
    return;
  }
  std::error_code ec;
  Stamp stamp;
  // The stamp is taken before the file is opened. If Traktor writes during the read, the next look
  // sees another stamp and reads again.
  stamp.written = std::filesystem::last_write_time(*path, ec);
  if (!ec) {
    stamp.size = std::filesystem::file_size(*path, ec);
  }
  if (ec) {
    if (first || path != lastPath_) {
      logWarn("Traktor collection " + shown(*path) + " not found \u2014 covers come from the web search");
      lastPath_ = path;
      // The old stamp may belong to another path and must not be matched against this one.
      lastStamp_.reset();
    }
    return;
  }
  if (path == lastPath_ && stamp == lastStamp_) {
    return; // as it was when last read
  }
  io::FileReader file(*path);
  if (!file.open()) {
    // Traktor may be writing it: the next look tries again.
    logDebug("Traktor collection " + shown(*path) + " cannot be opened now");
    return;
  }
  auto read = readNml(file, options_.volumes, options_.style);
  // Noted for a refused file as well, so it is not parsed again until it changes.
  lastPath_ = path;
  lastStamp_ = stamp;
  if (!read) {
    // index() locks mu_ itself, so it must not be called with the mutex held.
    const bool haveOld = index() != nullptr;
    logWarn("Traktor collection " + shown(*path) + " not read: " + read.error() +
            (haveOld ? " \u2014 the one read before stays in use" : " \u2014 covers come from the web search"));
    return;
  }
  const std::size_t tracks = read->size();
  auto fresh = std::make_shared<const Index>(std::move(*read));
  {
    std::lock_guard lock(mu_);
    // Index, status and counter change under one lock, so a reader that takes the lock never sees
    // a half-made change.
    index_.swap(fresh);
    status_ = Status{path, tracks};
    ++reads_;
  } // the old index is freed here, outside the lock
  logOK("Traktor collection: " + std::to_string(tracks) + " tracks \u2014 " + shown(*path));
}

} // namespace cuewire::collection
