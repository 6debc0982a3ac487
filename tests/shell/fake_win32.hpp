// A recording stand-in for the Windows functions and the registry, so the window, tray and
// settings logic runs and is checked on any system.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/gui_windows.hpp"
#include "shell/registry.hpp"
#include "shell/w32.hpp"

namespace cuewire::test {

using w32::Word;

struct CreatedWindow {
  std::string cls;
  std::string text;
  Word style;
  long long x, y, w, h;
  Word parent;
  long long id;
  Word handle;
};

struct TrayCall {
  std::uint32_t op;
  std::uint32_t flags;
  std::string tip;
  Word hwnd;
  std::uint32_t uid;
  std::uint32_t callback;
  Word icon;
};

class FakeWin32 final : public w32::Win32Calls {
public:
  FakeWin32() { w32::setCalls(this); }
  ~FakeWin32() override { w32::setCalls(nullptr); }

  // Settings for what the fake answers.
  bool failMainWindow = false;
  bool failMenu = false;
  Word appIcon = 0x500;   // 0: the program has no icon resource 1
  Word menuChoice = 0;    // what TrackPopupMenu returns
  bool iconic = false;    // what IsIconic answers
  Word shellExecuteResult = 42; // 2 (file not found) when no browser is registered
  bool failTrayAdd = false; // Shell_NotifyIconW(NIM_ADD) fails, as with no Explorer running
  static constexpr Word kTaskbarCreated = 0xC0DE;
  Word runningWindow = 0;  // what FindWindowW finds: another instance's window (0: none)
  std::vector<std::string> mutexes; // names, in order; a name seen before "already exists"
  Word dpi = 96;           // what GetDpiForWindow answers (0: a system without it)
  bool noMetrics = false;  // SystemParametersInfoForDpi fails

  struct Font {
    std::int32_t height, weight;
    std::string face;
    Word handle;
  };
  std::vector<Font> fonts;                   // created, in order
  std::vector<Word> deletedObjects;
  std::map<Word, Word> fontOf;               // control -> font, as WM_SETFONT left it

  mutable std::mutex mu;
  std::vector<std::string> log;              // every call, in order
  std::vector<CreatedWindow> windows;
  std::map<Word, std::u16string> texts;      // control texts, as SetWindowTextW left them
  std::map<Word, bool> enabled;
  std::map<Word, Word> checks;
  std::vector<TrayCall> tray;
  std::vector<std::pair<Word, std::string>> menuItems; // id, label ("" for a separator)
  std::vector<Word> destroyedMenus;
  std::vector<Word> nullTextCalls;           // windows given a null text pointer
  w32::wndClassEx registered;
  std::string registeredClass;

  std::string textOf(Word hwnd) const {
    std::lock_guard lock(mu);
    const auto it = texts.find(hwnd);
    return it == texts.end() ? std::string() : w32::fromUtf16(it->second);
  }
  Word handleOf(const std::string& initialText) const {
    for (const auto& w : windows) {
      if (w.text == initialText) {
        return w.handle;
      }
    }
    return 0;
  }
  std::size_t count(const std::string& prefix) const {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (const auto& l : log) {
      n += l.starts_with(prefix) ? 1U : 0U;
    }
    return n;
  }

