// The service manager on Linux: systemd, through unit files and systemctl.
//
// The service is "<name>.service": a notify-type unit enabled at boot that
// restarts on failure (exit code 1) after 5 s; eight starts within two
// minutes make it "failed", which starts the rollback unit
// "<name>-rollback.service" through OnFailure=. The rollback unit runs the
// previous build with its arguments, then starts the service again after a
// pause.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "src/platform/service_manager.h"

namespace platform {

// The restart delay and the start limit that turns a crash loop into "failed".
inline constexpr int kRestartSec = 5;
inline constexpr int kStartLimitIntervalSec = 120;
inline constexpr int kStartLimitBurst = 8;
// Stop requests get this long (the program asks for 25 s of it).
inline constexpr int kStopTimeoutSec = 30;
// The rollback run's limit.
inline constexpr int kRollbackTimeoutSec = 600;
// After the start limit the service is started again after this pause,
// whatever made it fail: eight starts 5 s apart take about a minute, so a
// build that keeps failing starts at most eight times in five minutes,
// never more often than restarts every 30 s would.
inline constexpr int kRetryPauseSec = 240;

// The units of a service named name.
std::string ServiceUnitName(std::string_view name);
std::string RollbackUnitName(std::string_view name);

// One word of an Exec line, quoted by systemd's rules: specifiers ("%") and
// variables ("$") doubled, and a word that is empty or holds white space,
// quotes, backslashes or control characters in double quotes with C-style
// escapes.
std::string ExecQuote(std::string_view word);
// The program and its arguments as one Exec line value.
std::string ExecLine(std::string_view program, const std::vector<std::string>& args);

// The service's unit file.
std::string ServiceUnit(const ServiceDefinition& def);
// The rollback unit: runs the previous build with its arguments when there
// is one (skipped, not failed, when there is none), then after
// kRetryPauseSec clears the service's failed state and starts it again.
std::string RollbackUnit(const RollbackDefinition& def);

// What systemctl show tells of a unit.
struct UnitStatus {
  bool Exists = false;  // the unit is loaded
  ServiceState State = ServiceState::Stopped;
  bool Failed = false;  // stopped in the failed state
  // Changes with every start of the unit's process; empty before the first.
  std::string InvocationID;
};

// The state of a unit from systemctl show's LoadState, ActiveState, SubState
// and InvocationID lines. A unit waiting to be restarted counts as stopped.
UnitStatus ParseUnitStatus(std::string_view show);

// systemd through systemctl, each call bounded by timeout. Under a fake root
// (folders.h) both the unit folder and systemctl are the fake system's.
class Systemd final : public ServiceManager {
 public:
  // An empty unitDir is /etc/systemd/system (of the fake root when set).
  explicit Systemd(std::string unitDir = "", std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::string UnitDir() const;

  // Writes the unit when it differs, reloads and enables it.
  core::Error Install(const ServiceDefinition& def) override;
  // Compares the unit file's text with the one def gives.
  core::Result<Installation> Installed(const ServiceDefinition& def) override;
  // Disables the unit, deletes its file and reloads.
  core::Error Remove(std::string_view name) override;
  core::Result<ServiceStatus> Status(std::string_view name) override;
  // Clears a failed state (the start limit) first.
  core::Error Start(std::string_view name) override;
  core::Error Stop(std::string_view name) override;
  // Writes (and loads) the rollback unit when it differs.
  core::Error InstallRollback(const RollbackDefinition& def) override;
  // Stops it (it may be in its pause), deletes its file and reloads.
  core::Error RemoveRollback(const RollbackDefinition& def) override;

 private:
  core::Result<std::string> systemctl(const std::vector<std::string>& args);
  core::Result<UnitStatus> unitStatus(const std::string& unit);
  std::string unitPath(const std::string& unit) const;
  std::string unitDir_;
  std::chrono::milliseconds timeout_;
};

}  // namespace platform
