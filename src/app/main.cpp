#include <string_view>
#include <vector>

#include "app/startup.hpp"
#include "platform/system.hpp"

int main(int argc, char** argv) {
  cuewire::platform::prepareProcess();
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i]);
  }
  return cuewire::runMain(args);
}
