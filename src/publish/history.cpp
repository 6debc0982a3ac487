/*
 * Walks the broadcast's tracklist from its end and pairs each entry, by detection number, with the
 * track as the hub showed it. The list decides which tracks appear and in what order; the hub's
 * copy brings cover, details and time.
 */
#include "publish/history.hpp"

#include <algorithm>

#include "platform/system.hpp"

namespace cuewire {

std::string historyJson(const BroadcastList& set, const std::vector<NowPlaying>& shown) {
  std::string out = listJsonStart(set);
  out += ",\"tracks\":[";
  const std::size_t count = std::min(set.tracks.size(), kHistoryLength);
  for (std::size_t i = 0; i < count; ++i) {
    // Newest first: with 60 tracks, count is 50 and the indices run from 59 down to 10.
    const ListedTrack& listed = set.tracks[set.tracks.size() - 1 - i];
    // The track as the pages got it; one shown too long ago for the hub keeps the list's words.
    const auto as = std::find_if(shown.rbegin(), shown.rend(),
                                 [&](const NowPlaying& np) { return listed.detection != 0 && np.detection == listed.detection; });
    NowPlaying track;
    if (as != shown.rend()) {
      track = *as;
    } else {
      track.artist = listed.artist;
      track.title = listed.title;
      // listed.at is an offset from the set's start.
      track.startedAt = set.startedAt.value_or(WallClock::time_point{}) + listed.at;
    }
    out += i == 0 ? "{" : ",{";
    out += eventMembers(track);
    out += ",\"shownAt\":\"";
    out += platform::utcText(track.startedAt);
    out += "\"}";
  }
  out += "]}";
  return out;
}

std::string historyJson() { return historyJson(broadcasts().list(), nowPlaying().recent()); }

} // namespace cuewire
