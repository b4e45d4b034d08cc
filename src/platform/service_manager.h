// The service manager: systemd on Linux. The installer writes unit files
// into UnitDir itself; everything else (reload, enable, start, stop, state)
// goes through this seam, so tests run against FakeServiceManager with a
// temporary folder as UnitDir.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/context.h"
#include "src/core/error.h"
#include "src/platform/folders.h"

namespace platform {

// Service states by number, as messages show them.
enum class ServiceState { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };

struct UnitStatus {
  bool Exists = false;  // the manager knows the unit (its file is loaded)
  ServiceState State = ServiceState::Stopped;
  bool Failed = false;  // stopped in the failed state
  // Changes with every start of the unit's process; empty before the first.
  std::string InvocationID;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Where unit files live ("/etc/systemd/system").
  virtual std::string UnitDir() const = 0;
  // Re-reads the unit files.
  virtual core::Error Reload() = 0;
  virtual core::Result<UnitStatus> Status(std::string_view unit) = 0;
  // Start at boot, or not.
  virtual core::Error Enable(std::string_view unit) = 0;
  virtual core::Error Disable(std::string_view unit) = 0;
  // Queue a start or a stop and return; callers wait for the state.
  virtual core::Error Start(std::string_view unit) = 0;
  virtual core::Error Stop(std::string_view unit) = 0;
  // Forget a failed state and the start-rate counter.
  virtual core::Error ResetFailed(std::string_view unit) = 0;
};

// systemd through systemctl, each call bounded by timeout. Under a fake root
// (folders.h) both the unit folder and systemctl are the fake system's.
class Systemd final : public ServiceManager {
 public:
  // An empty unitDir is /etc/systemd/system (of the fake root when set).
  explicit Systemd(std::string unitDir = "", std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::string UnitDir() const override {
    return unitDir_.empty() ? SystemPath("/etc/systemd/system") : unitDir_;
  }
  core::Error Reload() override;
  core::Result<UnitStatus> Status(std::string_view unit) override;
  core::Error Enable(std::string_view unit) override;
  core::Error Disable(std::string_view unit) override;
  core::Error Start(std::string_view unit) override;
  core::Error Stop(std::string_view unit) override;
  core::Error ResetFailed(std::string_view unit) override;

 private:
  core::Result<std::string> systemctl(const std::vector<std::string>& args);
  std::string unitDir_;
  std::chrono::milliseconds timeout_;
};

// The state of a unit from systemctl show's LoadState, ActiveState, SubState
// and InvocationID lines. A unit waiting to be restarted counts as stopped.
UnitStatus ParseUnitStatus(std::string_view show);

// An in-memory systemd for tests. A unit exists once its file is in UnitDir
// and Reload ran (as with systemd). What a start does is set per unit.
class FakeServiceManager final : public ServiceManager {
 public:
  enum class OnStart {
    Runs,         // reaches running
    StopsAtOnce,  // the process ends right after starting (the unit is stopped)
    Refuses,      // the start request itself fails
    Hangs,        // stays start pending
  };

  explicit FakeServiceManager(std::string unitDir);
  std::string UnitDir() const override { return unitDir_; }
  core::Error Reload() override;
  core::Result<UnitStatus> Status(std::string_view unit) override;
  core::Error Enable(std::string_view unit) override;
  core::Error Disable(std::string_view unit) override;
  core::Error Start(std::string_view unit) override;
  core::Error Stop(std::string_view unit) override;
  core::Error ResetFailed(std::string_view unit) override;

  void SetOnStart(const std::string& unit, OnStart what);
  // Puts a unit in a state directly (a running service, a failed one).
  void SetState(const std::string& unit, ServiceState s, bool failed = false);
  bool Enabled(const std::string& unit) const;
  // Every call as "verb unit" ("reload" alone), in order.
  std::vector<std::string> Calls() const;
  // Runs before each call's effect (for example to change files under it).
  std::function<void(const std::string& call)> BeforeCall;

 private:
  struct Unit {
    bool loaded = false;
    bool enabled = false;
    ServiceState state = ServiceState::Stopped;
    bool failed = false;
    OnStart onStart = OnStart::Runs;
    int starts = 0;
  };
  void record(const std::string& call);
  bool fileExists(const std::string& unit) const;

  const std::string unitDir_;
  mutable std::mutex mu_;  // guards units_ and calls_
  std::map<std::string, Unit, std::less<>> units_;
  std::vector<std::string> calls_;
};

}  // namespace platform
