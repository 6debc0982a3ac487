// The program's own front door on an ephemeral loopback port, its loop on a thread of its own.
#pragma once

#include <memory>
#include <thread>

#include "app/front_door.hpp"

namespace cuewire::test {

class FrontDoorServer {
public:
  explicit FrontDoorServer(FrontDoorLimits limits = {});
  // Stops the loop and waits for the connection handlers (close the clients first).
  ~FrontDoorServer();
  std::uint16_t port() const { return door_->port(); }
  FrontDoor& door() { return *door_; }

private:
  std::unique_ptr<FrontDoor> door_;
  std::thread loop_;
};

} // namespace cuewire::test
