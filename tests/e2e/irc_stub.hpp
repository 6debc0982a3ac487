// A stand-in for Twitch's chat server (irc_stub.py): IRC over TLS on loopback, driven by the
// test, every line a client sends recorded in its output.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/process.hpp"

namespace cuewire::test {

using namespace std::chrono_literals;

class IrcStub {
public:
  IrcStub(const std::filesystem::path& cert, const std::filesystem::path& key, const std::filesystem::path& dir)
      : proc_({"python3", IRC_STUB, cert.string(), key.string()}, dir) {
    EXPECT_TRUE(proc_.waitForOutput("\n", 10s)) << proc_.output();
    const std::string out = proc_.output();
    port = static_cast<std::uint16_t>(std::stoi(out.substr(out.find("port ") + 5)));
  }
  void command(const std::string& c) { proc_.type(c + "\n"); }
  bool saw(const std::string& text, std::chrono::milliseconds limit = 5s) const { return proc_.waitForOutput(text, limit); }
  std::string output() const { return proc_.output(); }
  std::uint16_t port = 0;

private:
  Process proc_;
};

} // namespace cuewire::test
