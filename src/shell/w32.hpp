// The Win32 call layer: the only way the desktop shell reaches Windows. The 38 Windows
// functions sit behind `Win32Calls` (the real one loads user32, gdi32, shell32 and kernel32 from
// the system directory and resolves each function on first use; tests use a recording fake).
// The w32 wrappers convert texts between UTF-8 and UTF-16 and pack the arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cuewire::w32 {

using Word = std::uint64_t; // a pointer-sized argument or result on x86-64

// ── The records, with the platform's 64-bit layout ─────────────────────────────────
struct wndClassEx {
  std::uint32_t CbSize = 80;
  std::uint32_t Style = 0;
  Word WndProc = 0;
  std::int32_t CbClsExtra = 0;
  std::int32_t CbWndExtra = 0;
  Word HInstance = 0;
  Word HIcon = 0;
  Word HCursor = 0;
  Word HbrBackground = 0;
  Word LpszMenuName = 0;
  Word LpszClassName = 0;
  Word HIconSm = 0;
};
static_assert(sizeof(wndClassEx) == 80);
static_assert(offsetof(wndClassEx, WndProc) == 8 && offsetof(wndClassEx, CbClsExtra) == 16 &&
              offsetof(wndClassEx, HInstance) == 24 && offsetof(wndClassEx, HbrBackground) == 48 &&
              offsetof(wndClassEx, LpszClassName) == 64 && offsetof(wndClassEx, HIconSm) == 72);

struct notifyIconData {
  std::uint32_t CbSize = 976;
  std::uint32_t padding0 = 0;
  Word HWnd = 0;
  std::uint32_t UID = 0;
  std::uint32_t UFlags = 0;
  std::uint32_t UCallbackMessage = 0;
  std::uint32_t padding1 = 0;
  Word HIcon = 0;
  char16_t SzTip[128] = {};
  std::uint32_t DwState = 0;
  std::uint32_t DwStateMask = 0;
  char16_t SzInfo[256] = {};
  std::uint32_t UVersionOrTimeout = 0;
  char16_t SzInfoTitle[64] = {};
  std::uint32_t DwInfoFlags = 0;
  std::uint8_t GuidItem[16] = {};
  Word HBalloonIcon = 0;
};
static_assert(sizeof(notifyIconData) == 976);
static_assert(offsetof(notifyIconData, HWnd) == 8 && offsetof(notifyIconData, UID) == 16 &&
              offsetof(notifyIconData, UFlags) == 20 && offsetof(notifyIconData, UCallbackMessage) == 24 &&
              offsetof(notifyIconData, HIcon) == 32 && offsetof(notifyIconData, SzTip) == 40 &&
              offsetof(notifyIconData, DwState) == 296 && offsetof(notifyIconData, SzInfo) == 304 &&
              offsetof(notifyIconData, UVersionOrTimeout) == 816 && offsetof(notifyIconData, SzInfoTitle) == 820 &&
              offsetof(notifyIconData, DwInfoFlags) == 948 && offsetof(notifyIconData, GuidItem) == 952 &&
              offsetof(notifyIconData, HBalloonIcon) == 968);

struct winMSG {
  Word HWnd = 0;
  std::uint32_t Message = 0;
  std::uint32_t padding = 0;
  Word WParam = 0;
  Word LParam = 0;
  std::uint32_t Time = 0;
  std::int32_t PtX = 0;
  std::int32_t PtY = 0;
  std::uint32_t Private = 0;
};
static_assert(sizeof(winMSG) == 48 && offsetof(winMSG, WParam) == 16 && offsetof(winMSG, Time) == 32 &&
              offsetof(winMSG, Private) == 44);

struct point32 {
  std::int32_t X = 0;
  std::int32_t Y = 0;
};
static_assert(sizeof(point32) == 8);

struct rect32 {
  std::int32_t Left = 0;
  std::int32_t Top = 0;
  std::int32_t Right = 0;
  std::int32_t Bottom = 0;
};
static_assert(sizeof(rect32) == 16);

struct logFont {
  std::int32_t Height = 0; // negative: the em height in pixels
  std::int32_t Width = 0;
  std::int32_t Escapement = 0;
  std::int32_t Orientation = 0;
  std::int32_t Weight = 0;
  std::uint8_t Italic = 0;
  std::uint8_t Underline = 0;
  std::uint8_t StrikeOut = 0;
  std::uint8_t CharSet = 0;
  std::uint8_t OutPrecision = 0;
  std::uint8_t ClipPrecision = 0;
  std::uint8_t Quality = 0;
  std::uint8_t PitchAndFamily = 0;
  char16_t FaceName[32] = {};
};
static_assert(sizeof(logFont) == 92 && offsetof(logFont, Weight) == 16 && offsetof(logFont, FaceName) == 28);

