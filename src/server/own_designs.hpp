// The DJ's own overlay designs: NAME.html in the overlays folder (beside config.json; the
// service's state folder), with NAME.css and the pictures and fonts it uses beside it. Only
// files directly in that folder are served: never one elsewhere, a hidden one, a link, one
// past the size limit, or one of a kind a page does not load.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cuewire {

inline constexpr std::uint64_t kMaxOwnFileBytes = 2u << 20;

// The script Cuewire puts first into a design of the DJ's own (assets/own_design.js).
std::string_view ownDesignRuntime();

// The designs in the folder: each NAME.html whose NAME is a design's name, sorted.
std::vector<std::string> ownDesigns();
bool isOwnDesign(std::string_view name);

struct OwnFile {
  std::string type; // its Content-Type
  std::string bytes;
};
// A file of the folder by its name; else why not (for the debug log).
std::expected<OwnFile, std::string> ownFile(std::string_view name);

// The answer to /overlay for the DJ's design `name`: its page with the runtime put in first
// and NAME.css linked; nothing when it cannot be read.
std::optional<std::string> ownDesignAnswer(std::string_view name);
// The answer to GET /overlays/FILE: the file, or 404.
std::string ownFileAnswer(std::string_view name);

// Per design, what its files are now (their sizes and times): a design whose entry changes
// was written, added or removed.
std::map<std::string, std::string> ownDesignStamps();

} // namespace cuewire
