#include <windows.h>
#include <winsvc.h>

#include <algorithm>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "src/platform/windows/scm.h"
#include "src/platform/windows/utf16.h"

namespace platform {

namespace {

// The system's text for a Win32 error code, as one clause after a colon.
std::string errorText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n ? win::Narrow(std::wstring_view(buf, n)) : std::string();
  if (buf) LocalFree(buf);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  if (text.empty()) return fmt::format("Windows error {}", code);
  if (text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// A failed Win32 call, with its code for callers that tell cases apart.
class WinError final : public core::ErrorNode {
 public:
  WinError(std::string op, DWORD code) : ErrorNode(op + ": " + errorText(code), nullptr), Code(code) {}
  DWORD Code;
};

core::Error winError(std::string op, DWORD code) { return core::Make<WinError>(std::move(op), code); }
core::Error lastError(std::string op) { return winError(std::move(op), GetLastError()); }

DWORD codeOf(const core::Error& err) {
  auto* e = core::As<WinError>(err);
  return e ? e->Code : 0;
}

// A service manager or service handle, closed with this object.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ScHandle(ScHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  ScHandle& operator=(ScHandle&& o) noexcept {
    if (this != &o) {
      if (h_) CloseServiceHandle(h_);
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() {
    if (h_) CloseServiceHandle(h_);
  }
  SC_HANDLE get() const { return h_; }

 private:
  SC_HANDLE h_;
};

core::Result<ScHandle> openManager(DWORD access) {
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, access);
  if (!m) return core::Fail(lastError("open the service manager"));
  return ScHandle(m);
}

// The service, or a WinError (ERROR_SERVICE_DOES_NOT_EXIST when missing).
core::Result<ScHandle> openService(const ScHandle& manager, std::string_view name, DWORD access) {
  SC_HANDLE s = OpenServiceW(manager.get(), win::Widen(name).c_str(), access);
  if (!s) return core::Fail(lastError("open the service"));
  return ScHandle(s);
}

core::Error setDescriptionAndDelayedStart(const ScHandle& s, const ServiceDefinition& def) {
  std::wstring description = win::Widen(def.Description);
  SERVICE_DESCRIPTIONW d{description.data()};
  if (!ChangeServiceConfig2W(s.get(), SERVICE_CONFIG_DESCRIPTION, &d))
    return lastError("set the description");
  // A manager without the setting (Wine's) answers "invalid level": the
  // service then starts with the other automatic ones.
  SERVICE_DELAYED_AUTO_START_INFO delayed{TRUE};
  if (!ChangeServiceConfig2W(s.get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed) &&
      GetLastError() != ERROR_INVALID_LEVEL)
    return lastError("set the delayed start");
  SERVICE_PRESHUTDOWN_INFO preshutdown{
      static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(kPreshutdownTimeout).count())};
  if (!ChangeServiceConfig2W(s.get(), SERVICE_CONFIG_PRESHUTDOWN_INFO, &preshutdown) &&
      GetLastError() != ERROR_INVALID_LEVEL)
    return lastError("set the shutdown time");
  return {};
}

core::Error setRecovery(const ScHandle& s) {
  SC_ACTION actions[std::size(kRestartDelays)];
  for (size_t i = 0; i < std::size(kRestartDelays); ++i)
    actions[i] = {SC_ACTION_RESTART, static_cast<DWORD>(kRestartDelays[i].count())};
  SERVICE_FAILURE_ACTIONSW fa{};
  fa.dwResetPeriod = static_cast<DWORD>(kFailureReset.count());
  fa.cActions = static_cast<DWORD>(std::size(actions));
  fa.lpsaActions = actions;
  if (!ChangeServiceConfig2W(s.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &fa))
    return core::Wrap("set the service's recovery", lastError("failure actions"));
  // A stop with a non-zero exit code counts as a failure too.
  // A manager without the setting (Wine's) answers "invalid level".
  SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
  if (!ChangeServiceConfig2W(s.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag) &&
      GetLastError() != ERROR_INVALID_LEVEL)
    return core::Wrap("set the service's recovery", lastError("failure actions flag"));
  return {};
}

core::Error registerEventSource(std::string_view name) {
  HKEY key = nullptr;
  LSTATUS r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, win::Widen(EventSourceKey(name)).c_str(), 0, nullptr, 0,
                              KEY_SET_VALUE, nullptr, &key, nullptr);
  if (r != ERROR_SUCCESS) return winError("create the key", static_cast<DWORD>(r));
  std::wstring file = win::Widen(kEventMessageFile);
  DWORD types = kEventTypes;
  r = RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                     static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
  if (r == ERROR_SUCCESS)
    r = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                       sizeof types);
  RegCloseKey(key);
  if (r != ERROR_SUCCESS) return winError("set the values", static_cast<DWORD>(r));
  return {};
}

