/*
 * Finds a track's files in the current collection, reads a picture from them, stores it in the
 * cover cache and returns its URL. Each read runs on a detached thread that shares a CoverRead
 * with its caller, who waits on it for a limited time. After a timeout the volume goes into
 * silent_, and later reads skip the files on volumes listed there.
 */
#include "publish/library_cover.hpp"

#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "core/config.hpp"
#include "core/log.hpp"
#include "platform/read_only_file.hpp"
#include "platform/system.hpp"
#include "publish/cover_cache.hpp"

namespace cuewire {
namespace {

std::mutex libraryMu;
std::shared_ptr<collection::Library> current;

// Hands out a shared pointer copied under the lock, so a library that useLibrary replaces
// meanwhile stays alive until its caller is done with it.
std::shared_ptr<collection::Library> library() {
  std::lock_guard lock(libraryMu);
  return current;
}

// 3000 ms reads as "3 s", 1500 ms as "1500 ms".
std::string waitText(std::chrono::milliseconds wait) {
  return wait.count() % 1000 == 0 ? std::to_string(wait.count() / 1000) + " s" : std::to_string(wait.count()) + " ms";
}

// One read: the files of a track's entries, tried in order on a thread of its own.
struct CoverRead {
  // Guards the progress and result fields once the thread runs; files is filled before that and
  // only read afterwards.
  std::mutex mu;
  std::condition_variable done;
  std::vector<std::filesystem::path> files;
  std::string file;   // the one being read now
  std::string volume; // its volume
  bool finished = false;
  bool gaveUp = false; // its caller stopped waiting: the volume was marked as not answering
  std::optional<collection::Picture> picture;
};

class CoverReads {
public:
  std::optional<collection::Picture> read(std::vector<std::filesystem::path> files, std::chrono::milliseconds wait) {
    // Shared by caller and thread, since the caller may leave while the thread still hangs in a
    // file call; the last one to let go frees it.
    auto job = std::make_shared<CoverRead>();
    {
      std::lock_guard lock(mu_);
      for (auto& file : files) {
        const std::string volume = access_.volume(file);
        if (silent_.contains(volume)) {
          logDebug("[COVER] " + platform::pathText(file) + " is not read: " + volume + " has not answered yet");
        } else {
          job->files.push_back(std::move(file));
        }
      }
      if (job->files.empty()) {
        return std::nullopt;
      }
      job->file = platform::pathText(job->files.front());
      job->volume = access_.volume(job->files.front());
      // Checked and counted under one lock, so two callers can't both take the last slot. A hung
      // read keeps its slot until it returns.
      if (running_ >= kMaxCoverReads) {
        logDebug("[COVER] Not read from the collection: " + std::to_string(running_) +
                 " reads of files are still under way");
        return std::nullopt;
      }
      // From here on the count must be given back through ended(), either by the reader thread or
      // by the catch below.
      ++running_;
    }
    try {
      // access() locks mu_ itself, so it must be called after the block above has released it. The
      // thread gets its own copy, and a later setAccess doesn't affect a read under way.
      std::thread([this, job, access = access()] { readFiles(*job, access); }).detach();
    } catch (const std::system_error&) {
      ended();
      return std::nullopt; // no thread: the web search serves
    }
    std::unique_lock lock(job->mu);
    // The predicate also covers a reader that finished before the wait began. Once finished is set
    // the reader leaves picture alone, so it can be moved out.
    if (job->done.wait_for(lock, wait, [&] { return job->finished; })) {
      return std::move(job->picture);
    }
    job->gaveUp = true;
    const std::string file = job->file;
    const std::string volume = job->volume;
    lock.unlock();
    std::lock_guard readsLock(mu_);
    if (silent_.insert(volume).second) {
      logWarn("[COVER] " + file + " did not answer within " + waitText(wait) + ": " + volume + " seems to be gone \u2014 nothing there is read until it answers; covers come from "
              "the web search meanwhile");
    }
    return std::nullopt;
  }

  void setAccess(CoverFileAccess access) {
    std::lock_guard lock(mu_);
    access_ = std::move(access);
  }

  bool waitIdle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return idle_.wait_for(lock, limit, [&] { return running_ == 0; });
  }

private:
  CoverFileAccess access() {
    std::lock_guard lock(mu_);
    return access_;
  }

