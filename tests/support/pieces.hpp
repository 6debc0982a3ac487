// The ways a stream may be cut into reads: whole, byte by byte, and in random pieces.
#pragma once

#include <random>
#include <string>
#include <vector>

namespace cuewire::test {

struct Cut {
  std::string name;
  std::vector<std::size_t> pieces; // empty: as much as each read asks for
};

inline std::vector<Cut> cuts(unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> size(1, 37);
  std::vector<std::size_t> random(64);
  for (auto& p : random) {
    p = size(rng);
  }
  return {{"whole", {}}, {"byte by byte", {1}}, {"random pieces", random}};
}

} // namespace cuewire::test