// "&", "<", ">", the quotes, tab and line ends as character references.
std::string xmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&#38;";
        break;
      case '<':
        out += "&#60;";
        break;
      case '>':
        out += "&#62;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\t':
        out += "&#9;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::wstring systemFolder() {
  wchar_t buf[MAX_PATH];
  UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  return n && n < MAX_PATH ? std::wstring(buf, n) : std::wstring();
}

// Runs schtasks.exe from the system folder, hidden and without a console,
// with its output and errors collected together.
core::Error schtasks(const std::vector<std::string>& args) {
  const std::string first = args.empty() ? std::string() : args[0];
  std::wstring dir = systemFolder();
  if (dir.empty()) return core::Wrap("schtasks " + first, lastError("find the system folder"));
  const std::wstring program = dir + L"\\schtasks.exe";
  std::wstring line = win::Widen(QuoteArg(win::Narrow(program)));
  for (const auto& a : args) {
    line.push_back(L' ');
    line += win::Widen(QuoteArg(a));
  }

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0))
    return core::Wrap("schtasks " + first, lastError("pipe"));
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                           0, nullptr);

  // Only these handles reach the child, whatever else is inheritable now.
  HANDLE handles[2] = {writeEnd, nul};
  const DWORD handleCount = nul == INVALID_HANDLE_VALUE ? 1 : 2;
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  bool haveList = InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) &&
                  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                            handleCount * sizeof(HANDLE), nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nul == INVALID_HANDLE_VALUE ? nullptr : nul;
  si.StartupInfo.hStdOutput = writeEnd;
  si.StartupInfo.hStdError = writeEnd;
  si.lpAttributeList = haveList ? attrs : nullptr;
  PROCESS_INFORMATION pi{};
  BOOL started = CreateProcessW(
      program.c_str(), line.data(), nullptr, nullptr, TRUE,
      CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | (haveList ? EXTENDED_STARTUPINFO_PRESENT : 0), nullptr,
      nullptr, &si.StartupInfo, &pi);
  DWORD startErr = GetLastError();
  if (haveList) DeleteProcThreadAttributeList(attrs);
  CloseHandle(writeEnd);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!started) {
    CloseHandle(readEnd);
    return core::Wrap("schtasks " + first, winError("start " + win::Narrow(program), startErr));
  }
  CloseHandle(pi.hThread);

  // Read on a thread of its own, so a hung schtasks is ended at the limit.
  std::string output;
  std::jthread reader([&] {
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(readEnd, buf, sizeof buf, &got, nullptr) && got > 0) {
      if (output.size() < 64 * 1024) output.append(buf, got);
    }
  });
  DWORD waited = WaitForSingleObject(pi.hProcess, static_cast<DWORD>(kSchtasksWait.count() * 1000));
  if (waited != WAIT_OBJECT_0) {
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, INFINITE);
  }
  reader.join();
  CloseHandle(readEnd);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);

  auto trimmed = [](std::string s) {
    const char* ws = " \t\r\n";
    s.erase(0, s.find_first_not_of(ws));
    s.erase(s.find_last_not_of(ws) + 1);
    return s;
  };
  if (waited != WAIT_OBJECT_0) {
    return core::New(
        fmt::format("schtasks {}: no answer within {}s: {}", first, kSchtasksWait.count(), trimmed(output)));
  }
  if (code != 0)
    return core::New(fmt::format("schtasks {}: exit status {}: {}", first, code, trimmed(output)));
  return {};
}

}  // namespace

