// The time limits of track publishing, with their documented values. Tests shorten them.
#pragma once

#include <chrono>

namespace cuewire {

struct PublishLimits {
  std::chrono::milliseconds coverWait{3000};      // a new track waits this long for its cover
  std::chrono::milliseconds searchRequest{5000};  // one search request, all of it
  std::chrono::milliseconds postConnect{3000};    // overlay post: connect, name lookup included
  std::chrono::milliseconds postReply{3000};      // overlay post: the one read of the reply
  std::chrono::milliseconds probeConnect{4000};   // health probe: connect
  std::chrono::milliseconds probeReply{4000};     // health probe: the one read of the reply
};

// Set during startup (or by a test) before the threads that read it start.
extern PublishLimits publishLimits;

} // namespace cuewire
