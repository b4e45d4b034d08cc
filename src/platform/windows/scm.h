// The service manager on Windows: the service control manager for the
// service (own process, delayed automatic start, restarts after 5, 10 and
// 30 s with the failure count reset after a day), the registry for its
// event source, and a scheduled task made through schtasks.exe for the
// rollback, triggered by the manager's "failed to start" event (7000).
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "src/platform/service_manager.h"

namespace platform {

// Recovery: a restart after each of these delays, the failure count reset
// after a day without failures.
inline constexpr std::chrono::milliseconds kRestartDelays[] = {
    std::chrono::seconds(5), std::chrono::seconds(10), std::chrono::seconds(30)};
inline constexpr std::chrono::seconds kFailureReset{86400};
// The event source's message file and its event types (error, warning,
// information).
inline constexpr std::string_view kEventMessageFile = "%SystemRoot%\\System32\\EventCreate.exe";
inline constexpr unsigned kEventTypes = 7;
// How long one schtasks run may take.
inline constexpr std::chrono::seconds kSchtasksWait{60};
// How long the manager waits for the service at a shutdown of the computer
// (it is told first, through SERVICE_CONTROL_PRESHUTDOWN): an orderly stop
// takes up to 20 s (the page's requests, then the print loop), after a
// start that may still be waiting for schtasks; without this a shutdown
// gives a service about 20 s in all.
inline constexpr std::chrono::seconds kPreshutdownTimeout{20 + kSchtasksWait.count() + 10};

// One argument as programs split a Windows command line: unchanged when
// plain; in double quotes when empty or holding a space, a tab or a double
// quote, with a double quote escaped and the backslashes before it (or
// before the closing quote) doubled.
std::string QuoteArg(std::string_view arg);
// The program and each argument quoted so, separated by spaces: the
// service's command line.
std::string BinaryPath(std::string_view program, const std::vector<std::string>& args);
// The registry key of an event source in the Application log, under
// HKEY_LOCAL_MACHINE.
std::string EventSourceKey(std::string_view name);

// The rollback task's document: Task Scheduler XML 1.2, run as the local
// system account on the manager's start-failure event for the service.
// Written to schtasks in UTF-16 with a byte-order mark.
std::string RollbackTaskXML(const RollbackDefinition& def);
// Writes a task document to a new file "quorvel-rollback-<random>.xml" in
// the system's temporary folder, in UTF-16 little-endian after a byte-order
// mark (FF FE), and answers its path.
core::Result<std::string> WriteTaskDocument(const std::string& xml);

class Scm final : public ServiceManager {
 public:
  core::Error Install(const ServiceDefinition& def) override;
  // Compares the command line (ignoring case, as paths on Windows) and the
  // display name.
  core::Result<Installation> Installed(const ServiceDefinition& def) override;
  // Deletes the service and its event source.
  core::Error Remove(std::string_view name) override;
  // Run counts this object's own starts: StartServiceW returns once the
  // service's process runs, so a stopped state after it is a run that ended.
  core::Result<ServiceStatus> Status(std::string_view name) override;
  core::Error Start(std::string_view name) override;
  core::Error Stop(std::string_view name) override;
  // schtasks /Create /TN <name> /XML <temporary file> /F.
  core::Error InstallRollback(const RollbackDefinition& def) override;
  // schtasks /Delete /TN <name> /F, when the task is there.
  core::Error RemoveRollback(const RollbackDefinition& def) override;

 private:
  std::mutex mu_;  // guards starts_
  std::map<std::string, int, std::less<>> starts_;
};

}  // namespace platform
