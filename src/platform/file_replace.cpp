#include <fstream>
#include <system_error>
#include <thread>

#include "platform/system.hpp"

namespace cuewire::platform {

std::expected<void, std::string> replaceFile(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path temp = path;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (out) {
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      out.close();
    }
    if (!out) {
      return std::unexpected(pathText(temp) + ": " + std::generic_category().message(errno));
    }
  }
  std::error_code ec;
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::filesystem::rename(temp, path, ec);
    if (!ec) {
      return {};
    }
    // On Windows a reader that has the file open (OBS, now and then) holds the rename off
    // for a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::error_code ignored;
  std::filesystem::remove(temp, ignored);
  return std::unexpected(pathText(path) + ": " + ec.message());
}

} // namespace cuewire::platform
