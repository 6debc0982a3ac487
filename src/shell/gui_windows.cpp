#include "shell/gui_windows.hpp"

#include <cstdio>
#include <optional>
#include <vector>

#include "core/config.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "platform/system.hpp"
#include "shell/settings.hpp"
#include "shell/tray.hpp"

namespace cuewire::shell {

using namespace w32;

namespace {

constexpr std::uint32_t kStaticStyle = wsChild | wsVisible | ssLeft;

// Every control with its place at 100 % (96 DPI), so a change of DPI can place it again.
struct Placed {
  Word hwnd;
  int x, y, w, h;
  bool heading;
};
std::vector<Placed> placed;
std::uint32_t windowDpi = kDefaultDpi;
Word messageFont = 0; // ours to delete, as is the bold one of the headings
Word headingFont = 0;

// A length at 96 DPI, at `dpi`: rounded to the nearest pixel, as MulDiv rounds.
int scaled(int v, std::uint32_t dpi) {
  return static_cast<int>((static_cast<std::int64_t>(v) * dpi + kDefaultDpi / 2) / kDefaultDpi);
}

Word place(std::string_view cls, std::string_view text, std::uint32_t style, int x, int y, int w, int h, int id = 0,
           bool heading = false) {
  const Word hwnd = w32CreateChildWindow(cls, text, style, scaled(x, windowDpi), scaled(y, windowDpi),
                                         scaled(w, windowDpi), scaled(h, windowDpi), handles.hwndMain, id,
                                         handles.guiHInst);
  if (hwnd != 0) {
    placed.push_back({hwnd, x, y, w, h, heading});
  }
  return hwnd;
}

void mkSectionHdr(std::string_view text, int x, int y) { place("STATIC", text, kStaticStyle, x, y, 444, 16, 0, true); }

void mkLabel(std::string_view text, int x, int y) { place("STATIC", text, kStaticStyle, x, y, 155, 18); }

// Values come from outside (a title like "Above & Beyond"): no "&" may turn into a mnemonic,
// and a long one stays on its line, ending in "...", instead of wrapping into the next row.
Word mkValue(std::string_view text, int x, int y, int w) {
  return place("STATIC", text, kStaticStyle | ssNoPrefix | ssEndEllipsis, x, y, w, 18);
}

void mkSep(int x, int y, int w, int h) { place("STATIC", "", wsChild | wsVisible | ssSunken, x, y, w, h); }

Word mkControl(std::string_view cls, std::string_view text, std::uint32_t style, int x, int y, int w, int h, int id) {
  return place(cls, text, style, x, y, w, h, id);
}

void deleteFonts() {
  w32DeleteObject(messageFont);
  w32DeleteObject(headingFont);
  messageFont = headingFont = 0;
}

// The system's message font at the window's DPI for every control, bold for the headings.
// Without it (a system that does not tell) the controls keep the font they were created with.
void applyFonts() {
  const std::optional<logFont> font = w32MessageFont(windowDpi);
  if (!font) {
    return;
  }
  logFont bold = *font;
  bold.Weight = fwBold;
  const Word regular = w32CreateFont(*font);
  const Word heading = w32CreateFont(bold);
  for (const Placed& p : placed) {
    if (const Word f = p.heading ? heading : regular; f != 0) {
      w32SendMessage(p.hwnd, wmSetFont, f, 1);
    }
  }
  deleteFonts(); // the controls no longer use the old ones
  messageFont = regular;
  headingFont = heading;
}

// The window moved to a monitor of another scale: take the place Windows suggests, then lay
// the controls out again and give them the font at the new size.
void changeDpi(Word hwnd, std::uint32_t dpi, const rect32& suggested) {
  windowDpi = dpi;
  w32SetWindowPos(hwnd, suggested.Left, suggested.Top, suggested.Right - suggested.Left,
                  suggested.Bottom - suggested.Top, swpNoZOrder | swpNoActivate);
  for (const Placed& p : placed) {
    w32SetWindowPos(p.hwnd, scaled(p.x, dpi), scaled(p.y, dpi), scaled(p.w, dpi), scaled(p.h, dpi),
                    swpNoZOrder | swpNoActivate);
  }
  applyFonts();
}

} // namespace

std::string windowTitle() { return "Cuewire v" + std::string(appVersion) + "  \u2014  Moonfold"; }

std::string sentAtText(std::chrono::system_clock::time_point t) {
  if (t == std::chrono::system_clock::time_point{}) {
    return "-";
  }
  const platform::TimeOfDay tod = platform::localTimeOfDay(t);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tod.hour, tod.minute, tod.second);
  return buf;
}

