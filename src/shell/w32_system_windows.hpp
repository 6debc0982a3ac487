// The system's Win32 calls (Windows only).
#pragma once

#include "shell/w32.hpp"

namespace cuewire::w32 {

// Declares the implementation of Win32Calls that reaches the real system, to be put in use through
// setCalls. It holds no data of its own: loaded libraries and resolved functions live at file
// level in the source file, so all instances share them. Handles and pointers travel as Words, so
// code including this header does not pull in windows.h and its macros. Most results are the
// Windows function's own value, widened and not checked.
class SystemWin32 final : public Win32Calls {
public:
  // The value belongs in WndProc of the wndClassEx before RegisterClassExW is called.
  Word windowProcBridge() override;
  Word RegisterClassExW(const wndClassEx& wc) override;
  Word CreateWindowExW(Word exStyle, const char16_t* cls, const char16_t* text, Word style, Word x, Word y, Word w,
                       Word h, Word parent, Word menu, Word module, Word param) override;
  Word DefWindowProcW(Word hwnd, Word msg, Word wParam, Word lParam) override;
  Word ShowWindow(Word hwnd, Word cmd) override;
  Word UpdateWindow(Word hwnd) override;
  Word SetForegroundWindow(Word hwnd) override;
  Word DestroyWindow(Word hwnd) override;
  Word GetMessageW(winMSG* msg, Word hwnd, Word first, Word last) override;
  Word TranslateMessage(const winMSG* msg) override;
  Word DispatchMessageW(const winMSG* msg) override;
  // The result is 0 whatever happens and says nothing about success.
  Word PostQuitMessage(Word code) override;
  Word SetTimer(Word hwnd, Word id, Word ms, Word callback) override;
  Word KillTimer(Word hwnd, Word id) override;
  Word SetWindowTextW(Word hwnd, const char16_t* text) override;
  Word GetWindowTextW(Word hwnd, char16_t* buf, Word size) override;
  Word SendMessageW(Word hwnd, Word msg, Word wParam, Word lParam) override;
  Word LoadIconW(Word module, Word id) override;
  Word LoadCursorW(Word module, Word id) override;
  Word CreatePopupMenu() override;
  Word AppendMenuW(Word menu, Word flags, Word id, const char16_t* text) override;
  Word TrackPopupMenu(Word menu, Word flags, Word x, Word y, Word reserved, Word hwnd, Word rect) override;
  Word DestroyMenu(Word menu) override;
  Word GetCursorPos(point32* p) override;
  Word EnableWindow(Word hwnd, Word enable) override;
  Word Shell_NotifyIconW(Word op, const notifyIconData* data) override;
  Word ShellExecuteW(Word hwnd, const char16_t* op, const char16_t* file, const char16_t* params, const char16_t* dir,
                     Word show) override;
  Word GetModuleHandleW(const char16_t* name) override;
  Word IsIconic(Word hwnd) override;
  Word RegisterWindowMessageW(const char16_t* name) override;
  Word CreateMutexW(Word attributes, Word initialOwner, const char16_t* name) override;
  // Ask directly after the call in question, on the same thread: the error is kept per thread, and
  // another Windows call in between may replace it.
  Word GetLastError() override;
  Word FindWindowW(const char16_t* cls, const char16_t* title) override;
  Word IsDialogMessageW(Word hwnd, const winMSG* msg) override;
  Word GetDpiForWindow(Word hwnd) override;
  Word SetWindowPos(Word hwnd, Word after, Word x, Word y, Word w, Word h, Word flags) override;
  Word SystemParametersInfoForDpi(Word action, Word param, void* data, Word winIni, Word dpi) override;
  Word CreateFontIndirectW(const logFont* font) override;
  // For GDI objects such as fonts; windows and menus have their own DestroyWindow and DestroyMenu.
  Word DeleteObject(Word object) override;
};

} // namespace cuewire::w32
