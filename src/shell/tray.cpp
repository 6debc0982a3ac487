#include "shell/tray.hpp"

#include <algorithm>
#include <atomic>

#include "core/config.hpp"
#include "shell/gui_windows.hpp"
#include "shell/settings.hpp"

namespace cuewire::shell {

using namespace w32;

notifyIconData newNID() {
  notifyIconData nid;
  nid.HWnd = handles.hwndMain;
  nid.UID = 1;
  nid.UCallbackMessage = wmTrayIcon;
  return nid;
}

namespace {

// At most 127 UTF-16 units and the NUL; a tip that cannot be converted leaves it empty.
void placeTip(notifyIconData& nid, std::string_view tip) {
  const auto wide = toUtf16(tip);
  if (!wide) {
    return;
  }
  const std::size_t n = std::min<std::size_t>(wide->size(), 127);
  std::copy_n(wide->begin(), n, nid.SzTip);
  nid.SzTip[n] = u'\0';
}

// Whether the shell holds our icon: the window's thread adds it; the console's control thread
// may take it away at an interrupt.
std::atomic<bool> iconShown{false};

} // namespace

void addTrayIcon() {
  notifyIconData nid = newNID();
  nid.UFlags = nifMessage | nifIcon | nifTip;
  nid.HIcon = w32LoadAppIcon();
  placeTip(nid, "Cuewire v" + std::string(appVersion));
  iconShown = w32ShellNotifyIcon(nimAdd, nid);
}

bool trayIconShown() { return iconShown; }

void removeTrayIcon() {
  w32ShellNotifyIcon(nimDelete, newNID());
  iconShown = false;
}

void updateTrayTip(std::string_view tip) {
  notifyIconData nid = newNID();
  nid.UFlags = nifTip;
  placeTip(nid, tip);
  w32ShellNotifyIcon(nimModify, nid);
}

void showMainWindow() {
  // A window minimised to the taskbar is restored too; a shown one keeps its size and place.
  w32ShowWindow(handles.hwndMain, w32IsIconic(handles.hwndMain) ? swRestore : swShow);
  w32SetForeground(handles.hwndMain);
}

void hideToTray() { w32ShowWindow(handles.hwndMain, swHide); }

void showTrayContextMenu() {
  const Word menu = w32CreatePopupMenu();
  if (menu == 0) {
    return;
  }
  struct MenuGuard {
    Word menu;
    ~MenuGuard() { w32DestroyMenu(menu); }
  } guard{menu};
  w32AppendMenu(menu, mfString, idmShow, "Oeffnen");
  w32AppendMenu(menu, mfString, idmTest, "Test senden");
  w32AppendMenu(menu, mfString, idmSettings, "Einstellungen");
  w32AppendSep(menu);
  w32AppendMenu(menu, mfString, idmQuit, "Beenden");
  w32SetForeground(handles.hwndMain);
  const point32 at = w32GetCursorPos();
  switch (w32TrackPopupMenu(menu, handles.hwndMain, at.X, at.Y)) {
  case idmShow:
    showMainWindow();
    break;
  case idmTest:
    testSend();
    break;
  case idmSettings:
    openSettingsPage();
    break;
  case idmQuit:
    performShutdown();
    break;
  default:
    break; // dismissed
  }
}

} // namespace cuewire::shell
