// Where the stream readers send the tracks they find: track change detection in the
// program, a recorder in tests.
#pragma once

#include <functional>
#include <string_view>

namespace cuewire {

using TrackReport = std::function<void(std::string_view artist, std::string_view title, std::string_view source)>;

} // namespace cuewire
