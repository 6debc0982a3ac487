// The publisher: one thread gives each new track its cover and posts it to the overlay, in
// the order tracks were detected, so reading a source or answering an admin update never
// waits for a search or a post. When tracks come faster than they can be published, the
// ones still waiting are skipped for the newest: the overlay shows what is playing now.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace cuewire {

// Queues a track that was just announced (as the live state's detection number `detection`);
// returns at once.
void publishTrack(std::string artist, std::string title, std::uint64_t detection);

// The overlay is back: posts the current track again when its last post failed, unless a
// newer one is already waiting.
void republishIfFailed();

// True once nothing waits or is under way; false when `limit` passed first. For tests and
// benchmarks.
bool waitUntilPublished(std::chrono::milliseconds limit);

} // namespace cuewire
