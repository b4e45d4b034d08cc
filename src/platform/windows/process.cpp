// Win32 backend of process.h: CreateProcessW hidden, one pipe for the
// captured streams, a job object per run so that a cancelled run ends the
// whole tree. (The job holds every child: Windows has no terminal
// foreground group that KillTree must keep out of, so every cancelled run
// ends its tree.)
#include <windows.h>

#include <string_view>

#include "src/platform/process.h"
#include "src/platform/windows/spawn.h"

namespace platform {

namespace {

constexpr std::string_view kServiceOnly[] = {"INVOCATION_ID", "NOTIFY_SOCKET"};

// A variable's name; entries such as "=C:=C:\dir" start with their '='.
std::string_view nameOf(std::string_view kv) { return kv.substr(0, kv.find('=', 1)); }

bool sameName(std::string_view a, std::string_view b) {
  return CompareStringOrdinal(win::Widen(a).c_str(), -1, win::Widen(b).c_str(), -1, TRUE) == CSTR_EQUAL;
}

bool isFile(const std::wstring& p) {
  DWORD a = GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
      std::string kv = win::Narrow(p);
      auto name = nameOf(kv);
      bool replaced = false;
      for (auto own : kServiceOnly) replaced = replaced || sameName(name, own);
      for (const auto& x : extra) replaced = replaced || sameName(name, nameOf(x));
      if (!replaced) env.push_back(std::move(kv));
    }
    FreeEnvironmentStringsW(block);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::string FindProgram(const std::string& name) {
  if (name.empty()) return {};
  std::wstring w = win::Widen(name);
  if (name.find_first_of("/\\:") != std::string::npos) {
    if (isFile(w)) return name;
    if (isFile(w + L".exe")) return name + ".exe";
    return {};
  }
  // The folders CreateProcess would search, PATH last.
  std::wstring buf(MAX_PATH, L'\0');
  for (int i = 0; i < 3; ++i) {
    DWORD n = SearchPathW(nullptr, w.c_str(), L".exe", static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return isFile(buf) ? win::Narrow(buf) : std::string();
    }
    buf.resize(n);
  }
  return {};
}

core::Result<std::string> ExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return core::Fail(win::LastError("find the running program"));
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  // Links resolved when the system can say so; the module's name otherwise.
  win::Handle f(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (f) {
    std::wstring final(MAX_PATH, L'\0');
    DWORD n =
        GetFinalPathNameByHandleW(f.get(), final.data(), static_cast<DWORD>(final.size()), VOLUME_NAME_DOS);
    if (n >= final.size()) {
      final.resize(n + 1);
      n = GetFinalPathNameByHandleW(f.get(), final.data(), static_cast<DWORD>(final.size()), VOLUME_NAME_DOS);
    }
    if (n > 0 && n < final.size()) {
      final.resize(n);
      if (final.starts_with(LR"(\\?\UNC\)")) return win::Narrow(L"\\\\" + final.substr(8));
      if (final.starts_with(LR"(\\?\)")) return win::Narrow(final.substr(4));
      return win::Narrow(final);
    }
  }
  return win::Narrow(path);
}

core::Result<ProcessResult> RunProcess(const core::Context& ctx, const std::vector<std::string>& argv,
                                       const ProcessOptions& opts) {
  if (argv.empty() || argv[0].empty()) return core::Fail(core::New("start: no program"));
  const std::string& program = argv[0];
  std::string exe = FindProgram(program);
  if (exe.empty())
    return core::Fail(core::Wrap("start " + program, win::ErrorOf(ERROR_FILE_NOT_FOUND, "find", program)));
  if (ctx.Done()) return core::Fail(core::Wrap(program, ctx.Err()));

  using S = ProcessOptions::Stdio;
  const bool capture =
      opts.Streams == S::Capture || opts.Streams == S::CaptureOut || opts.Streams == S::CaptureErr;
  win::Pipe pipe;
  win::Stdio stdio;
  if (capture) {
    auto p = win::MakePipe();
    if (!p) return core::Fail(core::Wrap("start " + program, p.error()));
    pipe = std::move(*p);
  }
  switch (opts.Streams) {
    case S::Capture:
      stdio.Out = stdio.Err = pipe.Write.get();
      break;
    case S::CaptureOut:
      stdio.Out = pipe.Write.get();  // input and error on NUL
      break;
    case S::CaptureErr:
      stdio.In = GetStdHandle(STD_INPUT_HANDLE);
      stdio.Out = GetStdHandle(STD_OUTPUT_HANDLE);
      stdio.Err = pipe.Write.get();
      // A process without standard handles gives its child NUL instead.
      if (stdio.In == INVALID_HANDLE_VALUE) stdio.In = nullptr;
      if (stdio.Out == INVALID_HANDLE_VALUE) stdio.Out = nullptr;
      break;
    case S::Discard:
      break;
    case S::Inherit:
      stdio.Console = true;
      break;
  }
  auto child = win::Spawn(exe, argv, ChildEnvironment(opts.Env), stdio);
  pipe.Write.reset();  // only the child writes now, so the end of its output is seen
  if (!child) return core::Fail(core::Wrap("start " + program, child.error()));

  ProcessResult res;
  auto code = win::Wait(ctx, *child, [&] {
    if (!capture) return;
    win::Drain(pipe.Read.get(), [&](std::string_view piece) {
      size_t room = opts.MaxOutput > res.Output.size() ? opts.MaxOutput - res.Output.size() : 0;
      res.Output.append(piece.substr(0, room));
    });
  });
  if (!code) return core::Fail(core::Wrap(program, code.error()));
  if (code->Killed) return core::Fail(core::Wrap(program, ctx.Err()));
  res.ExitCode = code->ExitCode;
  return res;
}

}  // namespace platform
