/*
 * Puts a thin layer between the shell and the Windows API: the functions turn UTF-8 text into
 * UTF-16, widen integers to Word and forward to the Win32Calls object given to setCalls. That call
 * has to come first, because calls() dereferences the pointer unchecked. Text read from a window
 * takes the opposite way through fromUtf16. Window handles are shared through the global handles.
 * Many wrappers drop the result of the call, so a failure shows only where a value is returned.
 */
#include "shell/w32.hpp"

#include "core/text.hpp"

namespace cuewire::w32 {

Handles handles;

namespace {

// Not owned: nothing here deletes it, so the object must outlive the last wrapper call.
Win32Calls* current = nullptr;

// A null text pointer where the text cannot be converted.
const char16_t* ptr(const std::optional<std::u16string>& s) { return s ? s->c_str() : nullptr; }

// For example, -1 becomes a Word with all bits set, not 0xFFFFFFFF in a 64-bit one.
Word word(std::int64_t v) { return static_cast<Word>(v); } // sign-extended, as the platform takes it

} // namespace

Win32Calls& calls() { return *current; }

void setCalls(Win32Calls* c) { current = c; }

// Fails only on an embedded NUL, where a Windows function would take the text to end. Invalid
// UTF-8 does not fail: it becomes U+FFFD and decoding goes on after the step's length.
std::optional<std::u16string> toUtf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    if (utf8[i] == '\0') {
      return std::nullopt;
    }
    const text::Utf8Step step = text::decodeUtf8(utf8, i);
    const char32_t cp = step.valid ? step.cp : U'\uFFFD';
    if (cp >= 0x10000) {
      // Code points from 0x10000 need a surrogate pair. U+1F600 leaves 0xF600: the upper bits 0x3D
      // give 0xD83D, the lower ten bits 0x200 give 0xDE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += step.len;
  }
  return out;
}

// Stops at the first NUL, so a whole fixed-size buffer can be passed in.
std::string fromUtf16(std::u16string_view utf16) {
  std::string out;
  for (std::size_t i = 0; i < utf16.size() && utf16[i] != u'\0'; ++i) {
    char32_t cp = utf16[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
      // Joins a pair again: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra
      // increment skips the low half, which would otherwise be read as a lone surrogate.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = U'\uFFFD';
    }
    text::appendUtf8(out, cp);
  }
  return out;
}

Word w32GetModuleHandle() { return calls().GetModuleHandleW(nullptr); }

Word w32LoadAppIcon() {
  // The program's own icon comes first; module 0 in the fallback means one of the system's icons.
  const Word icon = calls().LoadIconW(handles.guiHInst, kAppIconResource);
  return icon != 0 ? icon : calls().LoadIconW(0, kIdiApplication);
}

Word w32LoadCursor(Word id) { return calls().LoadCursorW(0, id); }

void w32RegisterClass(wndClassEx& wc) {
  // Overwrites whatever procedure the caller had set.
  wc.WndProc = calls().windowProcBridge();
  calls().RegisterClassExW(wc);
}

Word w32CreateWindow(std::string_view cls, std::string_view title, std::uint32_t style, std::int64_t x, std::int64_t y,
                     std::int64_t w, std::int64_t h, Word module) {
  const auto c = toUtf16(cls);
  const auto t = toUtf16(title);
  return calls().CreateWindowExW(0, ptr(c), ptr(t), style, word(x), word(y), word(w), word(h), 0, 0, module, 0);
}

Word w32CreateChildWindow(std::string_view cls, std::string_view text, std::uint32_t style, std::int32_t x,
                          std::int32_t y, std::int32_t w, std::int32_t h, Word parent, std::int32_t id, Word module) {
  const auto c = toUtf16(cls);
  const auto t = toUtf16(text);
  // For a child window, the menu parameter carries the control's id.
  return calls().CreateWindowExW(0, ptr(c), ptr(t), style, word(x), word(y), word(w), word(h), parent, word(id), module,
                                 0);
}

Word w32DefWindowProc(Word hwnd, std::uint32_t msg, Word wParam, Word lParam) {
  return calls().DefWindowProcW(hwnd, msg, wParam, lParam);
}

void w32ShowWindow(Word hwnd, int cmd) { calls().ShowWindow(hwnd, word(cmd)); }

void w32SetForeground(Word hwnd) { calls().SetForegroundWindow(hwnd); }

void w32DestroyWindow(Word hwnd) { calls().DestroyWindow(hwnd); }

void w32SetTimer(Word hwnd, Word id, std::uint32_t ms) { calls().SetTimer(hwnd, id, ms, 0); }

void w32KillTimer(Word hwnd, Word id) { calls().KillTimer(hwnd, id); }

