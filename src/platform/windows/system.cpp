#include "platform/system.hpp"

#include <windows.h>

#include "platform/windows/system_dll.hpp"
#include "platform/windows/wide.hpp"

#include <ctime>
#include <vector>

namespace cuewire::platform {
namespace {

UINT consoleCodePage = 0; // the shared console's output code page before ours; 0: none

BOOL WINAPI exitOnInterrupt(DWORD) {
  cleanUpAfterInterrupt();
  endProcess(0);
}

bool usable(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

std::string errorText(DWORD err) { return systemErrorText(err); }

// A GUI-subsystem program gets no console. Started from one, it borrows its parent's, so
// the log shows there; handles inherited from a redirection are kept as they are.
void attachParentConsole() {
  const bool haveOut = usable(GetStdHandle(STD_OUTPUT_HANDLE));
  const bool haveIn = usable(GetStdHandle(STD_INPUT_HANDLE));
  if ((haveOut && haveIn) || !AttachConsole(ATTACH_PARENT_PROCESS)) {
    return;
  }
  if (!haveOut) {
    HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    if (usable(out)) {
      SetStdHandle(STD_OUTPUT_HANDLE, out);
    }
  }
  if (!haveIn) {
    HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
    if (usable(in)) {
      SetStdHandle(STD_INPUT_HANDLE, in);
    }
  }
}

} // namespace

void prepareProcess() {
  attachParentConsole();
  consoleCodePage = GetConsoleOutputCP(); // 0 without a console
  if (consoleCodePage != 0) {
    SetConsoleOutputCP(CP_UTF8); // the log is UTF-8
  }
  SetConsoleCtrlHandler(exitOnInterrupt, TRUE);
}

void restoreConsole() {
  if (consoleCodePage != 0 && consoleCodePage != CP_UTF8) {
    SetConsoleOutputCP(consoleCodePage);
  }
}

std::optional<std::filesystem::path> documentsFolder() {
  // shell32 and ole32 from the system folder, on first use, as every DLL this program needs
  // beyond kernel32 and Winsock.
  static const HMODULE shell32 = systemDll(L"shell32.dll");
  static const HMODULE ole32 = systemDll(L"ole32.dll");
  using GetKnownFolderPath = HRESULT(WINAPI*)(const GUID&, DWORD, HANDLE, PWSTR*);
  using TaskMemFree = void(WINAPI*)(LPVOID);
  const auto getPath = dllFunction<GetKnownFolderPath>(shell32, "SHGetKnownFolderPath");
  const auto freeMemory = dllFunction<TaskMemFree>(ole32, "CoTaskMemFree");
  if (getPath == nullptr || freeMemory == nullptr) {
    return std::nullopt;
  }
  // FOLDERID_Documents, written out so no GUID library is linked for it.
  static constexpr GUID kDocuments{0xFDD39AD0, 0x238F, 0x46AF, {0xAD, 0xB4, 0x6C, 0x85, 0x48, 0x03, 0x69, 0xC7}};
  PWSTR path = nullptr;
  const HRESULT hr = getPath(kDocuments, 0, nullptr, &path);
  std::optional<std::filesystem::path> folder;
  if (SUCCEEDED(hr) && path != nullptr) {
    folder = std::filesystem::path(path);
  }
  freeMemory(path); // the shell's own memory, on failure too
  return folder;
}

std::optional<std::filesystem::path> executablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      return std::nullopt;
    }
    if (n < buf.size()) {
      return std::filesystem::path(std::wstring(buf.data(), n));
    }
    if (buf.size() >= 32768) {
      return std::nullopt;
    }
    buf.resize(buf.size() * 2);
  }
}

std::expected<std::string, FileError> readWholeFile(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!usable(h)) {
    const DWORD err = GetLastError();
    return std::unexpected(FileError{(err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
                                         ? FileError::notFound
                                         : FileError::unreadable,
                                     errorText(err)});
  }
  std::string out;
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      const DWORD err = GetLastError();
      CloseHandle(h);
      return std::unexpected(FileError{FileError::unreadable, errorText(err)});
    }
    if (n == 0) {
      break;
    }
    out.append(buf, n);
  }
  CloseHandle(h);
  return out;
}

std::expected<void, std::string> replaceFile(const std::filesystem::path& path, std::string_view bytes,
                                             FileAccess) {
  // The file's access follows its folder's (a user's own folders are theirs alone).
  std::filesystem::path temp = path;
  temp += ".tmp";
  HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!usable(h)) {
    return std::unexpected(errorText(GetLastError()));
  }
  DWORD err = ERROR_SUCCESS;
  std::size_t done = 0;
  while (err == ERROR_SUCCESS && done < bytes.size()) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1U << 30));
    if (!WriteFile(h, bytes.data() + done, want, &n, nullptr)) {
      err = GetLastError();
    } else if (n == 0) {
      err = ERROR_WRITE_FAULT;
    }
    done += n;
  }
  if (err == ERROR_SUCCESS && !FlushFileBuffers(h)) {
    err = GetLastError();
  }
  if (!CloseHandle(h) && err == ERROR_SUCCESS) {
    err = GetLastError();
  }
  // A rename within the folder: the old file stays whole until the new one takes its name.
  for (int attempt = 0; err == ERROR_SUCCESS; ++attempt) {
    if (MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return {};
    }
    const DWORD moveError = GetLastError();
    // A reader that has the file open (OBS, now and then) holds the rename off for a moment:
    // up to half a second, for a machine under load.
    if (attempt == 24 || (moveError != ERROR_SHARING_VIOLATION && moveError != ERROR_ACCESS_DENIED)) {
      err = moveError;
      break;
    }
    Sleep(20);
  }
  DeleteFileW(temp.c_str());
  return std::unexpected(errorText(err));
}

void writeStdout(std::string_view text) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (!usable(out) || text.empty()) {
    return;
  }
  DWORD n = 0;
  WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

void waitForEnterOrEndOfInput() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (!usable(in)) {
    return;
  }
  char c = 0;
  DWORD n = 0;
  while (ReadFile(in, &c, 1, &n, nullptr) && n == 1 && c != '\n') {
  }
}

bool stdinIsTerminal() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  return usable(in) && GetConsoleMode(in, &mode) != 0;
}

std::optional<std::string> environmentVariable(const char* name) {
  const std::wstring wide = widen(name);
  const DWORD n = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (n == 0) {
    return std::nullopt;
  }
  std::wstring value(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(wide.c_str(), value.data(), n);
  value.resize(got < n ? got : 0); // the count without the terminating zero
  return value.empty() ? std::nullopt : std::optional<std::string>(narrow(value));
}

TimeOfDay localTimeOfDay() { return localTimeOfDay(std::chrono::system_clock::now()); }

TimeOfDay localTimeOfDay(std::chrono::system_clock::time_point t) {
  const std::tm tm = localCalendarTime(t);
  return {tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::tm localCalendarTime(std::chrono::system_clock::time_point t) {
  const std::time_t when = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_s(&tm, &when);
  return tm;
}

std::tm utcCalendarTime(std::chrono::system_clock::time_point t) {
  const std::time_t when = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_s(&tm, &when);
  return tm;
}

void endProcess(int status) {
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  ExitProcess(static_cast<UINT>(status)); // not reached: TerminateProcess of oneself returns only on failure
}

void blockUntilInterrupted() {
  for (;;) {
    Sleep(INFINITE);
  }
}

} // namespace cuewire::platform
