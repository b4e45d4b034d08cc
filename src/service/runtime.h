// Running as the systemd service.
//
// RunService speaks the notify protocol around the application body: it
// runs the body on its own thread, reports readiness when the body says it
// serves (its setup page is up, so an install never takes a service that is
// about to fail at its listener for a running one), turns SIGTERM into
// cancellation (reporting "stopping" at once, even while the body is still
// building), writes the outcome to the journal, and answers the exit code:
// 0 after a stop or a body that ended cleanly, 1 when the body failed, so
// that Restart=on-failure brings the service back. The rollback unit is
// written beside, on a thread of its own.
#pragma once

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

// The wait hint asked for when a stop begins (EXTEND_TIMEOUT_USEC).
inline constexpr int64_t kStopHintUsec = 25'000'000;

// The service protocol around one body.
class handler {
 public:
  struct Options {
    Body run;                            // required
    std::vector<std::string> args;       // the service's arguments (for the rollback unit)
    platform::EventLog* elog = nullptr;  // none: no events
    // Sends one notify message; platform::Notify when absent.
    std::function<core::Error(std::string_view)> notify;
    // Makes sure the rollback unit exists; none: skipped.
    std::function<core::Error(const std::vector<std::string>&)> ensureRollback;
  };
  explicit handler(Options o);

  // Runs the protocol and answers the exit code.
  int Execute();
  // A stop request (SIGTERM); safe from any thread, also before Execute.
  void Stop();

  void info(std::string_view text);
  void error(std::string_view text);

 private:
  core::Error notify(std::string_view state);
  // READY=1 and the "started" event, once, unless a stop came first.
  void ready();
  Options o_;
  std::mutex mu_;  // guards stop_, done_, ready_, result_
  std::condition_variable cv_;
  bool stop_ = false;
  bool done_ = false;
  bool ready_ = false;
  core::Error result_;
};

// The service: the journal with the product's identifier, SIGTERM as the
// stop request, the rollback unit made through the system installer.
// Answers the exit code.
int RunService(const std::vector<std::string>& args, Body body);

// For a start that must end at once so that systemd starts the service
// again (an update was rolled back at boot): reports ready, then stopping,
// and answers exit code 1.
int ExitForRestart();

// On Windows a program started from the desktop hides its console window;
// a Linux desktop gives such a program no terminal, so there is nothing to
// hide.
void HideConsole();

// An error dialog with the caption "Quorvel Rudovovov".
void ShowError(const std::string& message);

}  // namespace service
