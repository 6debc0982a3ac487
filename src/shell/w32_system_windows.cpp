// The system's Win32 calls: user32, gdi32, shell32 and kernel32 loaded from the system
// directory only, each function resolved by name on its first use, once, under a lock of its own.
#include "shell/w32_system_windows.hpp"

#include <windows.h>
#include <shellapi.h>

#include <mutex>

#include "shell/gui_windows.hpp"

namespace cuewire::w32 {
namespace {

// Passes calls made with plain 64-bit Words on to Windows. A SystemWin32 method turns its Words
// into the SDK's types with `as` and `wide`, calls a file-level Proc, and turns the result back
// into a Word. The Proc looks its function up through the Library it refers to, which loads the
// DLL at that moment, so start-up loads nothing here. Both keep their result, found or not, for
// the rest of the process. The other direction runs through `bridge`, which Windows calls and
// which hands the message to shell::wndProc. GetLastError stays outside this path.
class Library {
public:
  explicit Library(const wchar_t* file) : file_(file) {}
  HMODULE handle() {
    // A failed load counts as done too: module_ stays null and later calls do not try again. The
    // module is not freed here, so the function pointers taken from it stay valid.
    std::call_once(once_, [this] { module_ = LoadLibraryExW(file_, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32); });
    return module_;
  }

private:
  const wchar_t* file_;
  std::once_flag once_;
  HMODULE module_ = nullptr;
};

Library libUser32(L"user32.dll");
Library libGdi32(L"gdi32.dll");
Library libShell32(L"shell32.dll");
Library libKernel32(L"kernel32.dll");

// One lazily resolved function of a library, called with its own signature.
template <typename Fn>
class Proc {
public:
  // Only keeps the reference and the name. The name pointer is stored, not copied, so it must
  // outlive the object, as a string literal does.
  Proc(Library& lib, const char* name) : lib_(lib), name_(name) {}
  // Arguments go by value with the types the caller gives them, so call sites convert first: a
  // plain 0 would arrive as an int and not fit a pointer parameter. `auto` also covers functions
  // returning void, such as PostQuitMessage.
  template <typename... Args>
  auto operator()(Args... args) {
    // There is no null check here. A function that a supported system may lack has to be asked for
    // with available() before it is called.
    return resolved()(args...);
  }
  // For functions that older systems lack: whether this one has it.
  bool available() { return resolved() != nullptr; }

private:
  Fn* resolved() {
    std::call_once(once_, [this] {
      if (HMODULE m = lib_.handle()) {
        // Stays null when the library has no export of that name. The step through void* avoids
        // compiler warnings about casting between unrelated function types.
        fn_ = reinterpret_cast<Fn*>(reinterpret_cast<void*>(GetProcAddress(m, name_)));
      }
    });
    return fn_;
  }

