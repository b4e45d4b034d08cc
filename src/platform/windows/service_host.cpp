// The service control manager's side of the service on Windows: the
// dispatcher and the control handler, the status reports with the wait
// hint, console control events as the console's stop request, and the
// event log.
#include <windows.h>
#include <tlhelp32.h>
#include <winsvc.h>
// <windows.h> maps this name to its own OpenEventLogA; ours is the portable one.
#undef OpenEventLog

#include <mutex>

#include <fmt/format.h>

#include "src/platform/service_host.h"
#include "src/platform/windows/utf16.h"

namespace platform {

namespace {

// The service's side of the protocol, for the one service this process
// hosts.
struct Host {
  std::mutex mu;  // guards every field
  SERVICE_STATUS_HANDLE handle = nullptr;
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, NO_ERROR, 0, 0, 0};
  // The stop request's receiver (StopRequests from the service manager),
  // and a stop that came before there was one.
  std::function<void()> onStop;
  bool stopAsked = false;
  // Console control events' receiver.
  std::function<void()> onConsoleStop;
  // What the dispatcher's thread runs, and its exit code.
  const std::function<int()>* serve = nullptr;
  int exitCode = 1;
};

Host& host() {
  static Host h;
  return h;
}

DWORD WINAPI controlHandler(DWORD control, DWORD, void*, void*) {
  Host& h = host();
  switch (control) {
    case SERVICE_CONTROL_INTERROGATE: {
      // The current status, as it is.
      std::lock_guard l(h.mu);
      SetServiceStatus(h.handle, &h.status);
      return NO_ERROR;
    }
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_PRESHUTDOWN:
    case SERVICE_CONTROL_SHUTDOWN: {
      std::function<void()> stop;
      {
        std::lock_guard l(h.mu);
        if (h.onStop) {
          stop = h.onStop;
        } else {
          h.stopAsked = true;
        }
      }
      if (stop) stop();
      return NO_ERROR;
    }
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  Host& h = host();
  // The name is not looked at for a service in its own process.
  SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(L"", controlHandler, nullptr);
  if (!handle) return;
  {
    std::lock_guard l(h.mu);
    h.handle = handle;
  }
  const int code = (*h.serve)();
  std::lock_guard l(h.mu);
  h.exitCode = code;
  // The exit code as the Win32 code, never a service-specific one: a
  // non-zero one is a failure the recovery actions answer.
  h.status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, static_cast<DWORD>(code), 0, 0, 0};
  SetServiceStatus(h.handle, &h.status);
}

class ScmReporter final : public ServiceReporter {
 public:
  core::Error Report(const ServiceReport& r) override {
    using Phase = ServiceReport::Phase;
    Host& h = host();
    std::lock_guard l(h.mu);
    if (!h.handle) return {};  // no manager listening
    SERVICE_STATUS s{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, NO_ERROR, 0, 0, 0};
    switch (r.Now) {
      case Phase::Starting:
        break;
      case Phase::Running:
        s.dwCurrentState = SERVICE_RUNNING;
        // Told of a shutdown early (preshutdown), with the time the
        // service's configuration gives, not the ~20 s of a plain shutdown.
        s.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PRESHUTDOWN | SERVICE_ACCEPT_SHUTDOWN;
        break;
      case Phase::Stopping:
        s.dwCurrentState = SERVICE_STOP_PENDING;
        s.dwWaitHint = static_cast<DWORD>(r.WaitHint.count());
        break;
      case Phase::Stopped:
        // Stopped itself comes with the exit code once the body returned.
        s.dwCurrentState = SERVICE_STOP_PENDING;
        break;
    }
    h.status = s;
    if (!SetServiceStatus(h.handle, &h.status)) {
      DWORD err = GetLastError();
      return core::New(fmt::format("SetServiceStatus: Windows error {}", err));
    }
    return {};
  }
};

BOOL WINAPI consoleHandler(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      std::function<void()> stop;
      {
        std::lock_guard l(host().mu);
        stop = host().onConsoleStop;
      }
      if (!stop) return FALSE;
      stop();
      return TRUE;
    }
    default:
      return FALSE;
  }
}

class WindowsEventLog final : public EventLog {
 public:
  explicit WindowsEventLog(HANDLE h) : h_(h) {}
  ~WindowsEventLog() override { DeregisterEventSource(h_); }
  void Info(std::string_view text) override { report(EVENTLOG_INFORMATION_TYPE, text); }
  void Error(std::string_view text) override { report(EVENTLOG_ERROR_TYPE, text); }

 private:
  void report(WORD type, std::string_view text) {
    std::wstring w = win::Widen(text);
    const wchar_t* strings[] = {w.c_str()};
    // Event id 1, shown through the registered message file's "%1".
    ReportEventW(h_, type, 0, 1, nullptr, 1, 0, strings, nullptr);
  }
  HANDLE h_;
};

}  // namespace

bool StartedByServiceManager() {
  // A service's process is started by the service manager, services.exe.
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return false;
  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == self) parent = e.th32ParentProcessID;
  }
  bool byManager = false;
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap, &e); parent && more; more = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == parent) byManager = lstrcmpiW(e.szExeFile, L"services.exe") == 0;
  }
  CloseHandle(snap);
  return byManager;
}

bool ServiceManagerRunning() {
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!m) return false;
  CloseServiceHandle(m);
  return true;
}

int RunAsService(const std::function<int()>& serve) {
  Host& h = host();
  h.serve = &serve;
  wchar_t name[] = L"";
  SERVICE_TABLE_ENTRYW table[] = {{name, serviceMain}, {nullptr, nullptr}};
  // Returns once the service has reported itself stopped.
  if (!StartServiceCtrlDispatcherW(table)) {
    // Not started by the manager after all: the body runs here, its
    // reports going nowhere.
    return serve();
  }
  std::lock_guard l(h.mu);
  return h.exitCode;
}

ServiceReporter& ManagerReporter() {
  static ScmReporter reporter;
  return reporter;
}

struct StopRequests::State {
  StopFrom from;
};

StopRequests::StopRequests(StopFrom from, std::function<void()> onStop)
    : state_(std::make_unique<State>(State{from})) {
  Host& h = host();
  if (from == StopFrom::ServiceManager) {
    bool pending = false;
    {
      std::lock_guard l(h.mu);
      h.onStop = onStop;
      pending = std::exchange(h.stopAsked, false);
    }
    // A stop that came while the body was still being set up.
    if (pending && onStop) onStop();
    return;
  }
  {
    std::lock_guard l(h.mu);
    h.onConsoleStop = std::move(onStop);
  }
  SetConsoleCtrlHandler(consoleHandler, TRUE);
}

StopRequests::~StopRequests() {
  Host& h = host();
  if (state_->from == StopFrom::Console) SetConsoleCtrlHandler(consoleHandler, FALSE);
  std::lock_guard l(h.mu);
  if (state_->from == StopFrom::ServiceManager) {
    h.onStop = nullptr;
  } else {
    h.onConsoleStop = nullptr;
  }
}

// Windows has no SIGPIPE: a write to a closed connection is that write's error.
void IgnoreBrokenPipes() {}

std::unique_ptr<EventLog> OpenEventLog(std::string source) {
  HANDLE h = RegisterEventSourceW(nullptr, win::Widen(source).c_str());
  if (!h) return nullptr;
  return std::make_unique<WindowsEventLog>(h);
}

}  // namespace platform
