// Running as the service.
//
// RunService reports the service's phases around the application body: it
// runs the body on its own thread, reports it running when the body says it
// serves (its setup page is up, so an install never takes a service that is
// about to fail at its listener for a running one), turns the manager's stop
// request into cancellation (reporting "stopping" at once, even while the
// body is still building), writes the outcome to the event log, and answers
// the exit code: 0 after a stop or a body that ended cleanly, 1 when the
// body failed, so that the manager's recovery brings the service back. The
// rollback task is set up beside, on a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "src/core/context.h"
#include "src/core/error.h"
#include "src/platform/service_host.h"

namespace service {

// The body; it calls ready (once is enough; safe from any thread) when it
// serves.
using Ready = std::function<void()>;
using Body = std::function<core::Error(const core::Context&, const Ready& ready)>;

// How long a stop may take, told to the manager when the stop begins.
inline constexpr std::chrono::milliseconds kStopHint{25'000};

// The service protocol around one body.
class handler {
 public:
  struct Options {
    Body run;                            // required
    std::vector<std::string> args;       // the service's arguments (for the rollback companion)
    platform::EventLog* elog = nullptr;  // none: no events
    // Where the reports go; the manager's (platform::ManagerReporter) when
    // absent.
    platform::ServiceReporter* reporter = nullptr;
    // Makes sure the rollback companion exists; none: skipped.
    std::function<core::Error(const std::vector<std::string>&)> ensureRollback;
  };
  explicit handler(Options o);

  // Runs the protocol and answers the exit code.
  int Execute();
  // The manager's stop request; safe from any thread, also before Execute.
  void Stop();

  void info(std::string_view text);
  void error(std::string_view text);

 private:
  core::Error report(const platform::ServiceReport& r);
  // The running report and the "started" event, once, unless a stop came first.
  void ready();
  Options o_;
  std::mutex mu_;  // guards stop_, done_, ready_, result_
  std::condition_variable cv_;
  bool stop_ = false;
  bool done_ = false;
  bool ready_ = false;
  core::Error result_;
};

// The service: the system's event log under the product's name, the
// manager's stop request, the rollback task made through the system
// installer. Answers the exit code.
int RunService(const std::vector<std::string>& args, Body body);

// For a start that must end at once so that the manager starts the service
// again (an update was rolled back at boot): reports running, then a failed
// stop, and answers exit code 1.
int ExitForRestart();

// On Windows a program started from the desktop hides its console window;
// a Linux desktop gives such a program no terminal, so there is nothing to
// hide.
void HideConsole();

// An error dialog with the caption "Quorvel Rudovovov".
void ShowError(const std::string& message);

}  // namespace service