  Library& lib_;
  const char* name_;
  std::once_flag once_;
  Fn* fn_ = nullptr;
};

// decltype only takes the signature from the SDK header and creates no import, so the program can
// start on a system whose user32 lacks one of these functions. The compiler does not compare the
// string with the type: both must name the same function, and the library must be the one
// exporting it.
Proc<decltype(::RegisterClassExW)> procRegisterClassExW(libUser32, "RegisterClassExW");
Proc<decltype(::CreateWindowExW)> procCreateWindowExW(libUser32, "CreateWindowExW");
Proc<decltype(::DefWindowProcW)> procDefWindowProcW(libUser32, "DefWindowProcW");
Proc<decltype(::ShowWindow)> procShowWindow(libUser32, "ShowWindow");
Proc<decltype(::UpdateWindow)> procUpdateWindow(libUser32, "UpdateWindow");
Proc<decltype(::SetForegroundWindow)> procSetForegroundWin(libUser32, "SetForegroundWindow");
Proc<decltype(::DestroyWindow)> procDestroyWindowProc(libUser32, "DestroyWindow");
Proc<decltype(::GetMessageW)> procGetMessageW(libUser32, "GetMessageW");
Proc<decltype(::TranslateMessage)> procTranslateMsg(libUser32, "TranslateMessage");
Proc<decltype(::DispatchMessageW)> procDispatchMsgW(libUser32, "DispatchMessageW");
Proc<decltype(::PostQuitMessage)> procPostQuitMsg(libUser32, "PostQuitMessage");
Proc<decltype(::SetTimer)> procSetTimer(libUser32, "SetTimer");
Proc<decltype(::KillTimer)> procKillTimer(libUser32, "KillTimer");
Proc<decltype(::SetWindowTextW)> procSetWindowTextW(libUser32, "SetWindowTextW");
Proc<decltype(::GetWindowTextW)> procGetWindowTextW(libUser32, "GetWindowTextW");
Proc<decltype(::SendMessageW)> procSendMessageW(libUser32, "SendMessageW");
Proc<decltype(::LoadIconW)> procLoadIconW(libUser32, "LoadIconW");
Proc<decltype(::LoadCursorW)> procLoadCursorW(libUser32, "LoadCursorW");
Proc<decltype(::CreatePopupMenu)> procCreatePopupMenu(libUser32, "CreatePopupMenu");
Proc<decltype(::AppendMenuW)> procAppendMenuW(libUser32, "AppendMenuW");
Proc<decltype(::TrackPopupMenu)> procTrackPopupMenu(libUser32, "TrackPopupMenu");
Proc<decltype(::DestroyMenu)> procDestroyMenu(libUser32, "DestroyMenu");
Proc<decltype(::GetCursorPos)> procGetCursorPos(libUser32, "GetCursorPos");
Proc<decltype(::EnableWindow)> procEnableWindow(libUser32, "EnableWindow");
Proc<decltype(::Shell_NotifyIconW)> procShellNotifyIconW(libShell32, "Shell_NotifyIconW");
Proc<decltype(::ShellExecuteW)> procShellExecuteW(libShell32, "ShellExecuteW");
Proc<decltype(::GetModuleHandleW)> procGetModuleHandleW(libKernel32, "GetModuleHandleW");
Proc<decltype(::IsIconic)> procIsIconic(libUser32, "IsIconic");
Proc<decltype(::RegisterWindowMessageW)> procRegisterWindowMessageW(libUser32, "RegisterWindowMessageW");
Proc<decltype(::CreateMutexW)> procCreateMutexW(libKernel32, "CreateMutexW");
Proc<decltype(::FindWindowW)> procFindWindowW(libUser32, "FindWindowW");
Proc<decltype(::IsDialogMessageW)> procIsDialogMessageW(libUser32, "IsDialogMessageW");
Proc<decltype(::GetDpiForWindow)> procGetDpiForWindow(libUser32, "GetDpiForWindow");
Proc<decltype(::SetWindowPos)> procSetWindowPos(libUser32, "SetWindowPos");
Proc<decltype(::SystemParametersInfoForDpi)> procSystemParametersInfoForDpi(libUser32, "SystemParametersInfoForDpi");
Proc<decltype(::SystemParametersInfoW)> procSystemParametersInfoW(libUser32, "SystemParametersInfoW");
Proc<decltype(::CreateFontIndirectW)> procCreateFontIndirectW(libGdi32, "CreateFontIndirectW");
Proc<decltype(::DeleteObject)> procDeleteObject(libGdi32, "DeleteObject");

// The methods below cast pointers to these records straight to the SDK's types, so the sizes must
// agree. The SDK's own sizes depend on the target version: with WINVER below 0x0600,
// NONCLIENTMETRICSW loses its last int and is 500 bytes instead of 504, which stops the build
// here.
static_assert(sizeof(wndClassEx) == sizeof(WNDCLASSEXW) && sizeof(winMSG) == sizeof(MSG) &&
              sizeof(point32) == sizeof(POINT) && sizeof(notifyIconData) == sizeof(NOTIFYICONDATAW) &&
              sizeof(rect32) == sizeof(RECT) && sizeof(logFont) == sizeof(LOGFONTW) &&
              sizeof(nonClientMetrics) == sizeof(NONCLIENTMETRICSW) &&
              offsetof(nonClientMetrics, MessageFont) == offsetof(NONCLIENTMETRICSW, lfMessageFont));

// Converts a Word to the parameter type of a Windows function. Integers narrower than 64 bits keep
// the low bits, so a negative number survives if it was sign-extended: -8 comes in as
// 0xFFFFFFFFFFFFFFF8 and as<int> gives -8 again. Two branches are needed because static_cast
// cannot make a pointer from an integer.
template <typename T>
T as(Word w) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<T>(w);
  } else {
    return static_cast<T>(w);
  }
}

