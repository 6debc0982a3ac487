/*
 * Moves a stream's units to disk on a detached thread, so the caller that hands them over never
 * waits for a write. Recording::write queues a copy under the mutex; the writer takes one at a
 * time, releases the mutex, then writes and flushes it. Both sides hold the Shared state, which
 * carries the end and the failure between them. An ordinary end drains the queue first; a write
 * error or an overfull queue throws it away.
 */
#include "relay/recording.hpp"

#include <cerrno>
#include <fstream>
#include <system_error>

#include "core/log.hpp"
#include "platform/system.hpp"

namespace cuewire::relay {

std::string_view recordingExtension(StreamFormat format) {
  switch (format) {
  case StreamFormat::ogg:
    return ".ogg";
  case StreamFormat::mp3:
    return ".mp3";
  case StreamFormat::aac:
    return ".aac";
  case StreamFormat::other:
    break;
  }
  return ".audio";
}

// Between the source's thread and the writer; the writer owns it too, so a writer that outlives
// its Recording (a hung disk) still has what it works with.
struct Recording::Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;
  std::size_t queued = 0;
  bool ending = false;
  bool failed = false;
  bool done = false;
  std::ofstream out;
  std::filesystem::path file;

  // Called with mu released, so a slow log holds up neither side; file needs no lock because it is
  // set before the thread starts.
  void fail(const std::string& why) {
    logWarn("Recording " + platform::pathText(file) + " ended: " + why + " \u2014 the show goes on");
  }

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      // An ending with units still queued does not stop the loop: the break below needs an empty
      // queue, so what waits is written first.
      cv.wait(lock, [&] { return ending || !queue.empty(); });
      if (queue.empty()) {
        break;
      }
      std::string units = std::move(queue.front());
      queue.pop_front();
      queued -= units.size();
      lock.unlock();
      out.write(units.data(), static_cast<std::streamsize>(units.size()));
      out.flush();
      const bool bad = !out;
      // Read before the mutex is taken again, as a later library call may change errno.
      const int err = errno;
      lock.lock();
      if (bad) {
        failed = true;
        queue.clear();
        queued = 0;
        lock.unlock();
        fail(std::generic_category().message(err));
        lock.lock();
        break;
      }
    }
    out.close();
    done = true;
    cv.notify_all();
  }
};

std::unique_ptr<Recording> Recording::start(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  auto shared = std::make_shared<Shared>();
  shared->file = file;
  shared->out.open(file, std::ios::binary | std::ios::trunc);
  if (!shared->out) {
    logWarn("Recording " + platform::pathText(file) + " not started: " +
            (ec ? ec.message() : std::generic_category().message(errno)));
    return nullptr;
  }
  try {
    // The lambda's own shared_ptr keeps the state alive after the Recording is gone.
    std::thread([shared] { shared->run(); }).detach();
  } catch (const std::system_error& e) {
    logWarn("Recording " + platform::pathText(file) + " not started: " + e.what());
    return nullptr;
  }
  logOK("Recording the set into " + platform::pathText(file));
  return std::unique_ptr<Recording>(new Recording(file, std::move(shared)));
}

Recording::Recording(std::filesystem::path file, std::shared_ptr<Shared> shared)
    : file_(std::move(file)), shared_(std::move(shared)) {}

Recording::~Recording() {
  std::unique_lock lock(shared_->mu);
  shared_->ending = true;
  shared_->cv.notify_all();
  // What waits is written; a disk that takes longer than this is left to the writer.
  shared_->cv.wait_for(lock, std::chrono::seconds(5), [&] { return shared_->done; });
}

void Recording::write(std::string_view units) {
  bool full = false;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->failed || units.empty()) {
      return;
    }
    // The unit being written has already left the count. The limit is 16777216 bytes: with
    // 16777000 queued, 216 more still fit and 217 end the recording.
    if (shared_->queued + units.size() > kRecordingQueueBytes) {
      shared_->failed = true; // the disk has not kept up for many seconds: it is not waited for
      shared_->queue.clear();
      shared_->queued = 0;
      shared_->ending = true;
      full = true;
    } else {
      shared_->queue.emplace_back(units);
      shared_->queued += units.size();
    }
    shared_->cv.notify_one();
  }
  if (full) {
    shared_->fail("the disk does not keep up with the stream");
  }
}

} // namespace cuewire::relay
