// Whether the tests run under Wine, for the few checks of OS behaviour that
// Wine does not have (each says which); they still run on Windows and Linux.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

namespace testsupport {

inline bool UnderWine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace testsupport
