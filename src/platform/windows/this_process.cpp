// The running process on Windows: thread names for debuggers and the
// computer's DNS host name.
#include <windows.h>

#include "src/platform/this_process.h"
#include "src/platform/windows/utf16.h"

namespace platform {

// SetThreadDescription (Windows 10 1607 and later) is missing from the
// mingw-w64 headers: looked up in kernel32 instead.
void NameThisThread(std::string_view name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set) set(GetCurrentThread(), win::Widen(name).c_str());
}

std::string HostName() {
  DWORD n = 0;
  GetComputerNameExW(ComputerNameDnsHostname, nullptr, &n);
  if (n == 0) return {};
  std::wstring buf(n, L'\0');
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf.data(), &n)) return {};
  buf.resize(n);
  return win::Narrow(buf);
}

}  // namespace platform
