// The running process on Windows: thread names for debuggers and the
// computer's DNS host name.
#include <windows.h>

#include <fmt/format.h>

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

core::Error CheckWindowsVersion(unsigned major, unsigned minor, unsigned build) {
  constexpr unsigned kMinBuild = 18362;  // Windows 10 version 1903
  if (major > 10 || (major == 10 && (minor > 0 || build >= kMinBuild))) return {};
  return core::New(
      fmt::format("Quorvel Rudovovov needs Windows 10 version 1903 or later; this is Windows {}.{} build {}",
                  major, minor, build));
}

// RtlGetVersion tells the real version (GetVersionEx answers what the
// manifest declares).
core::Error CheckSystemVersion() {
  using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  const auto get = reinterpret_cast<GetVersion>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof v;
  if (!get || get(&v) != 0) return {};  // unknown: let it try
  return CheckWindowsVersion(v.dwMajorVersion, v.dwMinorVersion, v.dwBuildNumber);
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

// Error Reporting, as Windows sets it up, answers a crash with a minidump
// (threads, stacks, modules and some memory around them) that it queues and
// sends to Microsoft as the machine's consent setting allows; full dumps only
// where an administrator configured LocalDumps. Without the heap in it, no
// ticket or token goes along. mingw-w64's werapi.h does not compile on its
// own, so WerSetFlags is looked up in kernel32 like SetThreadDescription.
void ForbidCoreDumps() {
  using SetFlags = HRESULT(WINAPI*)(DWORD);
  constexpr DWORD kNoHeap = 1;  // WER_FAULT_REPORTING_FLAG_NOHEAP
  const auto set = reinterpret_cast<SetFlags>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "WerSetFlags")));
  if (set) (void)set(kNoHeap);
}

}  // namespace platform