struct nonClientMetrics {
  std::uint32_t CbSize = 504;
  std::int32_t BorderAndCaption[5] = {};
  logFont CaptionFont;
  std::int32_t SmCaption[2] = {};
  logFont SmCaptionFont;
  std::int32_t Menu[2] = {};
  logFont MenuFont;
  logFont StatusFont;
  logFont MessageFont;
  std::int32_t PaddedBorderWidth = 0;
};
static_assert(sizeof(nonClientMetrics) == 504 && offsetof(nonClientMetrics, MessageFont) == 408);

// ── Constants ──────────────────────────────────────────────────────────────────────────
inline constexpr std::uint32_t wmCreate = 0x0001;
inline constexpr std::uint32_t wmDestroy = 0x0002;
inline constexpr std::uint32_t wmNcDestroy = 0x0082; // the last message a window gets
inline constexpr std::uint32_t wmClose = 0x0010;
inline constexpr std::uint32_t wmSetFont = 0x0030;
inline constexpr std::uint32_t wmCommand = 0x0111;
inline constexpr std::uint32_t wmTimer = 0x0113;
inline constexpr std::uint32_t wmLButtonDblClk = 0x0203;
inline constexpr std::uint32_t wmRButtonUp = 0x0205;
inline constexpr std::uint32_t wmDpiChanged = 0x02E0;
inline constexpr std::uint32_t wmTrayIcon = 0x8001;
inline constexpr std::uint32_t swpNoMove = 0x2;
inline constexpr std::uint32_t swpNoZOrder = 0x4;
inline constexpr std::uint32_t swpNoActivate = 0x10;
inline constexpr std::uint32_t spiGetNonClientMetrics = 0x29;
inline constexpr std::int32_t fwBold = 700;
inline constexpr std::uint32_t kDefaultDpi = 96; // the coordinates below are at 100 %
inline constexpr std::uint32_t nimAdd = 0;
inline constexpr std::uint32_t nimModify = 1;
inline constexpr std::uint32_t nimDelete = 2;
inline constexpr std::uint32_t nifMessage = 0x1;
inline constexpr std::uint32_t nifIcon = 0x2;
inline constexpr std::uint32_t nifTip = 0x4;
inline constexpr std::uint32_t wsCaption = 0xC00000;
inline constexpr std::uint32_t wsSysMenu = 0x80000;
inline constexpr std::uint32_t wsMinimizeBox = 0x20000;
inline constexpr std::uint32_t wsOverlappedWindow = wsCaption | wsSysMenu | wsMinimizeBox;
inline constexpr std::uint32_t wsChild = 0x40000000;
inline constexpr std::uint32_t wsVisible = 0x10000000;
inline constexpr std::uint32_t wsTabStop = 0x10000;
inline constexpr std::uint32_t wsBorder = 0x800000;
inline constexpr std::uint32_t ssLeft = 0;
inline constexpr std::uint32_t ssSunken = 0x1000;
inline constexpr std::uint32_t ssNoPrefix = 0x80; // "&" shown as typed, not as a mnemonic
inline constexpr std::uint32_t ssEndEllipsis = 0x4000; // one line, cut with "..." where it does not fit
inline constexpr std::uint32_t esAutoHScroll = 0x80;
inline constexpr std::uint32_t bsPushButton = 0;
inline constexpr std::uint32_t bsAutoCheckBox = 3;
inline constexpr int swHide = 0;
inline constexpr int swShow = 5;
inline constexpr int swRestore = 9;
inline constexpr Word colorBtnFace = 15;
inline constexpr std::uint32_t bmGetCheck = 0xF0;
inline constexpr std::uint32_t bmSetCheck = 0xF1;
inline constexpr Word bstChecked = 1;
inline constexpr std::uint32_t mfString = 0;
inline constexpr std::uint32_t mfSeparator = 0x800;
inline constexpr std::uint32_t tpmRightButton = 0x2;
inline constexpr std::uint32_t tpmNoNotify = 0x80;
inline constexpr std::uint32_t tpmReturnCmd = 0x100;
inline constexpr int idOk = 1; // Enter in a window whose messages go through IsDialogMessage
inline constexpr int idcBtnTest = 101;
inline constexpr int idcBtnSave = 102;
inline constexpr int idcBtnMinimize = 103;
inline constexpr int idcChkAutostart = 104;
inline constexpr int idcEditURL = 105;
inline constexpr int idcBtnQuit = 106;
inline constexpr int idcBtnSettings = 107;
inline constexpr std::uint32_t idmShow = 1001;
inline constexpr std::uint32_t idmTest = 1002;
inline constexpr std::uint32_t idmQuit = 1003;
inline constexpr std::uint32_t idmSettings = 1004;
inline constexpr Word timerUpdateID = 1;
inline constexpr int winW = 474;
inline constexpr int winH = 460;
inline constexpr Word kAppIconResource = 1;
inline constexpr Word kIdiApplication = 32512;
inline constexpr Word kIdcArrow = 32512;
inline constexpr Word errorAlreadyExists = 183;

