// A small Win32 helper for the tests under Wine: finds Cuewire's main window by its class and
// reads or works its controls, reads resources of the .exe, or changes what Windows trusts;
// one command per run.
//
//   gui_probe wait SECONDS      the window's title, once the window exists (exit 1 if it never does)
//   gui_probe visible           "1" or "0"
//   gui_probe texts             one line per control: id, class and text, separated by '|'
//   gui_probe text ID           the text of one control
//   gui_probe click ID          a click on a button or check box
//   gui_probe checked ID        "1" or "0"
//   gui_probe enabled ID        "1" or "0"
//   gui_probe styles            one line per control, in the order of `texts`: its style in hex
//   gui_probe minimize          minimises the window, as its caption button does
//   gui_probe enter ID          the Enter key pressed in a control
//   gui_probe iconic            "1" when minimised, else "0"
//   gui_probe settext ID TEXT   replaces an edit field's text
//   gui_probe traydblclick      the tray icon's double click, as the notification area sends it
//   gui_probe traymenu N        the tray icon's right click, then the menu's Nth item (Down N
//                               times and Enter, as the keyboard picks it)
//   gui_probe close             the caption's close button
//   gui_probe quit button ID    a click on the button ID, then the milliseconds until the
//                               window's process has ended ("timeout" after 10 s): how long
//                               "Beenden" takes
//   gui_probe quit tray N       the same for the tray menu's Nth item, timed from its Enter
//   gui_probe version EXE       EXE's version resource: one "Name=value" line per string, as
//                               Task Manager and the startup-apps list read it
//   gui_probe manifest EXE      EXE's manifest (resource 1 of type RT_MANIFEST), as Windows reads it
//   gui_probe dpi               the window's DPI, as it sees it (96 when it is not DPI aware)
//   gui_probe rect ID           a control's place in the window's client area: "x y w h" in
//                               pixels; ID 0: the window's own size, "w h"
//   gui_probe trust CERT.der    adds a certificate authority to the machine's trusted roots
//   gui_probe distrust CERT.der removes it again
#include <windows.h>
#include <wincrypt.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

HWND mainWindow() { return FindWindowW(L"QZMCuewire050", nullptr); }

// The tray icon's right click, then Down `n` times in its menu; the menu, or null when none opened.
HWND openTrayMenu(HWND main, int n) {
  PostMessageW(main, 0x8001, 1, WM_RBUTTONUP);
  HWND menu = nullptr;
  for (int i = 0; i < 100 && (menu == nullptr || !IsWindowVisible(menu)); ++i) {
    Sleep(100);
    menu = FindWindowW(L"#32768", nullptr); // the popup menu's window class
  }
  if (menu == nullptr) {
    return nullptr;
  }
  for (int i = n; i > 0; --i) {
    PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 0);
  }
  return menu;
}

std::string utf8(const wchar_t* w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring wide(const char* s) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s, -1, out.data(), n);
  return out;
}

std::string textOf(HWND h) {
  wchar_t buf[1024] = {};
  SendMessageW(h, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(buf)); // works across processes
  return utf8(buf);
}

BOOL CALLBACK printChild(HWND h, LPARAM) {
  wchar_t cls[64] = {};
  GetClassNameW(h, cls, 64);
  std::printf("%d|%s|%s\n", GetDlgCtrlID(h), utf8(cls).c_str(), textOf(h).c_str());
  return TRUE;
}