// char16_t and wchar_t are both 16 bits wide on Windows but distinct types, hence the cast. Null
// stays null, which several of the functions accept as "not given".
LPCWSTR wide(const char16_t* s) { return reinterpret_cast<LPCWSTR>(s); }

// Has the calling convention and types Windows expects of a window procedure. It can run before
// CreateWindowExW has returned, since WM_CREATE is delivered inside that call; wndProc then has
// only the hwnd passed here to go by.
LRESULT CALLBACK bridge(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return static_cast<LRESULT>(
      shell::wndProc(reinterpret_cast<Word>(hwnd), msg, static_cast<Word>(wParam), static_cast<Word>(lParam)));
}

} // namespace

Word SystemWin32::windowProcBridge() { return reinterpret_cast<Word>(&bridge); }

// Gives the class atom, or 0 on failure. CbSize must still hold its default of 80, or Windows
// rejects the record.
Word SystemWin32::RegisterClassExW(const wndClassEx& wc) {
  return procRegisterClassExW(reinterpret_cast<const WNDCLASSEXW*>(&wc));
}

// Gives 0 when no window was made. Style values use the low 32 bits only, and positions may be
// negative if sign-extended.
Word SystemWin32::CreateWindowExW(Word exStyle, const char16_t* cls, const char16_t* text, Word style, Word x, Word y,
                                  Word w, Word h, Word parent, Word menu, Word module, Word param) {
  return reinterpret_cast<Word>(procCreateWindowExW(
      as<DWORD>(exStyle), wide(cls), wide(text), as<DWORD>(style), as<int>(x), as<int>(y), as<int>(w), as<int>(h),
      as<HWND>(parent), as<HMENU>(menu), as<HINSTANCE>(module), as<LPVOID>(param)));
}

Word SystemWin32::DefWindowProcW(Word hwnd, Word msg, Word wParam, Word lParam) {
  return static_cast<Word>(procDefWindowProcW(as<HWND>(hwnd), as<UINT>(msg), as<WPARAM>(wParam), as<LPARAM>(lParam)));
}

// The result tells whether the window was visible before, not whether the call worked.
Word SystemWin32::ShowWindow(Word hwnd, Word cmd) { return static_cast<Word>(procShowWindow(as<HWND>(hwnd), as<int>(cmd))); }

Word SystemWin32::UpdateWindow(Word hwnd) { return static_cast<Word>(procUpdateWindow(as<HWND>(hwnd))); }

Word SystemWin32::SetForegroundWindow(Word hwnd) { return static_cast<Word>(procSetForegroundWin(as<HWND>(hwnd))); }

// Must run on the thread that created the window. The destroy messages reach the window procedure
// before this returns.
Word SystemWin32::DestroyWindow(Word hwnd) { return static_cast<Word>(procDestroyWindowProc(as<HWND>(hwnd))); }

// Has three outcomes: 0 for the quit message, -1 for an error, another value for a message. The
// BOOL is a signed int, so -1 widens to 0xFFFFFFFFFFFFFFFF; a test for nonzero alone would take it
// for a message.
Word SystemWin32::GetMessageW(winMSG* msg, Word hwnd, Word first, Word last) {
  return static_cast<Word>(
      procGetMessageW(reinterpret_cast<MSG*>(msg), as<HWND>(hwnd), as<UINT>(first), as<UINT>(last)));
}

Word SystemWin32::TranslateMessage(const winMSG* msg) {
  return static_cast<Word>(procTranslateMsg(reinterpret_cast<const MSG*>(msg)));
}

