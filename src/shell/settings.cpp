#include "shell/settings.hpp"

#include <system_error>
#include <thread>

#include "core/config.hpp"
#include "core/log.hpp"
#include "core/settings_key.hpp"
#include "platform/system.hpp"
#include "publish/now_playing.hpp"
#include "publish/overlay_client.hpp"
#include "shell/registry.hpp"
#include "shell/w32.hpp"

namespace cuewire::shell {
namespace {

RegistryCalls* currentRegistry = nullptr;

// Every way out of a key closes it.
class Key {
public:
  Key(AutostartKey which, bool forSetting) : key_(registry().openKey(which, forSetting)) {}
  ~Key() {
    if (key_) {
      registry().close(*key_);
    }
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  const std::optional<std::uint64_t>& key() const { return key_; }

private:
  std::optional<std::uint64_t> key_;
};

// Windows' own switch for a Run entry (Task Manager's startup list, the startup-apps page of
// the settings): 12 bytes, the first odd while the user has turned the entry off there.
// No key or no value: Windows runs the entry.
bool disabledByWindows() {
  const Key approved(AutostartKey::startupApproved, false);
  if (!approved.key()) {
    return false;
  }
  const auto data = registry().binaryValue(*approved.key(), kAutostartValueName);
  return data && !data->empty() && ((*data)[0] & 1) != 0;
}

// What Windows writes when the entry is switched on again.
constexpr std::uint8_t kEnabledByWindows[12] = {0x02};

void restoreTestButton() {
  w32::w32SetText(w32::handles.hwndBtnTest, "Test senden");
  w32::w32EnableWindow(w32::handles.hwndBtnTest, true);
}

} // namespace

RegistryCalls& registry() { return *currentRegistry; }

void setRegistry(RegistryCalls* r) { currentRegistry = r; }

void saveUISettings() {
  const std::string url = w32::w32GetText(w32::handles.hwndURLEdit);
  if (url.empty()) {
    w32::w32SetText(w32::handles.hwndURLEdit, cfg->APIURL);
    return;
  }
  // The URL counts from now on either way; the file is written only when it could be read
  // whole, so a file with a typo never loses the DJ's password and other settings.
  cfg.edit([&](Config& c) { c.APIURL = url; }); // exactly as typed
  const auto file = cfgPath();
  if (auto saved = saveApiUrl(file, url, *cfg.get()); !saved) {
    logWarn("Settings not saved to " + platform::pathText(file) + ": " + saved.error().text() +
            " \u2014 the overlay URL applies until Cuewire ends");
    w32::w32SetText(w32::handles.hwndNotice, "Nicht gespeichert: " + configNoticeText(saved.error()));
    return;
  }
  w32::w32SetText(w32::handles.hwndNotice, "");
}

std::string settingsPageUrl() {
  const auto key = settingsKey();
  return key ? settingsLink(cfg->BroadcastPort, *key)
             : "http://127.0.0.1:" + std::to_string(cfg->BroadcastPort) + "/settings"; // says why it is closed
}

void openSettingsPage() {
  if (!w32::w32OpenUrl(settingsPageUrl())) {
    // The link carries the page's key, which no log line holds.
    logWarn("No browser could be opened for the settings: cuewire --settings-link prints their link");
  }
}

void testSend() {
  // The built-in overlay pages show the test card too: a DJ without an overlay server of their
  // own sees the test in OBS.
  nowPlaying().showTestCard();
  w32::w32SetText(w32::handles.hwndBtnTest, "Sende...");
  w32::w32EnableWindow(w32::handles.hwndBtnTest, false);
  try {
    std::thread([] {
      sendToOverlay("Moonfold", "Test Signal", "");
      restoreTestButton();
    }).detach();
  } catch (const std::system_error&) {
    restoreTestButton(); // no thread for the post: nothing was sent
  }
}

void setAutostart(bool enable) {
  const Key run(AutostartKey::run, true);
  if (!run.key()) {
    return;
  }
  if (!enable) {
    registry().deleteValue(*run.key(), kAutostartValueName);
    return;
  }
  const auto exe = platform::executablePath();
  if (!exe) {
    return;
  }
  // Built by appending: GCC 12 warns falsely (-Wrestrict, its bug 105329) about
  // `"\"" + text + "\""` in optimised builds.
  std::string path = "\"";
  path += exe->string();
  path += '"';
  const auto quoted = w32::toUtf16(path);
  if (!quoted || !registry().setString(*run.key(), kAutostartValueName, *quoted)) {
    return;
  }
  if (disabledByWindows()) { // ticked here: on in Windows' switch too, or it would not run
    const Key approved(AutostartKey::startupApproved, true);
    if (approved.key()) {
      registry().setBinary(*approved.key(), kAutostartValueName, kEnabledByWindows);
    }
  }
}

bool getAutostart() {
  std::optional<std::uint32_t> type;
  {
    const Key run(AutostartKey::run, false);
    if (!run.key()) {
      return false;
    }
    type = registry().valueType(*run.key(), kAutostartValueName);
  }
  return (type == kRegSz || type == kRegExpandSz) && !disabledByWindows();
}

} // namespace cuewire::shell
