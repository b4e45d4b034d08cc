// The service manager, in terms every manager has: a service described by
// its name, program and arguments, installed (created or brought up to
// date, started at boot, restarted after a failure), compared with its
// description, queried, started, stopped and removed; and the service's
// rollback companion, which runs the previous build when the service cannot
// start. systemd backs it on Linux (unit files, systemctl), the service
// control manager and a scheduled task on Windows; tests use
// FakeServiceManager.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/error.h"

namespace platform {

// Service states by number, as messages show them.
enum class ServiceState { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };

// A service as it should be installed.
struct ServiceDefinition {
  std::string Name;         // the manager's name of the service (and of its event source)
  std::string DisplayName;  // as the manager shows it
  std::string Description;
  std::string Program;            // the installed program's full path
  std::vector<std::string> Args;  // its arguments as the service
  bool operator==(const ServiceDefinition&) const = default;
};

// The rollback companion: when the service cannot start, it runs Program
// with Args (the previous build, "recover-update" and the service's
// arguments).
struct RollbackDefinition {
  // Its own name where the manager lets it have one (the scheduled task);
  // systemd names its unit after the service instead, since the service's
  // unit names it.
  std::string Name;
  std::string Description;
  std::string Service;             // the service's Name
  std::string ServiceDisplayName;  // how the manager's start-failure events name the service
  std::string Program;
  std::vector<std::string> Args;
  bool operator==(const RollbackDefinition&) const = default;
};

// How the installed service compares with a definition.
enum class Installation {
  Missing,    // there is none
  Different,  // another program, other arguments or settings
  Same,       // installed as defined: installing again would change nothing
};

struct ServiceStatus {
  bool Exists = false;  // the manager knows the service
  ServiceState State = ServiceState::Stopped;
  // Changes with every start of the service; empty before the first. A
  // stopped service whose Run changed since a start request ran and ended;
  // with the same Run the request has not been taken yet.
  std::string Run;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Creates the service, or brings an existing one to def, set to start at
  // boot and to be restarted after a failure, with what the manager keeps
  // beside it (the event source). Starts nothing and stops nothing: a
  // running service runs on until stopped. The error names its step
  // ("create the service: …", "update the service: …").
  virtual core::Error Install(const ServiceDefinition& def) = 0;
  // Asks nothing of the manager beyond reading.
  virtual core::Result<Installation> Installed(const ServiceDefinition& def) = 0;
  // Deletes a stopped service and what Install made beside it; a missing
  // service is no error.
  virtual core::Error Remove(std::string_view name) = 0;
  virtual core::Result<ServiceStatus> Status(std::string_view name) = 0;
  // Ask for a start or a stop and return; callers wait for the state. A
  // start also starts a service the manager gave up on after repeated
  // failures.
  virtual core::Error Start(std::string_view name) = 0;
  virtual core::Error Stop(std::string_view name) = 0;
  // Makes or replaces the rollback companion; an unchanged one is left as it
  // is where the manager can tell.
  virtual core::Error InstallRollback(const RollbackDefinition& def) = 0;
  // Removes it (only def's names are used); a missing one is no error.
  virtual core::Error RemoveRollback(const RollbackDefinition& def) = 0;
};

// This machine's service manager. Under a fake root (folders.h) it works on
// the fake system's files and tools.
ServiceManager& SystemServiceManager();

// An in-memory service manager for tests: installs and removals are kept,
// every change is recorded, and what a start does is set per service.
class FakeServiceManager final : public ServiceManager {
 public:
  enum class OnStart {
    Runs,         // reaches running
    StopsAtOnce,  // the process ends right after starting (the service is stopped)
    Refuses,      // the start request itself fails
    Hangs,        // stays start pending
  };

  core::Error Install(const ServiceDefinition& def) override;
  core::Result<Installation> Installed(const ServiceDefinition& def) override;
  core::Error Remove(std::string_view name) override;
  core::Result<ServiceStatus> Status(std::string_view name) override;
  core::Error Start(std::string_view name) override;
  core::Error Stop(std::string_view name) override;
  core::Error InstallRollback(const RollbackDefinition& def) override;
  core::Error RemoveRollback(const RollbackDefinition& def) override;

  void SetOnStart(const std::string& name, OnStart what);
  // Puts an installed service in a state directly (a running service, one
  // stopped by hand).
  void SetState(const std::string& name, ServiceState s);
  // What is installed now.
  std::optional<ServiceDefinition> Definition(const std::string& name) const;
  std::optional<RollbackDefinition> Rollback(const std::string& service) const;
  // Every change as "verb name" ("install", "remove", "start", "stop",
  // "install-rollback", "remove-rollback"), in order; reads are not recorded.
  std::vector<std::string> Calls() const;
  // Makes the next call of that verb fail with err (once).
  void FailNext(const std::string& verb, core::Error err);

 private:
  struct Service {
    std::optional<ServiceDefinition> def;
    std::optional<RollbackDefinition> rollback;
    ServiceState state = ServiceState::Stopped;
    OnStart onStart = OnStart::Runs;
    int starts = 0;
  };
  // Records the call; answers the failure set for its verb, if any.
  core::Error record(const std::string& verb, std::string_view name);

  mutable std::mutex mu_;  // guards services_, calls_, failures_
  std::map<std::string, Service, std::less<>> services_;
  std::vector<std::string> calls_;
  std::map<std::string, core::Error> failures_;
};

}  // namespace platform
