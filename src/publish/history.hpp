// The set's last tracks as the picture showed them: GET /history.json and the overlay's
// "zuletzt gespielt". The running broadcast's tracklist gives them and their order (the order
// of detection, so the picture's, which no delay holds back); the covers and details are those
// the pages were sent.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "publish/now_playing.hpp"
#include "publish/tracklist.hpp"

namespace cuewire {

inline constexpr std::size_t kHistoryLength = 50;

// {"startedAt": the set's start or null, "tracks": [newest first, at most kHistoryLength, each
// {"artist", "title", "coverUrl", the details the collection knows, "shownAt"}]}; "shownAt" is
// when the track was first shown (UTC, ISO 8601). `shown`: the tracks as shown, oldest first.
std::string historyJson(const BroadcastList& set, const std::vector<NowPlaying>& shown);

// The same for the running set, from the tracklist and the picture's hub.
std::string historyJson();

} // namespace cuewire