  void readFiles(CoverRead& job, const CoverFileAccess& access) {
    std::optional<collection::Picture> picture;
    // Collects the volumes of the files tried, as the caller may have timed out on an earlier file
    // than the one that ended the loop.
    std::set<std::string> volumes;
    for (const auto& file : job.files) {
      const std::string volume = access.volume(file);
      volumes.insert(volume);
      {
        std::lock_guard lock(job.mu);
        // Set before the read, so that a timeout names the file that hangs.
        job.file = platform::pathText(file);
        job.volume = volume;
      }
      // An exception that left a detached thread would end the process. After one, the loop goes
      // on with the next file.
      try {
        picture = access.read(file);
      } catch (const std::exception& e) { // no memory for a picture, say: this track goes without
        logDebug("[COVER] " + platform::pathText(file) + " could not be read: " + e.what());
      }
      if (picture) {
        break;
      }
    }
    bool gaveUp = false;
    {
      std::lock_guard lock(job.mu);
      job.picture = std::move(picture);
      job.finished = true;
      gaveUp = job.gaveUp;
      job.done.notify_all();
    }
    if (gaveUp) {
      std::lock_guard lock(mu_);
      for (const auto& volume : volumes) {
        // erase returns how many it removed, so only volumes that were marked get the log line.
        if (silent_.erase(volume) > 0) {
          logInfo("[COVER] " + volume + " answers again");
        }
      }
    }
    // Comes last, so waitIdle counts the read as under way until its work on silent_ is done.
    ended();
  }

  void ended() {
    std::lock_guard lock(mu_);
    --running_;
    idle_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable idle_;
  CoverFileAccess access_ = defaultCoverFileAccess();
  int running_ = 0;
  std::set<std::string> silent_; // volumes with a read that did not return in time
};

CoverReads& coverReads() {
  static CoverReads* reads = new CoverReads; // never destroyed: hung reads may outlive main
  return *reads;
}

} // namespace

std::shared_ptr<collection::Library> useLibrary(std::shared_ptr<collection::Library> library) {
  std::lock_guard lock(libraryMu);
  // After the swap the parameter holds the former library. Returning it means that, if this was
  // the last reference, it is destroyed by the caller and not under libraryMu.
  current.swap(library);
  return library;
}

std::optional<collection::Library::Status> libraryStatus() {
  const auto lib = library();
  return lib ? std::optional(lib->status()) : std::nullopt;
}

collection::Details libraryDetails(std::string_view artist, std::string_view title) {
  const auto lib = library();
  if (!lib) {
    return {};
  }
  const auto entries = lib->find(artist, title);
  return entries.empty() ? collection::Details{} : entries.front().details;
}

std::optional<LibraryCover> libraryCover(std::string_view artist, std::string_view title,
                                         std::chrono::milliseconds wait) {
  const auto lib = library();
  if (!lib) {
    return std::nullopt;
  }
  std::vector<std::filesystem::path> files;
  // Keeps the order in which the collection lists the entries, which is the order the files are
  // tried in; entries without a file are passed over.
  for (const collection::Entry& entry : lib->find(artist, title)) {
    if (!entry.file.empty()) {
      files.push_back(platform::pathFromText(entry.file));
    }
  }
  if (files.empty()) {
    return std::nullopt;
  }
  auto picture = coverReads().read(std::move(files), wait);
  if (!picture) {
    return std::nullopt;
  }
  const std::string id = coverCache().put(std::move(picture->bytes), picture->type);
  // Fetched once, so host and port come from the same settings object.
  const auto settings = cfg.get();
  return LibraryCover{libraryCoverURL(coverHost(*settings), settings->BroadcastPort, id), std::move(picture->from)};
}

CoverFileAccess defaultCoverFileAccess() {
  return {[](const std::filesystem::path& file) { return collection::coverOf(file); },
          [](const std::filesystem::path& file) { return platform::volumeOf(file); }};
}

void setCoverFileAccess(CoverFileAccess access) { coverReads().setAccess(std::move(access)); }

bool waitForCoverReads(std::chrono::milliseconds limit) { return coverReads().waitIdle(limit); }

} // namespace cuewire
