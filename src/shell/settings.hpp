// Settings, test send and autostart: the shell's actions that reach beyond the window.
#pragma once

#include <string>
#include <string_view>

#include "core/config_keys.hpp"

namespace cuewire::shell {

inline constexpr std::u16string_view kAutostartValueName = u"MoonfoldCuewire";

// The URL field becomes the configured overlay URL, and config.json's apiUrl with it. A file
// that cannot be read whole is not written: the window and the log say why.
void saveUISettings();
// The settings page of this Cuewire with its key, opened in the default browser.
std::string settingsPageUrl();
void openSettingsPage();
// Shows the test card on the built-in overlay pages and posts the test track on a thread of its
// own; the test button shows "Sende..." meanwhile.
void testSend();
// The Run entry (this exe, quoted) written or removed; turning it on also turns it on in
// Windows' own startup switch when the user had turned it off there.
void setAutostart(bool enable);
// Whether Windows will start Cuewire at sign-in: the Run entry is there and Windows' own
// switch does not hold it off.
bool getAutostart();

} // namespace cuewire::shell