void buildControls() {
  placed.clear();
  constexpr std::uint32_t kButton = wsChild | wsVisible | wsTabStop | bsPushButton;
  mkSectionHdr("VERBINDUNG", 14, 12);
  mkLabel("Traktor Broadcast:", 20, 36);
  handles.hwndTraktorVal = mkValue("Warte auf Traktor...", 180, 36, 276);
  mkLabel("Overlay API:", 20, 58);
  handles.hwndAPIVal = mkValue("Pruefe Verbindung...", 180, 58, 276);
  mkSep(14, 84, 444, 2);
  mkSectionHdr("LETZTER TRACK", 14, 94);
  mkLabel("Artist:", 20, 118);
  handles.hwndArtistVal = mkValue("-", 180, 118, 276);
  mkLabel("Titel:", 20, 140);
  handles.hwndTitleVal = mkValue("-", 180, 140, 276);
  mkLabel("Cover:", 20, 162);
  handles.hwndCoverVal = mkValue("-", 180, 162, 276);
  mkLabel("Zuletzt gesendet:", 20, 184);
  handles.hwndSentAtVal = mkValue("-", 180, 184, 276);
  mkSep(14, 210, 444, 2);
  mkSectionHdr("EINSTELLUNGEN", 14, 220);
  mkLabel("Overlay API URL:", 20, 244);
  handles.hwndURLEdit =
      mkControl("EDIT", cfg->APIURL, wsChild | wsVisible | wsTabStop | wsBorder | esAutoHScroll, 20, 262, 434,
                24, idcEditURL);
  handles.hwndBtnTest = mkControl("BUTTON", "Test senden", kButton, 20, 302, 98, 28, idcBtnTest);
  mkControl("BUTTON", "Speichern", kButton, 128, 302, 98, 28, idcBtnSave);
  mkControl("BUTTON", "Minimieren", kButton, 236, 302, 98, 28, idcBtnMinimize);
  mkControl("BUTTON", "Beenden", kButton, 344, 302, 110, 28, idcBtnQuit);
  mkControl("BUTTON", "Einstellungen\u2026", kButton, 344, 238, 110, 22, idcBtnSettings);
  handles.hwndAutostart = mkControl("BUTTON", "Beim Windows-Start automatisch starten",
                                    wsChild | wsVisible | wsTabStop | bsAutoCheckBox, 20, 348, 434, 24, idcChkAutostart);
  handles.hwndNotice =
      mkValue(cfgProblem ? configNoticeText(*cfgProblem) + " \u2013 Standardwerte aktiv" : "", 20, 380, 434);
}

bool handOverToRunningInstance() {
  // Held for the life of the process; the system frees it at the end.
  const Word mutex = calls().CreateMutexW(0, 0, u"Local\\MoonfoldCuewire");
  if (mutex == 0 || calls().GetLastError() != errorAlreadyExists) {
    return false;
  }
  static const std::u16string className = *toUtf16(kWindowClass);
  if (const Word running = calls().FindWindowW(className.c_str(), nullptr); running != 0) {
    w32ShowWindow(running, w32IsIconic(running) ? swRestore : swShow);
    w32SetForeground(running);
  }
  return true;
}

void initGUI() {
  handles.guiHInst = w32GetModuleHandle();
  const Word icon = w32LoadAppIcon();
  const Word cursor = w32LoadCursor(kIdcArrow);
  static const std::u16string className = *toUtf16(kWindowClass);
  wndClassEx wc;
  wc.HInstance = handles.guiHInst;
  wc.HIcon = icon;
  wc.HCursor = cursor;
  wc.HbrBackground = colorBtnFace + 1;
  wc.LpszClassName = reinterpret_cast<Word>(className.c_str());
  wc.HIconSm = icon;
  w32RegisterClass(wc); // a failure shows as a failed window creation
  handles.taskbarCreatedMsg = w32RegisterWindowMessage("TaskbarCreated");
  placed.clear(); // a new window: no controls, no fonts of ours yet
  messageFont = headingFont = 0;
  handles.hwndMain = w32CreateWindow(kWindowClass, windowTitle(), wsOverlappedWindow, 100, 100, winW, winH,
                                     handles.guiHInst);
  if (handles.hwndMain == 0) {
    return;
  }
  // Created at 100 %; on a scaled monitor the window grows by its scale, so it looks the same.
  windowDpi = w32DpiForWindow(handles.hwndMain);
  if (windowDpi != kDefaultDpi) {
    w32SetWindowPos(handles.hwndMain, 0, 0, scaled(winW, windowDpi), scaled(winH, windowDpi),
                    swpNoMove | swpNoZOrder | swpNoActivate);
  }
  buildControls();
  applyFonts();
  addTrayIcon();
  platform::setInterruptCleanup(removeTrayIcon); // Ctrl+C or a closed console: no icon left behind
  if (getAutostart()) {
    w32SendMessage(handles.hwndAutostart, bmSetCheck, bstChecked, 0);
  }
  if (!cfg->AutoStartMinimized) {
    w32ShowWindow(handles.hwndMain, swShow);
    calls().UpdateWindow(handles.hwndMain);
  }
}

