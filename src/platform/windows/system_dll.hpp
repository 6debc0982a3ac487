// System DLLs that are not among Windows' known DLLs (winhttp, secur32, crypt32, shell32, ole32),
// loaded from the system directory by name on first use: imported, a copy planted beside the
// program (in a Downloads folder, say) would be loaded in their place.
#pragma once

#include <windows.h>

namespace cuewire::platform {

// The DLL `name` from the system directory, or null.
inline HMODULE systemDll(const wchar_t* name) { return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32); }

// The function `name` of `module` as a pointer of type F; null when either is missing.
template <class F>
F dllFunction(HMODULE module, const char* name) {
  return module == nullptr ? nullptr : reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

} // namespace cuewire::platform