std::string QuoteArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
    } else if (c == '"') {
      out.append(slashes + 1, '\\');
      slashes = 0;
    } else {
      slashes = 0;
    }
    out.push_back(c);
  }
  out.append(slashes, '\\');
  out.push_back('"');
  return out;
}

std::string BinaryPath(std::string_view program, const std::vector<std::string>& args) {
  std::string line = QuoteArg(program);
  for (const auto& a : args) {
    line.push_back(' ');
    line += QuoteArg(a);
  }
  return line;
}

std::string EventSourceKey(std::string_view name) {
  return fmt::format("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\{}", name);
}

std::string RollbackTaskXML(const RollbackDefinition& def) {
  const std::string query = fmt::format(
      "<QueryList><Query Id=\"0\" Path=\"System\"><Select Path=\"System\">*[System[Provider[@Name='Service "
      "Control Manager'] and EventID=7000]] and *[EventData[Data[@Name='param1']='{}']]</Select></Query>"
      "</QueryList>",
      def.ServiceDisplayName);
  std::string arguments;
  for (size_t i = 0; i < def.Args.size(); ++i) {
    if (i) arguments += ' ';
    arguments += QuoteArg(def.Args[i]);
  }
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
      "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
      "  <RegistrationInfo>\n"
      "    <Description>{}</Description>\n"
      "  </RegistrationInfo>\n"
      "  <Triggers>\n"
      "    <EventTrigger>\n"
      "      <Enabled>true</Enabled>\n"
      "      <Subscription>{}</Subscription>\n"
      "    </EventTrigger>\n"
      "  </Triggers>\n"
      "  <Principals>\n"
      "    <Principal id=\"System\">\n"
      "      <UserId>S-1-5-18</UserId>\n"
      "      <RunLevel>HighestAvailable</RunLevel>\n"
      "    </Principal>\n"
      "  </Principals>\n"
      "  <Settings>\n"
      "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
      "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
      "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
      "    <AllowHardTerminate>true</AllowHardTerminate>\n"
      "    <StartWhenAvailable>true</StartWhenAvailable>\n"
      "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\n"
      "    <IdleSettings>\n"
      "      <StopOnIdleEnd>false</StopOnIdleEnd>\n"
      "      <RestartOnIdle>false</RestartOnIdle>\n"
      "    </IdleSettings>\n"
      "    <AllowStartOnDemand>true</AllowStartOnDemand>\n"
      "    <Enabled>true</Enabled>\n"
      "    <Hidden>false</Hidden>\n"
      "    <RunOnlyIfIdle>false</RunOnlyIfIdle>\n"
      "    <WakeToRun>false</WakeToRun>\n"
      "    <ExecutionTimeLimit>PT10M</ExecutionTimeLimit>\n"
      "    <Priority>7</Priority>\n"
      "  </Settings>\n"
      "  <Actions Context=\"System\">\n"
      "    <Exec>\n"
      "      <Command>{}</Command>\n"
      "      <Arguments>{}</Arguments>\n"
      "    </Exec>\n"
      "  </Actions>\n"
      "</Task>\n",
      xmlEscape(def.Description), xmlEscape(query), xmlEscape(def.Program), xmlEscape(arguments));
}