Word wndProc(Word hwnd, std::uint32_t msg, Word wParam, Word lParam) {
  switch (msg) {
  case wmCreate:
    w32SetTimer(hwnd, timerUpdateID, 1000); // hwndMain is not set yet
    return 0;
  case wmDestroy:
    w32KillTimer(hwnd, timerUpdateID);
    removeTrayIcon();
    w32PostQuitMessage();
    return 0;
  case wmNcDestroy: // the controls are gone: their fonts can go too
    deleteFonts();
    placed.clear();
    return w32DefWindowProc(hwnd, msg, wParam, lParam);
  case wmDpiChanged:
    if (lParam != 0) {
      changeDpi(hwnd, static_cast<std::uint32_t>(wParam & 0xFFFF), *reinterpret_cast<const rect32*>(lParam));
    }
    return 0;
  case wmClose:
    performShutdown();
    return 0;
  case wmCommand:
    switch (static_cast<int>(wParam & 0xFFFF)) {
    case idcBtnTest:
      testSend();
      break;
    case idcBtnSave:
    case idOk: // Enter in the URL field saves, as the button does
      saveUISettings();
      break;
    case idcBtnMinimize:
      hideToTray();
      break;
    case idcChkAutostart:
      setAutostart(w32SendMessage(lParam, bmGetCheck, 0, 0) == bstChecked);
      break;
    case idcBtnQuit:
      performShutdown();
      break;
    case idcBtnSettings:
      openSettingsPage();
      break;
    default:
      break; // the edit field's notifications, among others
    }
    return 0;
  case wmTimer:
    if (wParam == timerUpdateID) {
      refreshGUI();
    }
    return 0;
  case wmTrayIcon:
    switch (static_cast<std::uint32_t>(lParam & 0xFFFFFFFF)) {
    case wmLButtonDblClk:
      showMainWindow();
      break;
    case wmRButtonUp:
      showTrayContextMenu();
      break;
    default:
      break;
    }
    return 0;
  default:
    if (msg == handles.taskbarCreatedMsg && msg != 0) {
      addTrayIcon(); // Explorer restarted and forgot every icon
      return 0;
    }
    return w32DefWindowProc(hwnd, msg, wParam, lParam);
  }
}

void refreshGUI() {
  if (!trayIconShown()) {
    addTrayIcon(); // a shell that was not ready at start (or restarting) gets it now
  }
  bool connected = false;
  bool reachable = false;
  bool coverFound = false;
  std::string artist;
  std::string title;
  std::chrono::system_clock::time_point sentAt;
  {
    std::lock_guard lock(state.mu);
    connected = state.traktorConnected;
    artist = state.lastArtist;
    title = state.lastTitle;
    sentAt = state.lastSentAt;
    reachable = state.apiReachable;
    coverFound = state.lastCoverFound;
  }
  // A line break in a title from the stream must not spill into the next row.
  artist = text::controlsToSpaces(artist);
  title = text::controlsToSpaces(title);
  w32SetText(handles.hwndTraktorVal, connected ? "Verbunden" : "Warte auf Traktor...");
  w32SetText(handles.hwndAPIVal, reachable ? "Erreichbar" : "Nicht erreichbar");
  w32SetText(handles.hwndArtistVal, artist.empty() ? "-" : artist);
  w32SetText(handles.hwndTitleVal, title.empty() ? "-" : title);
  w32SetText(handles.hwndCoverVal, artist.empty() && title.empty() ? "-" : coverFound ? "Gefunden" : "Nicht gefunden");
  w32SetText(handles.hwndSentAtVal, sentAtText(sentAt));
  if (!connected) {
    updateTrayTip("Cuewire v" + std::string(appVersion));
  } else if (artist.empty()) {
    updateTrayTip("Cuewire - Verbunden");
  } else {
    updateTrayTip(artist + " - " + title);
  }
}

namespace {
void (*quitStarted)() = nullptr;
} // namespace

void setQuitStarted(void (*started)()) { quitStarted = started; }

void performShutdown() {
  if (quitStarted != nullptr) {
    quitStarted();
  }
  removeTrayIcon();
  w32DestroyWindow(handles.hwndMain);
}

void runMessageLoop() {
  winMSG msg;
  while (w32GetMessage(msg) != 0) {
    if (w32IsDialogMessage(handles.hwndMain, msg)) {
      continue; // Tab moved the focus, Enter became IDOK
    }
    w32TranslateMessage(msg);
    w32DispatchMessage(msg);
  }
}

} // namespace cuewire::shell
