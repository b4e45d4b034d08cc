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
// mu_ before the store's lock; no network call is made under mu_.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "src/core/clock.h"
#include "src/core/context.h"
#include "src/core/sync.h"
#include "src/printer/lan_printer.h"
#include "src/station/runner_state.h"
#include "src/station/station_api.h"
#include "src/station/store.h"

namespace station {

// The wait between iterations: ends when d passes, ctx ends or a wake is
// taken from the queue.
using RunnerSleep = std::function<void(const core::Context& ctx, core::Millis d, core::WakeQueue& wake)>;

// The default RunnerSleep.
void sleepOrWake(const core::Context& ctx, core::Millis d, core::WakeQueue& wake);

// Waits after consecutive unreadable loads; the last entry repeats.
inline constexpr int64_t unreadableBackoffMs[] = {2000, 5000, 15000, 30000, 60000, 300000};

struct RunnerOptions {
  station::Store* Store = nullptr;          // required; not owned
  StationAPI* API = nullptr;                // required; not owned
  printer::Printer* Printer = nullptr;      // required; not owned
  Rescanner Rescan;                         // no rescans when absent
  core::LogFunc Logf;                       // discards when absent
  core::WallClock Now;                      // system clock when absent
  core::MonoClock Mono;                     // lease and back-off time; system monotonic clock when absent
  RunnerSleep Sleep;                        // sleepOrWake when absent
  core::SleepFunc PrintPause;               // pauses between busy-printer retries; a real wait when absent
};

// One start of the loop.
struct Run {
  core::Context ctx;  // from a fresh root, never a caller's
  core::CancelFunc cancel;
  std::shared_ptr<core::Signal> done;  // closed when this loop has ended
};

class Session;

class Runner {
 public:
  explicit Runner(RunnerOptions opts);
  // Stops the loop and waits for every loop task to end.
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
  void InvalidateStatus() { statusInvalidated_.store(true); }
  // A loop is current.
  bool Running() const;

  // Internal to the loop; public for its tests.
  bool alive(const Run& run) const;
  int64_t elapsedMs() const;
  int64_t wallMs() const;
  int64_t printerEpoch() const { return printerEpoch_.load(); }
  const RunnerOptions& options() const { return opts_; }
  // A run made current as Start would, without starting a loop task.
  std::shared_ptr<Run> beginRunForTest();

 private:
  friend class Session;
  void loop(std::shared_ptr<Run> run, std::shared_ptr<core::Signal> previous);
  void reapFinished();

  RunnerOptions opts_;
  core::MonoTime base_;
  core::WakeQueue wake_;
  std::atomic<bool> statusInvalidated_{false};
  std::atomic<int64_t> printerEpoch_{0};

  mutable std::mutex mu_;  // guards current_, loopDone_, state_; taken before the store's lock
  std::shared_ptr<Run> current_;
  std::shared_ptr<core::Signal> loopDone_;
  State state_;

  std::mutex tasksMu_;  // guards tasks_; never held while joining under mu_
  struct Task {
    std::shared_ptr<core::Signal> done;
    std::jthread thread;
  };
  std::list<Task> tasks_;
};

std::unique_ptr<Runner> NewRunner(RunnerOptions opts);

}  // namespace station