// Adds the DER certificate in `file` to the machine's trusted root authorities, or removes it.
// Removal deletes its entry in the registry, where the machine's root store keeps it: Wine's
// CertDeleteCertificateFromStore reports success on that store but leaves the entry.
int changeTrust(const char* file, bool trust) {
  std::string der;
  if (FILE* f = _wfopen(wide(file).c_str(), L"rb")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) {
      der.append(buf, n);
    }
    std::fclose(f);
  }
  const PCCERT_CONTEXT cert = CertCreateCertificateContext(
      X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
  if (cert == nullptr) {
    std::fprintf(stderr, "not a DER certificate: %s\n", file);
    return 1;
  }
  bool done = false;
  DWORD error = 0;
  if (trust) {
    const HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    done = root != nullptr && CertAddCertificateContextToStore(root, cert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    error = GetLastError();
    if (root != nullptr) {
      CertCloseStore(root, 0);
    }
  } else {
    BYTE hash[20];
    DWORD size = sizeof hash;
    if (CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash, &size)) {
      std::wstring key = L"Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\";
      for (DWORD i = 0; i < size; ++i) {
        wchar_t hex[3];
        std::swprintf(hex, 3, L"%02X", hash[i]);
        key += hex;
      }
      error = static_cast<DWORD>(RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str()));
      done = error == ERROR_SUCCESS;
    }
  }
  if (!done) {
    std::fprintf(stderr, "%s failed: error %lu\n", trust ? "trust" : "distrust", error);
  }
  CertFreeCertificateContext(cert);
  return done ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    return 2;
  }
  _setmode(_fileno(stdout), _O_BINARY); // "\n" stays "\n"
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2); // places in real pixels
  const std::string cmd = argv[1];
  if (cmd == "manifest" && argc > 2) {
    const HMODULE exe =
        LoadLibraryExW(wide(argv[2]).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    const HRSRC found = exe != nullptr ? FindResourceW(exe, MAKEINTRESOURCEW(1), RT_MANIFEST) : nullptr;
    const HGLOBAL loaded = found != nullptr ? LoadResource(exe, found) : nullptr;
    if (loaded == nullptr) {
      std::fprintf(stderr, "no manifest\n");
      return 1;
    }
    std::fwrite(LockResource(loaded), 1, SizeofResource(exe, found), stdout);
    return 0;
  }
  if ((cmd == "trust" || cmd == "distrust") && argc > 2) {
    return changeTrust(argv[2], cmd == "trust");
  }
  if (cmd == "version" && argc > 2) {
    const std::wstring exe = wide(argv[2]);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
    std::string info(size, '\0');
    if (size == 0 || !GetFileVersionInfoW(exe.c_str(), 0, size, info.data())) {
      std::fprintf(stderr, "no version resource\n");
      return 1;
    }
    struct Translation {
      WORD language;
      WORD codePage;
    }* translation = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length) ||
        length < sizeof(Translation)) {
      std::fprintf(stderr, "no translation\n");
      return 1;
    }
    wchar_t block[64];
    std::swprintf(block, 64, L"\\StringFileInfo\\%04x%04x\\", translation->language, translation->codePage);
    std::printf("Translation=%04x %u\n", translation->language, translation->codePage);
    for (const wchar_t* name : {L"CompanyName", L"ProductName", L"FileDescription", L"FileVersion", L"ProductVersion",
                                L"OriginalFilename"}) {
      wchar_t* value = nullptr;
      UINT chars = 0;
      const std::wstring path = std::wstring(block) + name;
      if (VerQueryValueW(info.data(), path.c_str(), reinterpret_cast<void**>(&value), &chars) && chars > 0) {
        std::printf("%s=%s\n", utf8(name).c_str(), utf8(value).c_str());
      }
    }
    return 0;
  }
  if (cmd == "wait") {
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 30;
    for (int i = 0; i < seconds * 10; ++i) {
      if (HWND h = mainWindow()) {
        std::printf("%s\n", textOf(h).c_str());
        return 0;
      }
      Sleep(100);
    }
    return 1;
  }
  HWND main = mainWindow();
  if (main == nullptr) {
    std::fprintf(stderr, "no window of class QZMCuewire050\n");
    return 1;
  }
  const auto control = [&](int index) { return GetDlgItem(main, std::atoi(argv[index])); };
  if (cmd == "visible") {
    std::printf("%d\n", IsWindowVisible(main) ? 1 : 0);
  } else if (cmd == "texts") {
    EnumChildWindows(main, printChild, 0);
  } else if (cmd == "text" && argc > 2) {
    std::printf("%s\n", textOf(control(2)).c_str());
  } else if (cmd == "click" && argc > 2) {
    // BM_CLICK sends the press and release, so the button notifies its parent as on a real click.
    SendMessageW(control(2), BM_CLICK, 0, 0);
  } else if (cmd == "enabled" && argc > 2) {
    std::printf("%d\n", IsWindowEnabled(control(2)) ? 1 : 0);
  } else if (cmd == "styles") {
    EnumChildWindows(
        main,
        [](HWND h, LPARAM) -> BOOL {
          std::printf("%08lx\n", static_cast<unsigned long>(GetWindowLongW(h, GWL_STYLE)));
          return TRUE;
        },
        0);
  } else if (cmd == "enter" && argc > 2) {
    PostMessageW(control(2), WM_KEYDOWN, VK_RETURN, 1);
    PostMessageW(control(2), WM_KEYUP, VK_RETURN, 0xC0000001);
  } else if (cmd == "minimize") {
    PostMessageW(main, WM_SYSCOMMAND, SC_MINIMIZE, 0);
  } else if (cmd == "iconic") {
    std::printf("%d\n", IsIconic(main) ? 1 : 0);
  } else if (cmd == "checked" && argc > 2) {
    std::printf("%d\n", SendMessageW(control(2), BM_GETCHECK, 0, 0) == BST_CHECKED ? 1 : 0);
  } else if (cmd == "settext" && argc > 3) {
    const std::wstring w = wide(argv[3]);
    SendMessageW(control(2), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(w.c_str()));
  } else if (cmd == "traydblclick") {
    PostMessageW(main, 0x8001, 1, WM_LBUTTONDBLCLK);
  } else if (cmd == "traymenu" && argc > 2) {
    HWND menu = openTrayMenu(main, std::atoi(argv[2]));
    if (menu == nullptr) {
      return 1;
    }
    PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
  } else if (cmd == "dpi") {
    std::printf("%u\n", GetDpiForWindow(main));
  } else if (cmd == "rect" && argc > 2) {
    RECT r{};
    if (std::atoi(argv[2]) == 0) {
      GetWindowRect(main, &r);
      std::printf("%ld %ld\n", r.right - r.left, r.bottom - r.top);
    } else {
      GetWindowRect(control(2), &r);
      MapWindowPoints(nullptr, main, reinterpret_cast<POINT*>(&r), 2);
      std::printf("%ld %ld %ld %ld\n", r.left, r.top, r.right - r.left, r.bottom - r.top);
    }
  } else if (cmd == "close") {
    PostMessageW(main, WM_CLOSE, 0, 0);
  } else if (cmd == "quit" && argc > 3) {
    const bool tray = std::string(argv[2]) == "tray";
    HWND menu = tray ? openTrayMenu(main, std::atoi(argv[3])) : nullptr;
    if (tray && menu == nullptr) {
      return 1;
    }
    DWORD pid = 0;
    GetWindowThreadProcessId(main, &pid);
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) {
      std::fprintf(stderr, "the window's process cannot be waited for\n");
      return 1;
    }
    LARGE_INTEGER frequency, from, to;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&from);
    // Posted, not sent: the process may end before it could answer.
    if (tray) {
      PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
    } else {
      PostMessageW(control(3), BM_CLICK, 0, 0);
    }
    const DWORD waited = WaitForSingleObject(process, 10000);
    QueryPerformanceCounter(&to);
    CloseHandle(process);
    if (waited != WAIT_OBJECT_0) {
      std::printf("timeout\n");
    } else {
      std::printf("%lld\n", (to.QuadPart - from.QuadPart) * 1000 / frequency.QuadPart);
    }
  } else {
    return 2;
  }
  return 0;
}
