#include "src/platform/windows/spawn.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace platform::win {

std::wstring QuoteArg(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring q = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    q.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    q += c;
  }
  q.append(slashes * 2, L'\\');  // before the closing quote
  q += L'"';
  return q;
}

std::wstring CommandLine(const std::vector<std::string>& argv) {
  std::wstring line;
  for (const auto& a : argv) {
    if (!line.empty()) line += L' ';
    line += QuoteArg(Widen(a));
  }
  return line;
}

namespace {

// The block CreateProcessW takes: entries sorted by name ignoring case, each
// ended by a zero, the block by another.
std::wstring environmentBlock(const std::vector<std::string>& env) {
  std::vector<std::wstring> entries;
  for (const auto& e : env) entries.push_back(Widen(e));
  auto nameOf = [](const std::wstring& e) {
    auto eq = e.find(L'=', 1);  // "=C:=C:\..." entries start with their '='
    return std::wstring_view(e).substr(0, eq);
  };
  std::stable_sort(entries.begin(), entries.end(), [&](const std::wstring& a, const std::wstring& b) {
    auto na = nameOf(a), nb = nameOf(b);
    return CompareStringOrdinal(na.data(), static_cast<int>(na.size()), nb.data(),
                                static_cast<int>(nb.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// An inheritable copy of h (the child gets exactly these).
core::Result<Handle> inheritable(HANDLE h) {
  HANDLE dup = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return core::Fail(LastError("duplicate a handle for the child"));
  return Handle(dup);
}

core::Result<Handle> nulDevice(bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE h = CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         &sa, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return core::Fail(LastError("open", "NUL"));
  return Handle(h);
}

struct AttrList {
  std::vector<unsigned char> buf;
  LPPROC_THREAD_ATTRIBUTE_LIST get() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf.data()); }
  bool ready = false;
  ~AttrList() {
    if (ready) DeleteProcThreadAttributeList(get());
  }
};

}  // namespace

core::Result<Pipe> MakePipe() {
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, nullptr, 0)) return core::Fail(LastError("create a pipe"));
  return Pipe{Handle(r), Handle(w)};
}

core::Result<Child> Spawn(const std::string& exe, const std::vector<std::string>& argv,
                          const std::vector<std::string>& env, const Stdio& stdio) {
  // The inheritable copies below exist only while this lock is held, so two
  // runs started at once never hand each other's pipe ends to their children
  // (a child holding another's pipe would keep that run reading) even where
  // the handle list is not honoured.
  static std::mutex spawning;
  std::lock_guard lock(spawning);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  Handle in, out, err;
  std::vector<HANDLE> inherited;
  AttrList attrs;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
  if (!stdio.Console) {
    flags |= CREATE_NO_WINDOW;
    auto pick = [](HANDLE given, bool write) -> core::Result<Handle> {
      return given ? inheritable(given) : nulDevice(write);
    };
    auto i = pick(stdio.In, false);
    if (!i) return core::Fail(i.error());
    auto o = pick(stdio.Out, true);
    if (!o) return core::Fail(o.error());
    auto e = pick(stdio.Err, true);
    if (!e) return core::Fail(e.error());
    in = std::move(*i), out = std::move(*o), err = std::move(*e);
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in.get();
    si.StartupInfo.hStdOutput = out.get();
    si.StartupInfo.hStdError = err.get();
    inherited = {in.get(), out.get(), err.get()};
    // Only these three: sockets and files of other threads are inheritable
    // too, and a child holding one would keep it open.
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attrs.buf.resize(size);
    if (!InitializeProcThreadAttributeList(attrs.get(), 1, 0, &size))
      return core::Fail(LastError("start " + argv[0] + ": attribute list"));
    attrs.ready = true;
    if (!UpdateProcThreadAttribute(attrs.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr))
      return core::Fail(LastError("start " + argv[0] + ": handle list"));
    si.lpAttributeList = attrs.get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return core::Fail(LastError("create a job object"));

  std::wstring wexe = Widen(exe);
  std::wstring line = CommandLine(argv);
  std::wstring block = environmentBlock(env);
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(wexe.c_str(), line.data(), nullptr, nullptr, stdio.Console ? FALSE : TRUE, flags,
                           block.data(), nullptr, &si.StartupInfo, &pi);
  if (!ok) return core::Fail(LastError("create process", exe));
  Handle process(pi.hProcess), thread(pi.hThread);
  // In the job before it runs a single instruction, so nothing it starts
  // escapes the job.
  if (!AssignProcessToJobObject(job.get(), process.get())) {
    auto e = LastError("put " + exe + " in a job");
    TerminateProcess(process.get(), 1);
    return core::Fail(e);
  }
  ResumeThread(thread.get());
  return Child{std::move(process), std::move(job)};
}

void Drain(HANDLE r, const std::function<void(std::string_view)>& out) {
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(r, buf, sizeof buf, &n, nullptr)) break;  // broken pipe: every writer is gone
    if (n > 0 && out) out(std::string_view(buf, n));
  }
}

core::Result<Ended> Wait(const core::Context& ctx, Child& child, const std::function<void()>& whileRunning,
                         bool tree) {
  std::atomic<bool> killed = false;
  // The handles stay open until the hook is released below.
  HANDLE job = child.Job.get(), process = child.Process.get();
  core::Hook hook = ctx.OnDone([&] {
    killed = true;
    if (tree) {
      TerminateJobObject(job, kKilledExitCode);
    } else {
      TerminateProcess(process, kKilledExitCode);
    }
  });
  if (whileRunning) whileRunning();
  WaitForSingleObject(child.Process.get(), INFINITE);
  hook.Release();
  DWORD code = 0;
  if (!GetExitCodeProcess(child.Process.get(), &code)) return core::Fail(LastError("read the exit code"));
  return Ended{static_cast<int>(code), killed};
}

}  // namespace platform::win
