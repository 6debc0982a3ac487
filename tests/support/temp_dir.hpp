// A folder of its own under the system's temporary folder, removed with everything in it.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace cuewire::test {

// Owns a uniquely named folder from construction to destruction. create_directory returns false
// for a name already taken, and the loop then tries a new random number and counter. Copying is
// deleted because two owners would remove one folder; cleanup takes an error code so the
// destructor does not throw.
class TempDir {
public:
  TempDir() {
    static std::atomic<unsigned> made{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    for (;;) {
      path_ = std::filesystem::temp_directory_path() /
              ("cuewire-test-" + std::to_string(std::random_device{}()) + "-" + std::to_string(stamp) + "-" +
               std::to_string(made++));
      if (std::filesystem::create_directory(path_)) {
        return;
      }
    }
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

} // namespace cuewire::test