void w32PostQuitMessage() { calls().PostQuitMessage(0); }

// Gives 0 once the quit message is taken from the queue, which is the signal to leave the loop.
Word w32GetMessage(winMSG& msg) { return calls().GetMessageW(&msg, 0, 0, 0); }

void w32TranslateMessage(const winMSG& msg) { calls().TranslateMessage(&msg); }

void w32DispatchMessage(const winMSG& msg) { calls().DispatchMessageW(&msg); }

void w32SetText(Word hwnd, std::string_view text) {
  if (hwnd == 0) {
    return; // a control that could not be created
  }
  const auto t = toUtf16(text);
  calls().SetWindowTextW(hwnd, ptr(t));
}

// Holds at most 511 units and the NUL; longer text is cut. The buffer starts zeroed, so a failed
// call gives an empty string.
std::string w32GetText(Word hwnd) {
  char16_t buf[512] = {};
  calls().GetWindowTextW(hwnd, buf, 512);
  return fromUtf16(std::u16string_view(buf, 512));
}

Word w32SendMessage(Word hwnd, std::uint32_t msg, Word wParam, Word lParam) {
  return calls().SendMessageW(hwnd, msg, wParam, lParam);
}

Word w32CreatePopupMenu() { return calls().CreatePopupMenu(); }

void w32AppendMenu(Word menu, std::uint32_t flags, std::uint32_t id, std::string_view label) {
  const auto l = toUtf16(label);
  calls().AppendMenuW(menu, flags, id, ptr(l));
}

void w32AppendSep(Word menu) { calls().AppendMenuW(menu, mfSeparator, 0, nullptr); }

// With tpmReturnCmd the chosen item's id is the result, and 0 means the menu was dismissed.
// tpmNoNotify keeps the owner from getting a command message as well.
std::uint32_t w32TrackPopupMenu(Word menu, Word owner, std::int32_t x, std::int32_t y) {
  return static_cast<std::uint32_t>(
      calls().TrackPopupMenu(menu, tpmRightButton | tpmNoNotify | tpmReturnCmd, word(x), word(y), 0, owner, 0));
}

void w32DestroyMenu(Word menu) { calls().DestroyMenu(menu); }

point32 w32GetCursorPos() {
  point32 p;
  calls().GetCursorPos(&p);
  return p;
}

void w32EnableWindow(Word hwnd, bool enable) { calls().EnableWindow(hwnd, enable ? 1 : 0); }

bool w32ShellNotifyIcon(std::uint32_t op, const notifyIconData& data) { return calls().Shell_NotifyIconW(op, &data) != 0; }

bool w32OpenUrl(std::string_view url) {
  const auto u = toUtf16(url);
  if (!u) {
    return false;
  }
  constexpr Word swShowNormal = 1;
  // ShellExecuteW reports success with a value above 32; smaller ones are error codes.
  return calls().ShellExecuteW(0, u"open", u->c_str(), nullptr, nullptr, swShowNormal) > 32;
}

// True means the message has already been processed and must not be translated or dispatched
// again.
bool w32IsDialogMessage(Word hwnd, const winMSG& msg) { return calls().IsDialogMessageW(hwnd, &msg) != 0; }

bool w32IsIconic(Word hwnd) { return calls().IsIconic(hwnd) != 0; }

std::uint32_t w32RegisterWindowMessage(std::string_view name) {
  const auto wide = toUtf16(name);
  return wide ? static_cast<std::uint32_t>(calls().RegisterWindowMessageW(wide->c_str())) : 0;
}

std::uint32_t w32DpiForWindow(Word hwnd) {
  const auto dpi = static_cast<std::uint32_t>(calls().GetDpiForWindow(hwnd));
  // A result of 0 is replaced, so callers can scale by the DPI without a check.
  return dpi != 0 ? dpi : kDefaultDpi;
}

void w32SetWindowPos(Word hwnd, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, std::uint32_t flags) {
  calls().SetWindowPos(hwnd, 0, word(x), word(y), word(w), word(h), flags);
}

std::optional<logFont> w32MessageFont(std::uint32_t dpi) {
  nonClientMetrics metrics;
  if (calls().SystemParametersInfoForDpi(spiGetNonClientMetrics, sizeof metrics, &metrics, 0, dpi) == 0) {
    return std::nullopt;
  }
  return metrics.MessageFont;
}

// The caller owns the font and releases it with w32DeleteObject, which accepts 0 for one that was
// never created.
Word w32CreateFont(const logFont& font) { return calls().CreateFontIndirectW(&font); }

void w32DeleteObject(Word object) {
  if (object != 0) {
    calls().DeleteObject(object);
  }
}

} // namespace cuewire::w32
