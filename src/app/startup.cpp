#include "app/startup.hpp"

#include <filesystem>
#include <thread>

#include "app/chat_links.hpp"
#include "app/command_line.hpp"
#include "app/front_door.hpp"
#include "app/live_settings.hpp"
#include "chat/irc.hpp"
#include "relay/relays.hpp"
#include "chat/service_url.hpp"
#include "core/config.hpp"
#include "core/log.hpp"
#include "core/settings_key.hpp"
#include "platform/net.hpp"
#include "platform/system.hpp"
#include "publish/health.hpp"
#include "server/own_designs.hpp"
#include "server/settings_page.hpp"
#include "shell/app.hpp"

namespace cuewire {
void printBanner() {
  printLine("");
  printLine(boxRule(58));
  printLine("  Moonfold  \u2014  Cuewire  v" + std::string(appVersion));
  printLine(boxRule(58));
  printLine("  Overlay API:  " + cfg->APIURL);
  if (debugOn) {
    printLine("  Mode:         DEBUG (full request/response logging)");
  }
  printLine(boxRule(58));
  printLine("");
}

namespace {

// 10, 2.5, 0.25: seconds without trailing zeros.
std::string secondsText(std::chrono::milliseconds d) {
  std::string out = std::to_string(d.count() / 1000);
  if (const auto ms = d.count() % 1000; ms != 0) {
    std::string fraction = std::to_string(1000 + ms).substr(1);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += "." + fraction;
  }
  return out;
}

} // namespace

std::string traktorSetupText(const Config& settings, std::span<const std::string> lan) {
  std::string mount = settings.BroadcastMount;
  if (mount.empty() || mount.front() != '/') {
    mount.insert(mount.begin(), '/');
  }
  const std::string port = std::to_string(settings.BroadcastPort);
  std::string out;
  const auto line = [&out](const std::string& text) { out += text + "\n"; };
  line("  Traktor Preferences > Broadcasting:");
  line("    Address:    127.0.0.1");
  // 127.0.0.1 is right only for Traktor on this machine; on a home server it is on a laptop.
  if (!lan.empty()) {
    std::string addresses;
    for (const std::string& a : lan) {
      addresses += (addresses.empty() ? "" : " or ") + a;
    }
    line("                " + addresses + "  (Traktor on another machine)");
  }
  line("    Port:       " + port);
  line("    Mount:      " + mount);
  // One asterisk per character, not per byte.
  std::size_t chars = 0;
  for (char c : settings.BroadcastPass) {
    chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  }
  line("    Password:   " + std::string(chars, '*'));
  line("    Format:     Ogg Vorbis  (MP3 if available)");
  line("");
  line("  OBS browser source (the built-in overlay):");
  line("    http://127.0.0.1:" + port + "/overlay");
  for (const std::string& a : lan) {
    line("    http://" + a + ":" + port + "/overlay  (OBS on another machine)");
  }
  line("");
  // Where Traktor's stream goes on to: by name and address, never with its credentials.
  if (!settings.Relays.empty()) {
    line("  Relayed while Traktor broadcasts (relays):");
    for (const RelayTarget& t : settings.Relays) {
      line("    " + t.name + ":  " + t.url);
    }
    line("");
  }
  // The picture (the overlay) follows Traktor; the delay is for what viewers read beside it.
  if (const auto delay = announceDelay(settings); delay.count() > 0) {
    line("  Chat and Discord (announceDelay):");
    line("    " + secondsText(delay) + " s after each track change, when viewers hear it");
    line("");
  }
  // The page answers this machine only, whatever the listener's interfaces.
  line("  Settings (in a browser on this machine):");
  line("    http://127.0.0.1:" + port + "/settings");
  // The page opens for the holder of its key only; the key itself never reaches the log.
#ifdef _WIN32
  line("    opened with its key by \"Einstellungen\u2026\" in the window or the tray");
#else
  line("    opened with its key by the link that cuewire --settings-link prints");
  line("    from another machine through a tunnel: ssh -L " + port + ":127.0.0.1:" + port + " THIS-MACHINE");
#endif
  line("");
  return out;
}

void printTraktorSetup() {
  const auto settings = cfg.get();
  // The listener is on every interface: each of this machine's addresses reaches it.
  const std::string guide = traktorSetupText(*settings, net::lanAddresses());
  std::string_view text = guide;
  // One line a write, as every line of the start.
  while (!text.empty()) {
    const auto end = text.find('\n');
    printLine(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  printChatSetup(*settings);
}

void printChatSetup(const Config& settings) {
  const auto channel = chat::channelName(settings.TwitchChannel);
  if (!channel && settings.DiscordWebhook.empty()) {
    return;
  }
  printLine("  Chat:");
  if (channel) {
    std::string commands;
    for (const std::string& c : settings.TwitchCommands) {
      commands += (commands.empty() ? "" : " ") + c;
    }
    printLine("    Twitch:     #" + *channel + ", answers " + commands +
              (settings.TwitchAnnounce ? ", announces every track" : ""));
  }
  if (!settings.DiscordWebhook.empty()) {
    printLine("    Discord:    every track posted to " + chat::withoutSecret(settings.DiscordWebhook));
  }
  printLine("");
}

int runMain(std::span<const std::string_view> args, std::optional<std::string_view> systemConfig) {
  const CommandLine commandLine = parseCommandLine(args, platform::environmentVariable("CUEWIRE_CONFIG"));
  if (commandLine.help) {
    platform::writeStdout(helpText(systemConfig));
    return 0;
  }
  if (commandLine.version) {
    platform::writeStdout(versionText());
    return 0;
  }
  if (commandLine.error) {
    logWarn(*commandLine.error);
    return 2;
  }
  // The settings link is printed whether or not Cuewire runs already: it is how a server's
  // owner reaches the page.
  const bool linkOnly = commandLine.settingsLink || commandLine.newSettingsKey;
  if (!linkOnly && handOverToRunningInstance()) {
    logInfo("Cuewire is already running \u2014 its window was brought forward");
    return 0;
  }
  scanDebugSwitches(args);
  for (const std::string& arg : commandLine.unknown) {
    logWarn("Unknown switch ignored: " + arg);
  }
  std::optional<std::filesystem::path> named = commandLine.configFile;
  auto missing = MissingConfig::create;
  if (!named && systemConfig) {
    named = platform::pathFromText(*systemConfig);
    missing = MissingConfig::isAnError; // the package's postinst makes it, with a password of its own
  }
  if (named) {
    std::error_code ec;
    auto file = std::filesystem::absolute(*named, ec);
    if (ec) {
      file = *named;
    }
    auto loaded = loadNamedConfig(file, missing);
    if (!loaded) {
      logWarn(loaded.error());
      return 1;
    }
    useConfigFile(file);
    cfg = std::move(*loaded);
  } else {
    cfg = loadConfig(&cfgProblem);
  }
  // The page's key: made at the first start, kept for every start after.
  const auto key = commandLine.newSettingsKey ? renewSettingsKey() : settingsKey();
  if (!key) {
    logWarn("No settings key in " + platform::pathText(settingsKeyFile()) + ": " + key.error() +
            " \u2014 the settings page stays closed");
  }
  if (linkOnly) {
    if (!key) {
      return 1;
    }
    platform::writeStdout(settingsLink(cfg->BroadcastPort, *key) + "\n");
    return 0;
  }
  const bool debugSwitch = debugOn;
  if (cfg->Debug) {
    debugOn = true;
  }
  printBanner();
  probeOverlayAtStartup();
  printLine("");
  startHealthChecker();
  startStatusPrinter();
  watchOwnFolder(); // the DJ's own overlay designs, read before the first page asks

  auto door = FrontDoor::open("0.0.0.0", cfg->BroadcastPort);
  if (!door) {
    logWarn("Cannot listen on port " + std::to_string(cfg->BroadcastPort) + ": " + door.error());
    logWarn("Is another process using this port?");
    // Only a person at a terminal can answer; a service manager needs the exit at once.
    if (platform::stdinIsTerminal()) {
      printLine("");
      printLine("Press Enter to exit...");
      platform::waitForEnterOrEndOfInput();
    }
    return 1;
  }
  logOK("Broadcast listener active on  0.0.0.0:" + std::to_string(cfg->BroadcastPort));
  printLine("");
  printTraktorSetup();
  openLibrary(*cfg.get());
  startChat(*cfg.get());
  relay::relays().configure(cfg->Relays, cfg->BroadcastPort, cfg->BroadcastMount);
  setChatPanel(runningChatPanel());
  logInfo("Waiting for Traktor to connect...");
  printLine("");

  // Lives as long as the process: a save of the settings page may move the listener.
  auto* live = new LiveSettings(FrontDoorLimits{}, debugSwitch);
  setSettingsSaver([live](const nlohmann::ordered_json& values, std::string_view version) {
    return live->save(values, version);
  });
  live->run(std::move(*door));
  runApp();
}

} // namespace cuewire
