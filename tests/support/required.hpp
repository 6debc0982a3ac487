// What a suite needs from its surroundings (the Windows build, a display). Outside CI a
// missing prerequisite skips the test, so a developer can run the rest; in CI (CI=true),
// where every suite must run, it fails the test instead of passing it by silence.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace cuewire::test {

inline bool inCI() {
  const char* v = std::getenv("CI");
  return v != nullptr && std::string_view(v) == "true";
}

} // namespace cuewire::test

#define CUEWIRE_REQUIRE(condition, what)                                                                \
  do {                                                                                                  \
    if (!(condition)) {                                                                                 \
      if (::cuewire::test::inCI()) {                                                                    \
        GTEST_FAIL() << what << " (with CI=true every suite must run)";                                 \
      }                                                                                                 \
      GTEST_SKIP() << what;                                                                             \
    }                                                                                                   \
  } while (false)
