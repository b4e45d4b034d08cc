// Installing, refreshing and removing the service.
//
// Setup makes sure the program lives at /opt/Quorvel/Rudovovov/, that the
// service runs it with the given arguments, starts at boot and is running,
// re-launching this program elevated ("install") when it must change
// something without administrator rights; a second Setup with the same file
// and arguments does nothing and asks for nothing. An installed copy that is
// newer than this one is never replaced by it. Uninstall stops and removes
// the service, its rollback companion and the program files (the update
// siblings too), then runs the purge when asked.
//
// Every system change goes through the ServiceManager and Elevation seams
// and the folders in the options, so tests run against fakes in a temporary
// folder.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/core/clock.h"
#include "src/core/error.h"
#include "src/platform/elevation.h"
#include "src/platform/service_manager.h"
#include "src/update/updater.h"

namespace service {

// Errors callers test for (core::Is).
inline const core::Error ErrDeclined = core::NewSentinel("administrator permission was declined");
inline const core::Error ErrElevatedFailed = core::NewSentinel("the elevated step failed");
inline const core::Error ErrNeedsAdmin = core::NewSentinel("installing needs administrator rights");

// The elevated copy ran and failed: it unwraps to ErrElevatedFailed and
// carries what the copy wrote on its standard error, for the dialog the
// asking process shows (the elevated copy has no display of its own).
class ElevatedFailure : public core::ErrorNode {
 public:
  ElevatedFailure(int code, std::string output, bool shownItself = false)
      : ExitCode(code), Output(std::move(output)), ShownItself(shownItself) {}
  std::string Text() const override;
  core::Error Unwrap() const override { return ErrElevatedFailed; }
  int ExitCode;
  std::string Output;  // trimmed; empty when the copy said nothing
  bool ShownItself;    // the copy showed its failure in its own dialog
};

// How long a start or stop may take to show.
inline constexpr std::chrono::seconds kStateWait{30};
inline constexpr std::chrono::milliseconds kStatePoll{300};
// How long the installed program may take to tell its version.
inline constexpr std::chrono::seconds kVersionWait{10};

// The default install folder: Quorvel/Rudovovov under Program Files
// (/opt on Linux).
core::Result<std::string> DefaultProgramDir();

struct Installer {
  platform::ServiceManager* Manager = nullptr;  // required; not owned
  platform::Elevation* Elevation = nullptr;     // required; not owned
  std::string ProgramDir;                       // DefaultProgramDir() when empty
  // The running program; platform::ExecutablePath when absent.
  std::function<core::Result<std::string>()> ProgramPath;
  // Asks a program for its version; update::ProgramVersion when absent.
  update::ProgramVersionFunc ProgramVersion;
  // Where the service's log lies, for the message of a service that stops
  // at once; the default state folder when empty.
  std::string LogDir;
  core::MonoClock Mono;   // the state waits; the system clock when absent
  core::SleepFunc Sleep;  // between state polls; a real wait when absent

  core::Error Setup(const std::vector<std::string>& args, const std::string& version);
  core::Error Install(const std::vector<std::string>& args, const std::string& version);
  // args are those of an elevated re-launch ("uninstall", the flags, then
  // "--purge" when asked); purge runs last, when given.
  core::Error Uninstall(const std::vector<std::string>& args, const std::function<core::Error()>& purge);
  // Whether the service is stopped (a missing service is not).
  core::Result<bool> Stopped();
  // Starts the service (also one the manager gave up on after repeated
  // failures) and waits for it.
  core::Error Start();
  core::Result<std::string> InstalledExe() const;

  // The rollback companion (the previous build run with "recover-update"
  // and the service's arguments): made at every start of the service,
  // removed at uninstall.
  core::Error EnsureRollback(const std::vector<std::string>& args);
  core::Error DeleteRollback();

 private:
  // The service as installed for args, and its rollback companion.
  core::Result<platform::ServiceDefinition> definition(const std::vector<std::string>& args) const;
  core::Result<platform::RollbackDefinition> rollback(const std::vector<std::string>& args) const;
  struct Query {
    bool Exists = false;
    bool Running = false;
    // How the installed service compares; none when that cannot be read.
    std::optional<platform::Installation> Installed;
  };
  core::Result<Query> queryService(const platform::ServiceDefinition& def);
  core::Error stopAndWait();
  core::Error startAndWait();
  core::Error waitState(platform::ServiceState want, const std::string& before);
  bool installedNewer(const std::string& installed, const std::string& version);
  // The elevated copy's exit code and what it wrote on standard error.
  core::Result<platform::ElevatedRun> runElevated(const std::vector<std::string>& args);
  core::Result<std::string> programPath() const;
};

// An installer over the system's service manager, its elevation prompt and
// the real folders.
Installer SystemInstaller();

// Whether both files exist and have the same SHA-256 digest.
bool sameContent(const std::string& a, const std::string& b);
core::Result<std::string> fileHash(const std::string& path);
// Copies through "<target>.new" and a retried rename; the copy is runnable.
core::Error copyExe(const std::string& source, const std::string& target);
// Deletes a program file; a missing one is no error. When it is the running
// program's own file it is retired instead (moved aside on Windows).
core::Error removeExe(const std::string& path, const std::string& running);

}  // namespace service
