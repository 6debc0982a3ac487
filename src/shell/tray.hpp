// The notification-area icon, its tip and its menu; showing and hiding the main window.
#pragma once

#include <string_view>

#include "shell/w32.hpp"

namespace cuewire::shell {

w32::notifyIconData newNID();
// Adds the icon; a refusal (no shell yet) is retried on the next refresh tick.
void addTrayIcon();
bool trayIconShown();
void removeTrayIcon();
void updateTrayTip(std::string_view tip);
void showMainWindow();
void hideToTray();
void showTrayContextMenu();

} // namespace cuewire::shell
