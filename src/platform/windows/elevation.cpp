// Elevation on Windows: the shell's "runas" verb (the consent prompt), and
// the token's elevation for IsElevated.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "src/platform/elevation.h"
#include "src/platform/folders.h"
#include "src/platform/windows/elevation_run.h"
#include "src/platform/windows/spawn.h"

namespace platform {

namespace win {

core::Result<ElevatedRun> FinishElevated(bool started, DWORD err, HANDLE process) {
  Handle p(process);
  if (!started) {
    if (err == ERROR_CANCELLED) return ElevatedRun{true, 0, {}};
    return core::Fail(ErrorOf(err, "start elevated"));
  }
  if (!p) return core::Fail(core::New("start elevated: no process handle"));
  if (WaitForSingleObject(p.get(), INFINITE) != WAIT_OBJECT_0)
    return core::Fail(LastError("wait for the elevated process"));
  DWORD code = 0;
  if (!GetExitCodeProcess(p.get(), &code)) return core::Fail(LastError("read the elevated exit code"));
  // Started on the person's desktop, the copy shows its own failure.
  return ElevatedRun{false, static_cast<int>(code), {}, true};
}

}  // namespace win

// The elevated process has a console of its own: nobody reads its standard
// error, so failures travel by exit code.
bool ElevatedChild() { return false; }

bool SystemElevation::IsElevated() { return platform::IsElevated(); }

core::Result<ElevatedRun> SystemElevation::Run(const std::string& program,
                                               const std::vector<std::string>& args) {
  std::wstring file = win::Widen(program);
  // The parameters alone: CommandLine quotes each argument; the leading
  // space it would add for an empty program name is not there.
  std::wstring params;
  for (const auto& a : args) {
    if (!params.empty()) params += L' ';
    params += win::QuoteArg(win::Widen(a));
  }
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = params.empty() ? nullptr : params.c_str();
  info.nShow = SW_SHOWNORMAL;
  bool started = ShellExecuteExW(&info);
  DWORD err = started ? ERROR_SUCCESS : GetLastError();
  return win::FinishElevated(started, err, started ? info.hProcess : nullptr);
}

}  // namespace platform
