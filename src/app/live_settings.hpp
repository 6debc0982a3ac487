// Puts a save of the settings page in effect while Cuewire runs: the new values at once for
// everything that reads them (the publisher, the pages, the files), the collection read again
// when it changed, debug logging switched, and the listener moved to a new port (the new one
// opened before the old one closes; a port that cannot be opened refuses the save, and the
// old one stays). Sources already streaming keep their connection.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "app/front_door.hpp"
#include "core/config.hpp"
#include "server/settings_page.hpp"

namespace cuewire {

// Reads the collection the settings name, in the background, and asks it from now on; the
// one asked before is let go without waiting for its reading to end.
void openLibrary(const Config& settings);

class LiveSettings {
public:
  // `debugSwitch`: debug logging was asked for on the command line (a save never turns it off).
  LiveSettings(FrontDoorLimits limits, bool debugSwitch) : limits_(limits), debugSwitch_(debugSwitch) {}
  ~LiveSettings();
  LiveSettings(const LiveSettings&) = delete;
  LiveSettings& operator=(const LiveSettings&) = delete;

  // Runs `door`'s loop on a thread of its own; a save that moves the port replaces it.
  void run(std::unique_ptr<FrontDoor> door);
  SaveOutcome save(const nlohmann::ordered_json& values, std::string_view version);

private:
  struct Running;
  void start(std::unique_ptr<FrontDoor> door);

  FrontDoorLimits limits_;
  bool debugSwitch_;
  std::mutex saveMu_; // one save at a time
  mutable std::mutex doorMu_;
  std::shared_ptr<Running> door_;
  std::vector<std::shared_ptr<Running>> retired_; // listeners a port move stopped
};

} // namespace cuewire
