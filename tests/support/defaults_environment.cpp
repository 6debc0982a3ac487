// Every test binary starts from the built-in configuration, as the program does before it
// reads config.json.
#include <gtest/gtest.h>

#include "core/config.hpp"

namespace {

class Defaults : public ::testing::Environment {
public:
  void SetUp() override { cuewire::cfg = cuewire::defaultCfg(); }
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new Defaults);

} // namespace