core::Result<std::string> WriteTaskDocument(const std::string& xml) {
  wchar_t tmp[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, tmp);
  if (n == 0 || n > MAX_PATH) return core::Fail(lastError("find the temporary folder"));
  std::random_device rd;
  for (int attempt = 0;; ++attempt) {
    std::wstring path = std::wstring(tmp, n) + win::Widen(fmt::format("quorvel-rollback-{}.xml", rd()));
    HANDLE f =
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
      DWORD err = GetLastError();
      if (err == ERROR_FILE_EXISTS && attempt < 10) continue;
      return core::Fail(winError("create " + win::Narrow(path), err));
    }
    std::wstring text = L"\xFEFF" + win::Widen(xml);
    DWORD wrote = 0;
    const DWORD bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    BOOL ok = WriteFile(f, text.data(), bytes, &wrote, nullptr) && wrote == bytes;
    DWORD writeErr = GetLastError();
    BOOL closed = CloseHandle(f);
    if (!ok || !closed) {
      DeleteFileW(path.c_str());
      return core::Fail(winError("write " + win::Narrow(path), ok ? GetLastError() : writeErr));
    }
    return win::Narrow(path);
  }
}

core::Error Scm::Install(const ServiceDefinition& def) {
  auto m = openManager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  if (!m) return m.error();
  const std::wstring name = win::Widen(def.Name), display = win::Widen(def.DisplayName);
  const std::wstring command = win::Widen(BinaryPath(def.Program, def.Args));
  const DWORD access = SERVICE_CHANGE_CONFIG | SERVICE_QUERY_CONFIG | SERVICE_START;
  auto s = openService(*m, def.Name, access);
  if (!s) {
    if (codeOf(s.error()) != ERROR_SERVICE_DOES_NOT_EXIST) return s.error();
    // The local system account: no account given.
    SC_HANDLE created = CreateServiceW(m->get(), name.c_str(), display.c_str(), access,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                       command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!created) return core::Wrap("create the service", lastError("CreateService"));
    s = ScHandle(created);
    if (auto err = setDescriptionAndDelayedStart(*s, def)) return core::Wrap("create the service", err);
  } else {
    // Everything not named here stays as it is.
    if (!ChangeServiceConfigW(s->get(), SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                              command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, display.c_str()))
      return core::Wrap("update the service", lastError("ChangeServiceConfig"));
    if (auto err = setDescriptionAndDelayedStart(*s, def)) return core::Wrap("update the service", err);
  }
  if (auto err = setRecovery(*s)) return err;
  if (auto err = registerEventSource(def.Name)) return core::Wrap("register the event log source", err);
  return {};
}

core::Result<Installation> Scm::Installed(const ServiceDefinition& def) {
  auto m = openManager(SC_MANAGER_CONNECT);
  if (!m) return core::Fail(m.error());
  auto s = openService(*m, def.Name, SERVICE_QUERY_CONFIG);
  if (!s) {
    if (codeOf(s.error()) == ERROR_SERVICE_DOES_NOT_EXIST) return Installation::Missing;
    return core::Fail(s.error());
  }
  DWORD need = 0;
  QueryServiceConfigW(s->get(), nullptr, 0, &need);
  std::vector<char> buf(std::max<DWORD>(need, sizeof(QUERY_SERVICE_CONFIGW)));
  auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (!QueryServiceConfigW(s->get(), cfg, static_cast<DWORD>(buf.size()), &need))
    return core::Fail(core::Wrap("read the service", lastError("QueryServiceConfig")));
  const std::wstring want = win::Widen(BinaryPath(def.Program, def.Args));
  const std::wstring have = cfg->lpBinaryPathName ? cfg->lpBinaryPathName : L"";
  bool sameLine = CompareStringOrdinal(have.c_str(), static_cast<int>(have.size()), want.c_str(),
                                       static_cast<int>(want.size()), TRUE) == CSTR_EQUAL;
  bool sameName = cfg->lpDisplayName && win::Widen(def.DisplayName) == cfg->lpDisplayName;
  return sameLine && sameName ? Installation::Same : Installation::Different;
}

core::Error Scm::Remove(std::string_view name) {
  auto m = openManager(SC_MANAGER_CONNECT);
  if (!m) return m.error();
  auto s = openService(*m, name, DELETE);
  if (!s) return codeOf(s.error()) == ERROR_SERVICE_DOES_NOT_EXIST ? core::Error() : s.error();
  if (!DeleteService(s->get()) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE)
    return lastError("DeleteService");
  // The event source goes with it; one that is not there is no matter.
  (void)RegDeleteKeyW(HKEY_LOCAL_MACHINE, win::Widen(EventSourceKey(name)).c_str());
  return {};
}

