#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/startup.hpp"
#include "platform/system.hpp"
#ifdef _WIN32
#include "platform/windows/wide.hpp"
#endif

namespace {

// The Debian package's build reads the system's config file, so `sudo cuewire` never makes
// one with the built-in password beside /usr/bin/cuewire.
#ifdef CUEWIRE_SYSTEM_CONFIG
constexpr std::optional<std::string_view> kSystemConfig{CUEWIRE_SYSTEM_CONFIG};
#else
constexpr std::optional<std::string_view> kSystemConfig;
#endif

// UTF-8 everywhere inside.
int run(const std::vector<std::string>& utf8) {
  const std::vector<std::string_view> args(utf8.begin(), utf8.end());
  const int status = cuewire::runMain(args, kSystemConfig);
  cuewire::platform::restoreConsole();
  return status;
}

} // namespace

#ifdef _WIN32
// The wide command line: a path survives whatever the ANSI code page is.
int wmain(int argc, wchar_t** argv) {
  cuewire::platform::prepareProcess();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    args.push_back(cuewire::platform::narrow(argv[i]));
  }
  return run(args);
}
#else
int main(int argc, char** argv) {
  cuewire::platform::prepareProcess();
  return run(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
#endif
