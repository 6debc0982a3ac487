// The audio files with covers that tests/media/make_media.py makes at build time, and reading
// a file's bytes to hold them against what Cuewire serves.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace cuewire::test {

inline const std::filesystem::path kMedia = CUEWIRE_TEST_MEDIA;

inline std::string fileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace cuewire::test