core::Result<ServiceStatus> Scm::Status(std::string_view name) {
  auto m = openManager(SC_MANAGER_CONNECT);
  if (!m) return core::Fail(m.error());
  auto s = openService(*m, name, SERVICE_QUERY_STATUS);
  if (!s) {
    if (codeOf(s.error()) == ERROR_SERVICE_DOES_NOT_EXIST) return ServiceStatus{};
    return core::Fail(s.error());
  }
  SERVICE_STATUS_PROCESS sp{};
  DWORD need = 0;
  if (!QueryServiceStatusEx(s->get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&sp), sizeof sp, &need))
    return core::Fail(lastError("QueryServiceStatusEx"));
  ServiceStatus st;
  st.Exists = true;
  switch (sp.dwCurrentState) {
    case SERVICE_STOPPED:
      st.State = ServiceState::Stopped;
      break;
    case SERVICE_START_PENDING:
    case SERVICE_CONTINUE_PENDING:
      st.State = ServiceState::StartPending;
      break;
    case SERVICE_STOP_PENDING:
    case SERVICE_PAUSE_PENDING:
      st.State = ServiceState::StopPending;
      break;
    default:
      st.State = ServiceState::Running;  // running, or paused with its process up
  }
  std::lock_guard l(mu_);
  auto it = starts_.find(name);
  if (it != starts_.end()) st.Run = fmt::format("start-{}", it->second);
  return st;
}

core::Error Scm::Start(std::string_view name) {
  auto m = openManager(SC_MANAGER_CONNECT);
  if (!m) return m.error();
  auto s = openService(*m, name, SERVICE_START);
  if (!s) return s.error();
  if (!StartServiceW(s->get(), 0, nullptr)) {
    DWORD err = GetLastError();
    if (err == ERROR_SERVICE_ALREADY_RUNNING) return {};
    return winError("StartService", err);
  }
  std::lock_guard l(mu_);
  starts_[std::string(name)]++;
  return {};
}

core::Error Scm::Stop(std::string_view name) {
  auto m = openManager(SC_MANAGER_CONNECT);
  if (!m) return m.error();
  auto s = openService(*m, name, SERVICE_STOP);
  if (!s) return s.error();
  SERVICE_STATUS st{};
  if (!ControlService(s->get(), SERVICE_CONTROL_STOP, &st)) {
    DWORD err = GetLastError();
    if (err == ERROR_SERVICE_NOT_ACTIVE) return {};
    return winError("ControlService", err);
  }
  return {};
}

core::Error Scm::InstallRollback(const RollbackDefinition& def) {
  auto path = WriteTaskDocument(RollbackTaskXML(def));
  if (!path) return path.error();
  // "/F" replaces a task of that name: one task however often this runs.
  core::Error err = schtasks({"/Create", "/TN", def.Name, "/XML", *path, "/F"});
  DeleteFileW(win::Widen(*path).c_str());
  return err;
}

core::Error Scm::RemoveRollback(const RollbackDefinition& def) {
  // A task that cannot be queried is not there to delete.
  if (schtasks({"/Query", "/TN", def.Name})) return {};
  core::Error err = schtasks({"/Delete", "/TN", def.Name, "/F"});
  if (!err) return {};
  // Some schtasks (Wine's) answer a query for a missing task with success:
  // a task whose file is not in the system's task folder was not there.
  std::wstring dir = systemFolder();
  if (!dir.empty()) {
    std::wstring file = dir + L"\\Tasks" + win::Widen(def.Name);
    if (GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) {
      DWORD why = GetLastError();
      if (why == ERROR_FILE_NOT_FOUND || why == ERROR_PATH_NOT_FOUND) return {};
    }
  }
  return err;
}

ServiceManager& SystemServiceManager() {
  static Scm manager;
  return manager;
}

}  // namespace platform
