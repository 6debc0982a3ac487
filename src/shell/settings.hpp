// Settings, test send and autostart: the shell's actions that reach beyond the window.
#pragma once

#include <string_view>

namespace cuewire::shell {

inline constexpr std::u16string_view kAutostartValueName = u"MoonfoldCuewire";

// The URL field becomes the configured overlay URL and config.json is rewritten.
void saveUISettings();
// Posts the test track on a thread of its own; the test button shows "Sende..." meanwhile.
void testSend();
void setAutostart(bool enable);
bool getAutostart();

} // namespace cuewire::shell