Word SystemWin32::DispatchMessageW(const winMSG* msg) {
  return static_cast<Word>(procDispatchMsgW(reinterpret_cast<const MSG*>(msg)));
}

Word SystemWin32::PostQuitMessage(Word code) {
  procPostQuitMsg(as<int>(code));
  // The Windows function returns nothing; the 0 only fills the interface's result.
  return 0;
}

// A callback of 0 becomes a null TIMERPROC, and the ticks then arrive as wmTimer messages. Using
// the same window and id again replaces the running timer.
Word SystemWin32::SetTimer(Word hwnd, Word id, Word ms, Word callback) {
  return static_cast<Word>(procSetTimer(as<HWND>(hwnd), as<UINT_PTR>(id), as<UINT>(ms), as<TIMERPROC>(callback)));
}

Word SystemWin32::KillTimer(Word hwnd, Word id) { return static_cast<Word>(procKillTimer(as<HWND>(hwnd), as<UINT_PTR>(id))); }

Word SystemWin32::SetWindowTextW(Word hwnd, const char16_t* text) {
  return static_cast<Word>(procSetWindowTextW(as<HWND>(hwnd), wide(text)));
}

// `size` counts UTF-16 units including the final NUL: with 5, at most 4 units of text are copied.
// A result of 0 means an empty text or a failure.
Word SystemWin32::GetWindowTextW(Word hwnd, char16_t* buf, Word size) {
  return static_cast<Word>(procGetWindowTextW(as<HWND>(hwnd), reinterpret_cast<LPWSTR>(buf), as<int>(size)));
}

Word SystemWin32::SendMessageW(Word hwnd, Word msg, Word wParam, Word lParam) {
  return static_cast<Word>(procSendMessageW(as<HWND>(hwnd), as<UINT>(msg), as<WPARAM>(wParam), as<LPARAM>(lParam)));
}

Word SystemWin32::LoadIconW(Word module, Word id) {
  // MAKEINTRESOURCEW keeps the low 16 bits of the id and passes them as a name pointer; 32512
  // fits. System icons such as kIdiApplication need module 0, the program's own need its module
  // handle.
  return reinterpret_cast<Word>(procLoadIconW(as<HINSTANCE>(module), MAKEINTRESOURCEW(id)));
}

Word SystemWin32::LoadCursorW(Word module, Word id) {
  return reinterpret_cast<Word>(procLoadCursorW(as<HINSTANCE>(module), MAKEINTRESOURCEW(id)));
}

Word SystemWin32::CreatePopupMenu() { return reinterpret_cast<Word>(procCreatePopupMenu()); }

Word SystemWin32::AppendMenuW(Word menu, Word flags, Word id, const char16_t* text) {
  return static_cast<Word>(procAppendMenuW(as<HMENU>(menu), as<UINT>(flags), as<UINT_PTR>(id), wide(text)));
}

// With tpmReturnCmd in the flags, the BOOL carries the chosen item's id, for example 1001 for
// idmShow, and 0 when nothing was chosen.
Word SystemWin32::TrackPopupMenu(Word menu, Word flags, Word x, Word y, Word reserved, Word hwnd, Word rect) {
  return static_cast<Word>(procTrackPopupMenu(as<HMENU>(menu), as<UINT>(flags), as<int>(x), as<int>(y), as<int>(reserved),
                                              as<HWND>(hwnd), as<const RECT*>(rect)));
}

Word SystemWin32::DestroyMenu(Word menu) { return static_cast<Word>(procDestroyMenu(as<HMENU>(menu))); }

Word SystemWin32::GetCursorPos(point32* p) { return static_cast<Word>(procGetCursorPos(reinterpret_cast<POINT*>(p))); }

Word SystemWin32::EnableWindow(Word hwnd, Word enable) {
  return static_cast<Word>(procEnableWindow(as<HWND>(hwnd), as<BOOL>(enable)));
}