  Word windowProcBridge() override { return 0xB81D; }
  Word RegisterClassExW(const w32::wndClassEx& wc) override {
    registered = wc;
    registeredClass = w32::fromUtf16(reinterpret_cast<const char16_t*>(wc.LpszClassName));
    note("RegisterClassExW");
    return 1;
  }
  Word CreateWindowExW(Word, const char16_t* cls, const char16_t* text, Word style, Word x, Word y, Word w, Word h,
                       Word parent, Word menu, Word, Word) override {
    const std::string c = cls ? w32::fromUtf16(cls) : "";
    if (parent == 0 && failMainWindow) {
      note("CreateWindowExW main failed");
      return 0;
    }
    const Word handle = nextHandle_++;
    windows.push_back({c, text ? w32::fromUtf16(text) : "", style, static_cast<long long>(x), static_cast<long long>(y),
                       static_cast<long long>(w), static_cast<long long>(h), parent, static_cast<long long>(menu),
                       handle});
    {
      std::lock_guard lock(mu);
      texts[handle] = text ? std::u16string(text) : u"";
      enabled[handle] = true;
    }
    note("CreateWindowExW " + c);
    if (parent == 0) {
      shell::wndProc(handle, w32::wmCreate, 0, 0); // delivered before the call returns
    }
    return handle;
  }
  Word DefWindowProcW(Word, Word msg, Word, Word) override {
    note("DefWindowProcW " + std::to_string(msg));
    return 77;
  }
  Word ShowWindow(Word hwnd, Word cmd) override { return note("ShowWindow " + std::to_string(hwnd) + " " + std::to_string(cmd)); }
  Word UpdateWindow(Word hwnd) override { return note("UpdateWindow " + std::to_string(hwnd)); }
  Word SetForegroundWindow(Word hwnd) override { return note("SetForegroundWindow " + std::to_string(hwnd)); }
  Word DestroyWindow(Word hwnd) override {
    note("DestroyWindow " + std::to_string(hwnd));
    shell::wndProc(hwnd, w32::wmDestroy, 0, 0); // delivered before the call returns
    shell::wndProc(hwnd, w32::wmNcDestroy, 0, 0);
    return 1;
  }
  std::vector<w32::winMSG> queue; // what GetMessageW hands out, in order, before it returns 0
  Word GetMessageW(w32::winMSG* msg, Word, Word, Word) override {
    note("GetMessageW");
    if (queue.empty()) {
      return 0;
    }
    *msg = queue.front();
    queue.erase(queue.begin());
    return 1;
  }
  // Keyboard navigation (WM_KEYDOWN) is the dialog manager's; the rest is not.
  Word IsDialogMessageW(Word hwnd, const w32::winMSG* msg) override {
    note("IsDialogMessageW " + std::to_string(hwnd) + " " + std::to_string(msg->Message));
    return msg->Message == 0x0100 ? 1 : 0;
  }
  Word TranslateMessage(const w32::winMSG*) override { return note("TranslateMessage"); }
  Word DispatchMessageW(const w32::winMSG*) override { return note("DispatchMessageW"); }
  Word PostQuitMessage(Word code) override { return note("PostQuitMessage " + std::to_string(code)); }
  Word SetTimer(Word hwnd, Word id, Word ms, Word) override {
    return note("SetTimer " + std::to_string(hwnd) + " " + std::to_string(id) + " " + std::to_string(ms));
  }
  Word KillTimer(Word hwnd, Word id) override { return note("KillTimer " + std::to_string(hwnd) + " " + std::to_string(id)); }
  Word SetWindowTextW(Word hwnd, const char16_t* text) override {
    std::lock_guard lock(mu);
    if (text == nullptr) {
      nullTextCalls.push_back(hwnd);
    } else {
      texts[hwnd] = text;
    }
    log.push_back("SetWindowTextW " + std::to_string(hwnd));
    return 1;
  }
  Word GetWindowTextW(Word hwnd, char16_t* buf, Word size) override {
    std::lock_guard lock(mu);
    const std::u16string& t = texts[hwnd];
    const std::size_t n = std::min<std::size_t>(t.size(), size - 1);
    std::copy_n(t.begin(), static_cast<std::ptrdiff_t>(n), buf);
    buf[n] = u'\0';
    log.push_back("GetWindowTextW " + std::to_string(hwnd));
    return n;
  }
  Word SendMessageW(Word hwnd, Word msg, Word wParam, Word) override {
    std::lock_guard lock(mu);
    if (msg == w32::bmSetCheck) {
      checks[hwnd] = wParam;
    }
    if (msg == w32::wmSetFont) {
      fontOf[hwnd] = wParam;
    }
    log.push_back("SendMessageW " + std::to_string(hwnd) + " " + std::to_string(msg));
    return msg == w32::bmGetCheck ? checks[hwnd] : 0;
  }
  Word LoadIconW(Word module, Word id) override {
    note("LoadIconW " + std::to_string(module) + " " + std::to_string(id));
    return module != 0 ? appIcon : 0x7F00;
  }
  Word LoadCursorW(Word, Word id) override { return note("LoadCursorW " + std::to_string(id)) * 0 + 0xC0; }
  Word CreatePopupMenu() override {
    note("CreatePopupMenu");
    return failMenu ? 0 : 0x3E0;
  }
  Word AppendMenuW(Word, Word flags, Word id, const char16_t* text) override {
    menuItems.emplace_back(id, flags == w32::mfSeparator ? "" : w32::fromUtf16(text));
    return note("AppendMenuW");
  }
  Word TrackPopupMenu(Word, Word flags, Word x, Word y, Word, Word hwnd, Word) override {
    note("TrackPopupMenu " + std::to_string(flags) + " " + std::to_string(x) + " " + std::to_string(y) + " " +
         std::to_string(hwnd));
    return menuChoice;
  }
  Word DestroyMenu(Word menu) override {
    destroyedMenus.push_back(menu);
    return note("DestroyMenu");
  }
  Word GetCursorPos(w32::point32* p) override {
    p->X = 640;
    p->Y = 1050;
    return note("GetCursorPos");
  }
  Word EnableWindow(Word hwnd, Word enable) override {
    std::lock_guard lock(mu);
    enabled[hwnd] = enable != 0;
    log.push_back("EnableWindow " + std::to_string(hwnd) + " " + std::to_string(enable));
    return 1;
  }
  Word Shell_NotifyIconW(Word op, const w32::notifyIconData* d) override {
    std::lock_guard lock(mu);
    tray.push_back({static_cast<std::uint32_t>(op), d->UFlags, w32::fromUtf16(std::u16string_view(d->SzTip, 128)), d->HWnd,
                    d->UID, d->UCallbackMessage, d->HIcon});
    log.push_back("Shell_NotifyIconW " + std::to_string(op));
    return op == w32::nimAdd && failTrayAdd ? 0 : 1;
  }
  Word ShellExecuteW(Word hwnd, const char16_t* op, const char16_t* file, const char16_t* params, const char16_t* dir,
                     Word show) override {
    note("ShellExecuteW " + std::to_string(hwnd) + " " + w32::fromUtf16(op) + " " + w32::fromUtf16(file) + " " +
         (params == nullptr ? "-" : w32::fromUtf16(params)) + " " + (dir == nullptr ? "-" : w32::fromUtf16(dir)) + " " +
         std::to_string(show));
    return shellExecuteResult;
  }
  Word GetModuleHandleW(const char16_t*) override { return note("GetModuleHandleW") * 0 + 0x400000; }
  Word IsIconic(Word hwnd) override { return note("IsIconic " + std::to_string(hwnd)) * 0 + (iconic ? 1 : 0); }
  Word CreateMutexW(Word, Word, const char16_t* name) override {
    const std::string n = w32::fromUtf16(name);
    std::lock_guard lock(mu);
    log.push_back("CreateMutexW " + n);
    lastError_ = std::find(mutexes.begin(), mutexes.end(), n) != mutexes.end() ? w32::errorAlreadyExists : 0;
    mutexes.push_back(n);
    return 0x700 + mutexes.size();
  }
  Word GetLastError() override { return lastError_; }
  Word FindWindowW(const char16_t* cls, const char16_t*) override {
    note("FindWindowW " + w32::fromUtf16(cls));
    return runningWindow;
  }
  Word GetDpiForWindow(Word) override { return dpi; }
  Word SetWindowPos(Word hwnd, Word, Word x, Word y, Word w, Word h, Word flags) override {
    note("SetWindowPos " + std::to_string(hwnd) + " " + std::to_string(flags));
    for (auto& win : windows) {
      if (win.handle == hwnd) {
        if ((flags & w32::swpNoMove) == 0) {
          win.x = static_cast<long long>(x);
          win.y = static_cast<long long>(y);
        }
        win.w = static_cast<long long>(w);
        win.h = static_cast<long long>(h);
      }
    }
    return 1;
  }
  // Segoe UI at 9 points, as Windows 10 and 11 answer.
  Word SystemParametersInfoForDpi(Word action, Word param, void* data, Word, Word atDpi) override {
    note("SystemParametersInfoForDpi " + std::to_string(action) + " " + std::to_string(param) + " " +
         std::to_string(atDpi));
    if (noMetrics || action != w32::spiGetNonClientMetrics || param != sizeof(w32::nonClientMetrics)) {
      return 0;
    }
    auto* m = static_cast<w32::nonClientMetrics*>(data);
    m->MessageFont = {};
    m->MessageFont.Height = -static_cast<std::int32_t>((9 * atDpi + 36) / 72);
    m->MessageFont.Weight = 400;
    std::copy_n(u"Segoe UI", 8, m->MessageFont.FaceName);
    return 1;
  }
  Word CreateFontIndirectW(const w32::logFont* f) override {
    const Word handle = 0xF000 + fonts.size();
    fonts.push_back({f->Height, f->Weight, w32::fromUtf16(std::u16string_view(f->FaceName, 32)), handle});
    return handle;
  }
  Word DeleteObject(Word object) override {
    deletedObjects.push_back(object);
    return 1;
  }
  Word RegisterWindowMessageW(const char16_t* name) override {
    note("RegisterWindowMessageW " + w32::fromUtf16(name));
    return w32::fromUtf16(name) == "TaskbarCreated" ? kTaskbarCreated : 0;
  }

private:
  Word note(std::string call) {
    std::lock_guard lock(mu);
    log.push_back(std::move(call));
    return 1;
  }
  Word nextHandle_ = 0x1000;
  Word lastError_ = 0;
};

class FakeRegistry final : public shell::RegistryCalls {
public:
  FakeRegistry() { shell::setRegistry(this); }
  ~FakeRegistry() override { shell::setRegistry(nullptr); }

