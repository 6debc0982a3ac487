// The DJ's own overlay designs: NAME.html in the overlays folder (beside config.json; the
// service's state folder), with NAME.css and the pictures and fonts it uses beside it. Only
// files directly in that folder are served: never one elsewhere, a hidden one, a link, one
// past the size limit, or one of a kind a page does not load.
//
// The folder is read by a thread of its own every few seconds, into memory: a request is
// answered from what it read last, so a folder on a share that hangs holds that thread alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cuewire {

inline constexpr std::uint64_t kMaxOwnFileBytes = 2u << 20;
// All of the folder held at once; files past it are not served.
inline constexpr std::uint64_t kMaxOwnFolderBytes = 32u << 20;
inline constexpr std::chrono::seconds kOwnFolderPeriod{2};

// The script Cuewire puts first into a design of the DJ's own (assets/own_design.js).
std::string_view ownDesignRuntime();

// Reads the folder on the calling thread (the watcher's, a test's); a file whose size and time
// did not change since the last reading is not read again.
void readOwnFolder();
// Starts the thread that reads the folder every kOwnFolderPeriod, and waits for its first
// reading for a second at most. Once a process.
void watchOwnFolder();

// The designs in the folder: each NAME.html whose NAME is a design's name, sorted.
std::vector<std::string> ownDesigns();
bool isOwnDesign(std::string_view name);

struct OwnFile {
  std::string type; // its Content-Type
  std::string bytes;
  std::string stamp; // its size and time when read
};
// A file of the folder by its name, as last read; nothing for a name it does not serve.
std::optional<OwnFile> ownFile(std::string_view name);

// The answer to /overlay for the DJ's design `name`: its page with the runtime put in first
// and NAME.css linked; nothing when it cannot be read.
std::optional<std::string> ownDesignAnswer(std::string_view name);
// The answer to GET /overlays/FILE: the file, or 404.
std::string ownFileAnswer(std::string_view name);

// Per design, what its files are now (their sizes and times): a design whose entry changes
// was written, added or removed.
std::map<std::string, std::string> ownDesignStamps();

} // namespace cuewire
