/*
 * Turns the program's arguments into a CommandLine value and builds the texts for help and
 * version. Parsing is one pass over the arguments that carries out nothing itself: it sets flags,
 * paths and an error text, and the caller acts on them. A bad argument does not end the pass, so
 * one result can hold an error, unknown arguments and valid switches together.
 */
#include "app/command_line.hpp"

#include "core/config.hpp"
#include "platform/system.hpp"

namespace cuewire {

// Of several usable --config switches the last one counts, while an error, once set, stays even if
// a later --config is good.
CommandLine parseCommandLine(std::span<const std::string_view> args, std::optional<std::string_view> configVariable) {
  CommandLine cl;
  constexpr std::string_view configSwitch = "--config";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == configSwitch || arg.starts_with("--config=")) {
      std::string_view value;
      if (arg == configSwitch) {
        if (i + 1 < args.size()) {
          // Moving i on uses up the next argument whatever it looks like: "--config --help" takes
          // "--help" as the path and sets no help flag.
          value = args[++i];
        }
      } else {
        // The 1 skips the equals sign: for "--config=a.json" the value starts at 8 + 1 = 9, giving
        // "a.json".
        value = arg.substr(configSwitch.size() + 1);
      }
      // Reached by a last "--config" with nothing after it, by "--config=" and by an empty
      // argument.
      if (value.empty()) {
        cl.error = "--config needs the path of a config file";
      } else {
        cl.configFile = platform::pathFromText(value);
      }
    } else if (arg == "-h" || arg == "--help") {
      cl.help = true;
    } else if (arg == "--version") {
      cl.version = true;
    } else if (arg == "--settings-link") {
      cl.settingsLink = true;
    } else if (arg == "--new-settings-key") {
      cl.newSettingsKey = true;
    } else if (!isDebugSwitch(arg)) {
      // Copied into a string of its own, so the result does not depend on the storage behind args.
      cl.unknown.emplace_back(arg);
    }
  }
  // Stands after the loop because only then is it known that no switch gave a path.
  if (!cl.configFile && configVariable && !configVariable->empty()) {
    cl.configFile = platform::pathFromText(*configVariable);
  }
  return cl;
}

std::string helpText(std::optional<std::string_view> systemConfig) {
  const std::string defaultFile = systemConfig ? std::string(*systemConfig) : "config.json beside the program";
  return "Usage: cuewire [--config PATH] [-d] [--settings-link | --new-settings-key]\n"
         "\n"
         "Stands in for the Icecast server a DJ program broadcasts to, reads the track\n"
         "metadata of the stream and shows artist, title and cover on its own overlay\n"
         "page for OBS (/overlay on its port), and to an overlay server, a chat and\n"
         "files as config.json says. Every setting: /settings, in a browser on this\n"
         "machine, opened with the link that carries its key.\n"
         "\n"
         "  --config PATH   the config file to use (created with the defaults when\n"
         "                  missing); default: " + defaultFile + ".\n"
         "                  The environment variable CUEWIRE_CONFIG does the same.\n"
         "  -d, --debug     debug logging (also -v, -debug, --verbose)\n"
         "  --settings-link the settings page's link with its key, then exit (as\n"
         "                  the account Cuewire runs as, with the same --config)\n"
         "  --new-settings-key  a new key, which ends every open settings page, and\n"
         "                  its link, then exit\n"
         "  -h, --help      this text\n"
         "  --version       the version\n";
}

std::string versionText() { return "Cuewire " + std::string(appVersion) + "\n"; }

} // namespace cuewire