Word SystemWin32::Shell_NotifyIconW(Word op, const notifyIconData* data) {
  // The SDK declares this parameter without const, so the const of the interface has to be cast
  // away.
  return static_cast<Word>(
      procShellNotifyIconW(as<DWORD>(op), const_cast<NOTIFYICONDATAW*>(reinterpret_cast<const NOTIFYICONDATAW*>(data))));
}

Word SystemWin32::ShellExecuteW(Word hwnd, const char16_t* op, const char16_t* file, const char16_t* params,
                                const char16_t* dir, Word show) {
  // The HINSTANCE returned is a status number in a handle's type, so it is converted, not kept as
  // a module.
  return reinterpret_cast<Word>(
      procShellExecuteW(as<HWND>(hwnd), wide(op), wide(file), wide(params), wide(dir), as<int>(show)));
}

Word SystemWin32::GetModuleHandleW(const char16_t* name) { return reinterpret_cast<Word>(procGetModuleHandleW(wide(name))); }

Word SystemWin32::IsIconic(Word hwnd) { return static_cast<Word>(procIsIconic(as<HWND>(hwnd))); }

Word SystemWin32::RegisterWindowMessageW(const char16_t* name) {
  return static_cast<Word>(procRegisterWindowMessageW(wide(name)));
}

// When the name exists already, Windows still returns a valid handle and reports
// errorAlreadyExists through GetLastError. The function is resolved before it is called, so a
// lookup cannot overwrite that error.
Word SystemWin32::CreateMutexW(Word attributes, Word initialOwner, const char16_t* name) {
  return reinterpret_cast<Word>(
      procCreateMutexW(as<SECURITY_ATTRIBUTES*>(attributes), as<BOOL>(initialOwner), wide(name)));
}

// Straight from kernel32, which every process has: resolving a function first could change
// the error it is asked about.
Word SystemWin32::GetLastError() { return static_cast<Word>(::GetLastError()); }

Word SystemWin32::IsDialogMessageW(Word hwnd, const winMSG* msg) {
  return static_cast<Word>(procIsDialogMessageW(as<HWND>(hwnd), const_cast<MSG*>(reinterpret_cast<const MSG*>(msg))));
}

Word SystemWin32::FindWindowW(const char16_t* cls, const char16_t* title) {
  return reinterpret_cast<Word>(procFindWindowW(wide(cls), wide(title)));
}

// 0 also comes back from Windows itself for an invalid window, so it does not prove that the
// function is absent.
Word SystemWin32::GetDpiForWindow(Word hwnd) {
  return procGetDpiForWindow.available() ? static_cast<Word>(procGetDpiForWindow(as<HWND>(hwnd))) : 0;
}

Word SystemWin32::SetWindowPos(Word hwnd, Word after, Word x, Word y, Word w, Word h, Word flags) {
  return static_cast<Word>(procSetWindowPos(as<HWND>(hwnd), as<HWND>(after), as<int>(x), as<int>(y), as<int>(w),
                                            as<int>(h), as<UINT>(flags)));
}

Word SystemWin32::SystemParametersInfoForDpi(Word action, Word param, void* data, Word winIni, Word dpi) {
  if (procSystemParametersInfoForDpi.available()) {
    return static_cast<Word>(
        procSystemParametersInfoForDpi(as<UINT>(action), as<UINT>(param), data, as<UINT>(winIni), as<UINT>(dpi)));
  }
  // `dpi` is dropped on this path, and the result does not show it: a caller asking for 144 on a
  // system at 96 gets measures for 96.
  return static_cast<Word>(procSystemParametersInfoW(as<UINT>(action), as<UINT>(param), data, as<UINT>(winIni)));
}

// The caller owns the font and releases it with DeleteObject once no window uses it any more.
Word SystemWin32::CreateFontIndirectW(const logFont* font) {
  return reinterpret_cast<Word>(procCreateFontIndirectW(reinterpret_cast<const LOGFONTW*>(font)));
}

Word SystemWin32::DeleteObject(Word object) { return static_cast<Word>(procDeleteObject(as<HGDIOBJ>(object))); }

} // namespace cuewire::w32
