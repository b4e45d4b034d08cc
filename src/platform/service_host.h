// What a program run by the service manager needs from it, in terms every
// manager has: whether it was started so, the reports of its phases, the
// manager's stop request, and the system's event log. The Linux backend
// speaks systemd's notify protocol and takes SIGTERM as the stop request;
// a Windows one reports through SetServiceStatus from the service dispatcher.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/error.h"

// <windows.h> maps this name to its own OpenEventLogA.
#ifdef OpenEventLog
#undef OpenEventLog
#endif

namespace platform {

// Whether the service manager started this process as the service.
bool StartedByServiceManager();

// Whether this machine's service manager is up, so that a service
// definition written now is taken (not so in a container without one).
bool ServiceManagerRunning();

// Runs serve as the service and answers its exit code. Linux runs it at
// once on this thread (systemd started the process as the service); on
// Windows this thread becomes the service dispatcher and serve runs on the
// service's own thread, its exit code reported with the final stop (a
// process the manager did not start runs serve here).
int RunAsService(const std::function<int()>& serve);

// One report of the service to its manager.
struct ServiceReport {
  enum class Phase {
    Starting,  // building; not yet serving
    Running,   // serving: an install may now take it for started
    Stopping,  // a stop was asked for and is under way
    Stopped,   // ended without being asked to (Failed tells how)
  };
  Phase Now = Phase::Starting;
  // Stopping: how long the stop may still take before the manager gives up.
  std::chrono::milliseconds WaitHint{0};
  // Stopped: a failure, which the manager's recovery answers with a restart.
  bool Failed = false;
};

// The service's reports to its manager; safe from any thread.
class ServiceReporter {
 public:
  virtual ~ServiceReporter() = default;
  // Without a manager listening nothing is sent and there is no error; a
  // manager that cannot be reached is an error.
  virtual core::Error Report(const ServiceReport& report) = 0;
};

// The reporter to this process's own service manager.
ServiceReporter& ManagerReporter();

// Who asks this process to stop.
enum class StopFrom {
  Console,         // the person at the terminal (Ctrl+C), the terminal hanging up or the session ending
  ServiceManager,  // the service manager's stop (and a Ctrl+C of a service run by hand)
};

// While it lives, the stop requests from the given side run onStop on a
// thread of its own instead of ending the process. One at a time per process.
class StopRequests {
 public:
  StopRequests(StopFrom from, std::function<void()> onStop);
  ~StopRequests();
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Writing to a connection the peer has closed is an error of that write,
// never the end of the process.
void IgnoreBrokenPipes();

// The system's event log.
class EventLog {
 public:
  virtual ~EventLog() = default;
  virtual void Info(std::string_view text) = 0;
  virtual void Error(std::string_view text) = 0;
};

// The system's event log under the given source name: the journal (with
// syslog where no journal answers) on Linux, the Windows event log (event
// id 1) on Windows. None when it cannot be opened.
std::unique_ptr<EventLog> OpenEventLog(std::string source);

// Keeps the events for tests.
class MemoryEventLog final : public EventLog {
 public:
  struct Event {
    bool error = false;
    std::string text;
  };
  void Info(std::string_view text) override;
  void Error(std::string_view text) override;
  std::vector<Event> Events() const;

 private:
  mutable std::mutex mu_;  // guards events_
  std::vector<Event> events_;
};

}  // namespace platform
