/*
 * Runs a FrontDoor on a background thread, which has to be stopped before join(), since that waits
 * for run() to return.
 */
#include "support/front_door_server.hpp"

#include <stdexcept>

namespace cuewire::test {

FrontDoorServer::FrontDoorServer(FrontDoorLimits limits) {
  auto door = FrontDoor::open("127.0.0.1", 0, limits);
  if (!door) {
    throw std::runtime_error(door.error());
  }
  door_ = std::move(*door);
  loop_ = std::thread([this] { door_->run(); });
}

FrontDoorServer::~FrontDoorServer() {
  door_->stop();
  loop_.join();
}

} // namespace cuewire::test
