#include <string>
#include <string_view>
#include <vector>

#include "app/startup.hpp"
#include "platform/system.hpp"

int main(int argc, char** argv) {
  cuewire::platform::prepareProcess();
  // UTF-8 everywhere inside; on Windows that means the wide command line, not the ANSI argv.
  const std::vector<std::string> utf8 = cuewire::platform::commandLineArguments(argc, argv);
  const std::vector<std::string_view> args(utf8.begin(), utf8.end());
  const int status = cuewire::runMain(args);
  cuewire::platform::restoreConsole();
  return status;
}
