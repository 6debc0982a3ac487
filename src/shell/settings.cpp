#include "shell/settings.hpp"

#include <system_error>
#include <thread>

#include "core/config.hpp"
#include "platform/system.hpp"
#include "publish/overlay_client.hpp"
#include "shell/registry.hpp"
#include "shell/w32.hpp"

namespace cuewire::shell {
namespace {

RegistryCalls* currentRegistry = nullptr;

// Every way out of a key closes it.
class RunKey {
public:
  explicit RunKey(bool forSetting) : key_(registry().openRunKey(forSetting)) {}
  ~RunKey() {
    if (key_) {
      registry().close(*key_);
    }
  }
  RunKey(const RunKey&) = delete;
  RunKey& operator=(const RunKey&) = delete;
  const std::optional<std::uint64_t>& key() const { return key_; }

private:
  std::optional<std::uint64_t> key_;
};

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
    w32::w32SetText(w32::handles.hwndURLEdit, cfg.APIURL.load());
    return;
  }
  cfg.APIURL.store(url); // exactly as typed
  // A failure keeps the URL for this run only.
  static_cast<void>(platform::writeWholeFile(cfgPath(), encodeConfig(cfg)));
}

void testSend() {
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
  const RunKey run(true);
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
  if (quoted) {
    registry().setString(*run.key(), kAutostartValueName, *quoted);
  }
}

bool getAutostart() {
  const RunKey run(false);
  if (!run.key()) {
    return false;
  }
  const auto type = registry().valueType(*run.key(), kAutostartValueName);
  return type == kRegSz || type == kRegExpandSz;
}

} // namespace cuewire::shell