// ── The Windows functions ──────────────────────────────────────────────────────────────
// Texts are NUL-terminated UTF-16, or null. Arguments and results as the functions take them.
class Win32Calls {
public:
  virtual ~Win32Calls() = default;
  // The address the platform calls as the window procedure: a bridge to `wndProc`.
  virtual Word windowProcBridge() = 0;
  virtual Word RegisterClassExW(const wndClassEx& wc) = 0;
  virtual Word CreateWindowExW(Word exStyle, const char16_t* cls, const char16_t* text, Word style, Word x, Word y,
                               Word w, Word h, Word parent, Word menu, Word module, Word param) = 0;
  virtual Word DefWindowProcW(Word hwnd, Word msg, Word wParam, Word lParam) = 0;
  virtual Word ShowWindow(Word hwnd, Word cmd) = 0;
  virtual Word UpdateWindow(Word hwnd) = 0;
  virtual Word SetForegroundWindow(Word hwnd) = 0;
  virtual Word DestroyWindow(Word hwnd) = 0;
  virtual Word GetMessageW(winMSG* msg, Word hwnd, Word first, Word last) = 0;
  virtual Word TranslateMessage(const winMSG* msg) = 0;
  virtual Word DispatchMessageW(const winMSG* msg) = 0;
  virtual Word PostQuitMessage(Word code) = 0;
  virtual Word SetTimer(Word hwnd, Word id, Word ms, Word callback) = 0;
  virtual Word KillTimer(Word hwnd, Word id) = 0;
  virtual Word SetWindowTextW(Word hwnd, const char16_t* text) = 0;
  virtual Word GetWindowTextW(Word hwnd, char16_t* buf, Word size) = 0;
  virtual Word SendMessageW(Word hwnd, Word msg, Word wParam, Word lParam) = 0;
  virtual Word LoadIconW(Word module, Word id) = 0;
  virtual Word LoadCursorW(Word module, Word id) = 0;
  virtual Word CreatePopupMenu() = 0;
  virtual Word AppendMenuW(Word menu, Word flags, Word id, const char16_t* text) = 0;
  virtual Word TrackPopupMenu(Word menu, Word flags, Word x, Word y, Word reserved, Word hwnd, Word rect) = 0;
  virtual Word DestroyMenu(Word menu) = 0;
  virtual Word GetCursorPos(point32* p) = 0;
  virtual Word EnableWindow(Word hwnd, Word enable) = 0;
  virtual Word Shell_NotifyIconW(Word op, const notifyIconData* data) = 0;
  // Above 32 when the shell took it.
  virtual Word ShellExecuteW(Word hwnd, const char16_t* op, const char16_t* file, const char16_t* params,
                             const char16_t* dir, Word show) = 0;
  virtual Word GetModuleHandleW(const char16_t* name) = 0;
  virtual Word IsIconic(Word hwnd) = 0;
  virtual Word RegisterWindowMessageW(const char16_t* name) = 0;
  virtual Word CreateMutexW(Word attributes, Word initialOwner, const char16_t* name) = 0;
  virtual Word GetLastError() = 0;
  virtual Word FindWindowW(const char16_t* cls, const char16_t* title) = 0;
  virtual Word IsDialogMessageW(Word hwnd, const winMSG* msg) = 0;
  // 0 where the system has no per-monitor DPI (before Windows 10 1607).
  virtual Word GetDpiForWindow(Word hwnd) = 0;
  virtual Word SetWindowPos(Word hwnd, Word after, Word x, Word y, Word w, Word h, Word flags) = 0;
  // At `dpi` where the system can; else SystemParametersInfoW at the system's DPI.
  virtual Word SystemParametersInfoForDpi(Word action, Word param, void* data, Word winIni, Word dpi) = 0;
  virtual Word CreateFontIndirectW(const logFont* font) = 0;
  virtual Word DeleteObject(Word object) = 0;
};

