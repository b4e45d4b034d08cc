// The print loop of the saved station.
//
// One Runner is built at application start and lives as long as the process.
// Start runs the loop on its own task: it reloads the saved station, claims
// jobs, prints them, reports their outcomes and sleeps until the next poll.
// Stop cancels the loop and hands back a signal that closes once the loop
// has made its final report delivery; a later Start never overlaps that
// delivery. The setup page reads Snapshot and calls PrinterChanged.
//
// All public operations are safe from any thread. Lock order: the runner's
// lock (in RunnerCore) before the store's lock; no network call is made under it.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "src/core/sync.h"
#include "src/station/runner/runner_core.h"

namespace station {

// Waits after consecutive unreadable loads; the last entry repeats.
inline constexpr int64_t unreadableBackoffMs[] = {2000, 5000, 15000, 30000, 60000, 300000};

class Runner {
 public:
  explicit Runner(RunnerOptions opts);
  // Stops the loop and waits for every loop task to end, each at most the
  // DestroyWait option; a loop that outlasts it keeps the shared state alive
  // and finishes on its own.
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Starts the loop, or only wakes it when one is running.
  void Start();
  // Stops the current loop, if any. The signal closes when the last started
  // loop has ended (at once when none was ever started).
  std::shared_ptr<core::Signal> Stop();
  // While no loop is current: back to the idle state.
  void Reset();
  State Snapshot() const;
  // The printer was changed outside the loop: forget the cached status and
  // make the loop's own printer findings of this iteration stale.
  void PrinterChanged();
  // Cuts the loop's current wait short (at most one pending wake).
  void Wake();
  // The next status check measures the printer again.
  void InvalidateStatus();
  // A loop is current.
  bool Running() const;

 private:
  void reapFinished();

  std::shared_ptr<RunnerCore> core_;  // shared with the loop tasks

  std::mutex tasksMu_;  // guards tasks_
  struct Task {
    std::shared_ptr<core::Signal> done;
    std::jthread thread;
  };
  std::list<Task> tasks_;
};

std::unique_ptr<Runner> NewRunner(RunnerOptions opts);

}  // namespace station
