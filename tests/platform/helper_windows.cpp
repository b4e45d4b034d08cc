// Windows only: the Linux build compiles it empty.
#ifdef _WIN32

#include "tests/platform/helper_windows.h"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <string>
#include <vector>

#include "src/platform/desktop.h"
#include "src/platform/process.h"
#include "src/platform/windows/utf16.h"

namespace platform::testing {

const std::vector<std::string>& ExpectedArgs() {
  static const std::vector<std::string> args = {"a b", "q\"x", "ñ", "", "trail\\", "C:\\dir with space\\"};
  return args;
}

namespace {

void write(HANDLE h, const std::string& s) {
  DWORD n = 0;
  WriteFile(h, s.data(), static_cast<DWORD>(s.size()), &n, nullptr);
}

std::vector<std::string> args() {
  int n = 0;
  wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(win::Narrow(w[i]));
  LocalFree(w);
  return out;
}

std::string env(const wchar_t* name) {
  wchar_t buf[256];
  DWORD n = GetEnvironmentVariableW(name, buf, 256);
  return n > 0 && n < 256 ? win::Narrow(std::wstring_view(buf, n)) : "<unset>";
}

// echo: each further argument on a line of standard output, the variables
// the tests set, a line on standard error, exit code 7.
// sleep: a minute. tree FILE: starts "sleep" (its streams on NUL), writes
// its process id and a line end into FILE, then sleeps. path: prints ExecutablePath. terminal: exit code
// 11 when TerminalShared, else 10. share: runs "terminal" on its own console
// and exits with its code. hide: HideConsole, then exit code 20 when no
// console is left, else 21. share-hide: runs "hide" on its own console and
// exits with its code. expect: exit code 0 when the further
// arguments are ExpectedArgs(), else 1.
[[maybe_unused]] const bool helperRan = [] {
  auto a = args();
  if (a.size() < 2 || !a[1].starts_with("--helper=")) return false;
  std::string mode = a[1].substr(9);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE), err = GetStdHandle(STD_ERROR_HANDLE);
  if (mode == "echo") {
    for (size_t i = 2; i < a.size(); ++i) write(out, "[" + a[i] + "]\n");
    write(out, "QR_HELPER_VAR=" + env(L"QR_HELPER_VAR") + "\n");
    write(out, "INVOCATION_ID=" + env(L"INVOCATION_ID") + "\n");
    write(err, "to stderr\n");
    ExitProcess(7);
  }
  if (mode == "sleep") {
    Sleep(60000);
    ExitProcess(0);
  }
  if (mode == "tree") {
    std::wstring line = L"\"" + win::Widen(a[0]) + L"\" --helper=sleep";
    // Its standard handles on NUL, so that it keeps nothing of ours open.
    for (HANDLE own : {GetStdHandle(STD_INPUT_HANDLE), out, err})
      SetHandleInformation(own, HANDLE_FLAG_INHERIT, 0);
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                             OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = si.hStdOutput = si.hStdError = nul;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                        &pi))
      ExitProcess(3);
    // Its id, in the file named after the mode, once the line is whole.
    std::string pid = std::to_string(pi.dwProcessId) + "\n";
    HANDLE f = CreateFileW(win::Widen(a.size() > 2 ? a[2] : "NUL").c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                           nullptr, CREATE_ALWAYS, 0, nullptr);
    write(f, pid);
    CloseHandle(f);
    Sleep(60000);
    ExitProcess(0);
  }
  if (mode == "terminal") ExitProcess(TerminalShared() ? 11 : 10);
  if (mode == "hide") {
    HideConsole();
    DWORD ids[2];
    ExitProcess(GetConsoleProcessList(ids, 2) == 0 ? 20 : 21);
  }
  if (mode == "share-hide") {
    ProcessOptions o;
    o.Streams = ProcessOptions::Stdio::Inherit;
    auto res = RunProcess(core::Context::Background(), {a[0], "--helper=hide"}, o);
    ExitProcess(res ? static_cast<UINT>(res->ExitCode) : 4);
  }
  if (mode == "share") {
    ProcessOptions o;
    o.Streams = ProcessOptions::Stdio::Inherit;
    auto res = RunProcess(core::Context::Background(), {a[0], "--helper=terminal"}, o);
    ExitProcess(res ? static_cast<UINT>(res->ExitCode) : 4);
  }
  if (mode == "expect")
    ExitProcess(std::vector<std::string>(a.begin() + 2, a.end()) == ExpectedArgs() ? 0 : 1);
  if (mode == "path") {
    auto p = ExecutablePath();
    write(out, p ? *p : "error: " + p.error().Text());
    ExitProcess(0);
  }
  ExitProcess(2);
}();

}  // namespace

std::string SelfPath() {
  wchar_t buf[MAX_PATH * 2];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH * 2);
  return win::Narrow(std::wstring_view(buf, n));
}

}  // namespace platform::testing

#endif  // _WIN32