  bool failOpen = false;          // no key opens
  bool noApprovedKey = false;     // Windows has no StartupApproved\Run key (yet)
  struct Value {
    std::uint32_t type;
    std::u16string text;
    std::vector<std::uint8_t> bytes;
  };
  std::map<std::u16string, Value> values;   // the Run key's: name -> value
  std::map<std::u16string, Value> approved; // StartupApproved\Run's
  int openKeys = 0;

  std::optional<std::uint64_t> openKey(shell::AutostartKey which, bool) override {
    if (failOpen || (which == shell::AutostartKey::startupApproved && noApprovedKey)) {
      return std::nullopt;
    }
    ++openKeys;
    return which == shell::AutostartKey::run ? kRun : kApproved;
  }
  bool setString(std::uint64_t key, std::u16string_view name, std::u16string_view data) override {
    of(key)[std::u16string(name)] = {shell::kRegSz, std::u16string(data), {}};
    return true;
  }
  bool setBinary(std::uint64_t key, std::u16string_view name, std::span<const std::uint8_t> data) override {
    of(key)[std::u16string(name)] = {shell::kRegBinary, u"", {data.begin(), data.end()}};
    return true;
  }
  std::optional<std::vector<std::uint8_t>> binaryValue(std::uint64_t key, std::u16string_view name) override {
    const auto& m = of(key);
    const auto it = m.find(std::u16string(name));
    return it == m.end() || it->second.type != shell::kRegBinary ? std::nullopt : std::optional(it->second.bytes);
  }
  bool deleteValue(std::uint64_t key, std::u16string_view name) override { return of(key).erase(std::u16string(name)) > 0; }
  std::optional<std::uint32_t> valueType(std::uint64_t key, std::u16string_view name) override {
    const auto& m = of(key);
    const auto it = m.find(std::u16string(name));
    return it == m.end() ? std::nullopt : std::optional(it->second.type);
  }
  void close(std::uint64_t) override { --openKeys; }

private:
  static constexpr std::uint64_t kRun = 0x80;
  static constexpr std::uint64_t kApproved = 0x81;
  std::map<std::u16string, Value>& of(std::uint64_t key) { return key == kRun ? values : approved; }
};

} // namespace cuewire::test
