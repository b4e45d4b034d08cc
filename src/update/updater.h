// The self-updater of the installed service program.
//
// While the service runs, Run checks the signed manifest a few minutes after
// start and then every six hours; a newer build is downloaded beside the
// installed program (the ".update" sibling), verified against the manifest,
// run once to prove it starts and reports the announced version, swapped in
// (the replaced program kept as the ".old" sibling) and the restart function
// is called. Boot, at every service start, counts the new build's starts;
// the fourth start before Settle (3 minutes into Run) rolls it back and the
// version is never installed again. Recover is the rollback task's way back
// when the new build cannot start at all. update.json in StateDir carries
// this across restarts.
//
// Usage by the application:
//   service start:  update::Updater u; u.Version = ...; u.Exe = ...; u.StateDir = ...;
//                   if (core::Is(u.Boot(), update::ErrRestarting)) exit for a restart;
//   service body:   the same plus Key, TrialArgs, ManifestURL, then on a task
//                   u.Run(ctx, [&] { cancel(update::ErrRestarting); });
//   recover-update: u.Recover() from the previous build.
//
// The updater holds no locks: Boot, Recover and Run's steps are not meant to
// run at the same time on one state folder.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/core/clock.h"
#include "src/core/context.h"
#include "src/core/error.h"
#include "src/http/client.h"
#include "src/platform/executable.h"
#include "src/update/manifest.h"

namespace update {

// "restarting for an update": Boot's answer after a rollback, and the cause
// with which the application's run ends after an install. Compare with
// core::Is, never by text.
extern const core::Error ErrRestarting;

// The schedule's numbers.
inline constexpr std::chrono::minutes kSettleAfter{3};
inline constexpr std::chrono::minutes kFirstCheck{5};
inline constexpr std::chrono::minutes kFirstCheckJitter{1};
inline constexpr std::chrono::hours kCheckEvery{6};
inline constexpr std::chrono::minutes kCheckEveryJitter{30};
inline constexpr std::chrono::minutes kRetryJitter{10};
// Starts a new build may make before it has been healthy; the next one rolls back.
inline constexpr int kMaxStarts = 3;

// The back-off after consecutive transient failures (n earlier ones): 30
// minutes doubled once for each, at most 6 hours.
core::Millis RetryDelay(int n);

// The sibling files of an installed program, in the order update, old, bad.
std::vector<std::string> Siblings(const std::string& exe);
// The ".old" sibling (the previous build the rollback task runs).
std::string PreviousPath(const std::string& exe);
// For a path to a previous build (name ending in ".old" plus the platform's
// program suffix, any letter case, with something before it): the installed
// program's path and true.
std::pair<std::string, bool> InstalledFromPrevious(const std::string& path);

// The default HTTP client: 30 s for the answer's headers, no redirects,
// proxy from the environment; bodies up to the largest build.
std::shared_ptr<http::Client> NewClient(
    std::chrono::seconds responseHeaderTimeout = std::chrono::seconds(30));

using ProgramVersionFunc = std::function<std::string(const core::Context&, const std::string& path,
                                                     const std::vector<std::string>& args)>;

// update.json.
struct Pending {
  std::string From;
  std::string To;
  int64_t Starts = 0;
  std::string At;  // RFC 3339, UTC
};
struct State {
  std::optional<update::Pending> Pending;
  std::vector<std::string> Skip;
};

class Updater {
 public:
  // ---- configuration, set before use ----
  std::optional<PublicKey> Key;  // without it Check does nothing
  std::string Version;           // the running program's version
  std::string Exe;               // the installed program, which is replaced
  std::string StateDir;          // folder of update.json
  std::function<std::string()> ManifestURL;
  std::shared_ptr<http::Client> Client;  // none: NewClient()
  ProgramVersionFunc ProgramVersion;     // none: update::ProgramVersion
  std::vector<std::string> TrialArgs;    // put before "version" when a download is tried
  core::LogFunc Logf;                    // none: nothing is logged

  // Seams with working defaults: clocks and the schedule's waits, the random
  // extra of each wait (uniform below the given bound), the file operations
  // and the pause between retried file operations.
  core::WallClock Wall;
  core::MonoClock Mono;
  core::SleepFunc Sleep;
  std::function<core::Millis(core::Millis bound)> Jitter;
  platform::FileOps* Files = nullptr;
  core::SleepFunc RetrySleep;

  // The schedule; returns when ctx ends, or after an update was installed
  // (once restart has been called).
  void Run(const core::Context& ctx, const std::function<void()>& restart);
  // One check: installed, or an error (transient ones are marked).
  core::Result<bool> Check(const core::Context& ctx);
  // At each service start, before anything else.
  core::Error Boot();
  // The running version is healthy.
  void Settle();
  // From the rollback task, running the previous build: whether it rolled back.
  core::Result<bool> Recover();

  // ---- update.json, public for the tests that set up and read a state ----
  State load();
  core::Error save(const State& s);
  std::string statePath() const;

 private:
  core::Result<std::optional<Manifest>> fetchManifest(const core::Context& ctx);
  core::Error download(const core::Context& ctx, const Manifest& m);
  core::Error try_(const core::Context& ctx, const Manifest& m);
  core::Error swap();
  core::Result<bool> rollBack(State s, const std::string& reason);
  std::string sibling(const char* kind) const;
  std::shared_ptr<http::Client> client();
  platform::FileOps& files() const;
  core::Error retried(const std::function<core::Error()>& op) const;
  core::Error rename(const std::string& from, const std::string& to) const;
  core::Error remove(const std::string& path) const;
  core::Millis jitter(core::Millis bound) const;
  void logf(std::string line) const {
    if (Logf) Logf(line);
  }
};

}  // namespace update
