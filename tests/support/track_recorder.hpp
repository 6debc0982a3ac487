// Collects the tracks a stream reader reports.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "stream/track_report.hpp"

namespace cuewire::test {

// Keeps reported tracks as owned strings, in order of arrival, so tests can compare them whole.
struct Reported {
  std::string artist;
  std::string title;
  std::string source;
  bool operator==(const Reported&) const = default;
};

struct TrackRecorder {
  std::vector<Reported> tracks;
  TrackReport sink() {
    // The callback holds this recorder's address, so the recorder must outlive it and stay put.
    return [this](std::string_view a, std::string_view t, std::string_view s) {
      tracks.push_back({std::string(a), std::string(t), std::string(s)});
    };
  }
};

} // namespace cuewire::test
