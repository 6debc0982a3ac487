// Every test binary starts from the built-in configuration, as the program does before it
// reads config.json.
#include <gtest/gtest.h>

#include "core/config.hpp"
#include "support/publish_fixture.hpp"

namespace {

class Defaults : public ::testing::Environment {
public:
  void SetUp() override {
    cuewire::cfg = cuewire::defaultCfg();
    // Cover searches and the chat never leave this machine: a test that wants answers names
    // its stubs.
    cuewire::test::setEnv("CUEWIRE_ITUNES_URL", "http://127.0.0.1:9");
    cuewire::test::setEnv("CUEWIRE_DEEZER_URL", "http://127.0.0.1:9");
    cuewire::test::setEnv("CUEWIRE_TWITCH_ID_URL", "http://127.0.0.1:9");
    cuewire::test::setEnv("CUEWIRE_TWITCH_IRC", "127.0.0.1:9");
    cuewire::test::setEnv("CUEWIRE_TWITCH_WS", "ws://127.0.0.1:9");
  }
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new Defaults);

} // namespace