// The calls in use: the system's on Windows, set by runApp; a fake in tests.
Win32Calls& calls();
void setCalls(Win32Calls* c);

// ── Text at the boundary ───────────────────────────────────────────────────────────────
// Invalid UTF-8 becomes U+FFFD; a text holding a NUL byte cannot be converted.
std::optional<std::u16string> toUtf16(std::string_view utf8);
// Up to the first NUL; an unpaired surrogate becomes U+FFFD.
std::string fromUtf16(std::u16string_view utf16);

// ── Handles shared by the shell ────────────────────────────────────────────────────────
struct Handles {
  Word guiHInst = 0;
  Word hwndMain = 0;
  Word hwndTraktorVal = 0;
  Word hwndAPIVal = 0;
  Word hwndArtistVal = 0;
  Word hwndTitleVal = 0;
  Word hwndCoverVal = 0;
  Word hwndSentAtVal = 0;
  Word hwndURLEdit = 0;
  Word hwndAutostart = 0;
  Word hwndBtnTest = 0;
  Word hwndNotice = 0; // a line under the settings: why config.json was not used or saved
  std::uint32_t taskbarCreatedMsg = 0; // sent to top-level windows when Explorer (re)starts
};
extern Handles handles;

// ── The wrappers ───────────────────────────────────────────────────────────────────────
Word w32GetModuleHandle();
Word w32LoadAppIcon();
Word w32LoadCursor(Word id);
void w32RegisterClass(wndClassEx& wc);
Word w32CreateWindow(std::string_view cls, std::string_view title, std::uint32_t style, std::int64_t x, std::int64_t y,
                     std::int64_t w, std::int64_t h, Word module);
Word w32CreateChildWindow(std::string_view cls, std::string_view text, std::uint32_t style, std::int32_t x,
                          std::int32_t y, std::int32_t w, std::int32_t h, Word parent, std::int32_t id, Word module);
Word w32DefWindowProc(Word hwnd, std::uint32_t msg, Word wParam, Word lParam);
void w32ShowWindow(Word hwnd, int cmd);
void w32SetForeground(Word hwnd);
void w32DestroyWindow(Word hwnd);
void w32SetTimer(Word hwnd, Word id, std::uint32_t ms);
void w32KillTimer(Word hwnd, Word id);
void w32PostQuitMessage();
Word w32GetMessage(winMSG& msg);
void w32TranslateMessage(const winMSG& msg);
void w32DispatchMessage(const winMSG& msg);
// True when `msg` was the window's keyboard navigation (Tab, Enter) and has been handled.
bool w32IsDialogMessage(Word hwnd, const winMSG& msg);
void w32SetText(Word hwnd, std::string_view text);
std::string w32GetText(Word hwnd);
Word w32SendMessage(Word hwnd, std::uint32_t msg, Word wParam, Word lParam);
Word w32CreatePopupMenu();
void w32AppendMenu(Word menu, std::uint32_t flags, std::uint32_t id, std::string_view label);
void w32AppendSep(Word menu);
std::uint32_t w32TrackPopupMenu(Word menu, Word owner, std::int32_t x, std::int32_t y);
void w32DestroyMenu(Word menu);
point32 w32GetCursorPos();
void w32EnableWindow(Word hwnd, bool enable);
// True when the shell took the request.
bool w32ShellNotifyIcon(std::uint32_t op, const notifyIconData& data);
// Opens a URL the shell's own way (the default browser); false when it could not.
bool w32OpenUrl(std::string_view url);
bool w32IsIconic(Word hwnd);
std::uint32_t w32RegisterWindowMessage(std::string_view name);
// The window's DPI: 96 at 100 %, 144 at 150 %; 96 where the system cannot tell.
std::uint32_t w32DpiForWindow(Word hwnd);
void w32SetWindowPos(Word hwnd, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, std::uint32_t flags);
// The font Windows uses for message boxes, sized for `dpi`.
std::optional<logFont> w32MessageFont(std::uint32_t dpi);
Word w32CreateFont(const logFont& font);
void w32DeleteObject(Word object);

} // namespace cuewire::w32
