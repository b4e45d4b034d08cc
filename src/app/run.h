// The application run: the body of both the "run" command and the service.
//
// An Application goes through four phases, each a member:
//   Build    makes every long-lived object once, in this order: the state
//            file and its folder, the logger, the updater (service only),
//            the setup page's listener, the store, the printer locks and LAN
//            printer, the HTTP and station clients, the discovery scanner,
//            the runner, the discovery coordinator, the pairer, the setup
//            server and the HTTP server;
//   Serve    serves the page, starts the print loop when a station is
//            saved, finishes a kept redemption and lets the updater check in
//            the background;
//   Wait     waits for ctx (or the updater's restart, or a failed page
//            server);
//   ShutDown stops in order: the setup server, the coordinator, the HTTP
//            server (5 s, then closed), the runner (waited for at most 15 s).
// Run is the four in a row. Tests and benchmarks build the same objects
// through Build, with Parts standing in where they need their own.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/core/clock.h"
#include "src/core/context.h"
#include "src/core/error.h"
#include "src/net/conn.h"
#include "src/platform/sealer.h"
#include "src/update/updater.h"

namespace station {
class Store;
}  // namespace station
namespace ui {
class Discovery;
class Pairer;
}  // namespace ui

namespace app {

// The setup address is taken: another copy (or the service) serves it.
// Compare with core::Is.
inline const core::Error ErrAlreadyRunning =
    core::NewSentinel("another Quorvel Rudovovov is already running");

// ErrAlreadyRunning because the state file is held by another copy (on
// whichever address): "another Quorvel Rudovovov is already running[ on
// <its address>] with the state file <path>".
class StateInUseError final : public core::ErrorNode {
 public:
  explicit StateInUseError(std::string text);
};

inline constexpr std::chrono::seconds kHTTPShutdown{5};
inline constexpr std::chrono::seconds kRunnerStop{15};

struct Options {
  std::string APIBaseURL;  // the service's public origin when empty
  std::string Listen;      // "127.0.0.1:47380" when empty
  std::string ConfigPath;  // the state file's default path when empty
  std::string Version;
  std::FILE* Console = nullptr;                           // log lines also go here
  std::function<void(const std::string& address)> Ready;  // once the page is served
  std::string UpdateKey;                                  // base64 Ed25519 public key
  bool SelfUpdate = false;
  std::vector<std::string> ServiceArgs;  // the service's arguments, for trying a new build
};

// What a test or benchmark supplies in place of the real part; each one left
// empty is the real one.
struct Parts {
  std::shared_ptr<platform::Sealer> Sealer;    // the machine's sealer
  ui::Discovery* Discovery = nullptr;          // the discovery coordinator
  ui::Pairer* Pairer = nullptr;                // the pairer
  std::unique_ptr<net::TcpListener> Listener;  // already listening on Options::Listen
};

class Application {
 public:
  // Builds every object of the run; an error leaves nothing running.
  static core::Result<std::unique_ptr<Application>> Build(Options opts, Parts parts = {});
  // Shuts down first when Serve ran and ShutDown did not.
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Serves the page and starts the background tasks; ctx ends the run.
  void Serve(const core::Context& ctx);
  // Until ctx ends, the updater asks for a restart or the page server stops.
  void Wait();
  // Stops everything Serve started, in order. The page server's error, or
  // the updater's restart request, or none.
  core::Error ShutDown();

  station::Store& store();

 private:
  struct Objects;
  explicit Application(std::unique_ptr<Objects> o);
  std::unique_ptr<Objects> o_;
};

// Build, Serve, Wait and ShutDown.
core::Error Run(const core::Context& ctx, Options opts);

// The updater's boot step, at every service start before anything else.
core::Error BootUpdate(const std::string& configPath, const std::string& version);
// The rollback companion's body, run from the previous build: puts it back when
// the service is stopped and an update of it is pending, then starts it.
core::Error RecoverUpdate(const std::string& configPath, const std::string& version,
                          const std::function<core::Result<bool>()>& stopped,
                          const std::function<core::Error()>& start);

// Whether address accepted a TCP connection before ctx ended (1 s per try,
// 250 ms apart).
bool WaitReady(const core::Context& ctx, const std::string& address);
// Opens the page in the default browser.
core::Error OpenBrowser(const std::string& address);

// The updater of a service run, or none (self-update off); its errors turn
// updates off.
core::Result<std::unique_ptr<update::Updater>> newUpdater(const std::string& stateDir,
                                                          const core::LogFunc& log, const Options& opts);
// The running program's path, symbolic links resolved.
core::Result<std::string> programPath();

}  // namespace app
