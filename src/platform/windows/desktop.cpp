// The person's desktop on Windows: the console's attach count, MessageBoxW,
// and the shell's "open".
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>

#include "src/platform/desktop.h"
#include "src/platform/windows/utf16.h"

namespace platform {

// A console that only this process is attached to was made for it (a double
// click in Explorer); a shell that started us is attached too.
bool TerminalShared() {
  DWORD ids[2];
  return GetConsoleProcessList(ids, 2) > 1;
}

void HideConsole() {
  DWORD ids[2];
  if (GetConsoleProcessList(ids, 2) == 1) FreeConsole();
}

// A service runs in a window station nobody sees: no dialog can reach a
// person there.
bool DialogAvailable() {
  HWINSTA ws = GetProcessWindowStation();
  USEROBJECTFLAGS flags{};
  if (!ws || !GetUserObjectInformationW(ws, UOI_FLAGS, &flags, sizeof flags, nullptr)) return false;
  return (flags.dwFlags & WSF_VISIBLE) != 0;
}

void ShowErrorDialog(const std::string& caption, const std::string& text) {
  std::string shown = text.find('\0') == std::string::npos ? text : std::string();
  if (DialogAvailable() && MessageBoxW(nullptr, win::Widen(shown).c_str(), win::Widen(caption).c_str(),
                                       MB_OK | MB_ICONERROR | MB_SETFOREGROUND) != 0)
    return;
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), shown.c_str());
  std::fflush(stderr);
}

core::Error OpenURL(const std::string& url) {
  SetLastError(ERROR_SUCCESS);
  auto rc = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", win::Widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (rc > 32) return {};
  // The shell's own codes below 32 match the system's for the common cases
  // (2 not found, 5 denied, 8 no memory); the last error is more precise when set.
  DWORD err = GetLastError();
  return win::ErrorOf(err != ERROR_SUCCESS ? err : static_cast<DWORD>(rc), "open", url);
}

}  // namespace platform
