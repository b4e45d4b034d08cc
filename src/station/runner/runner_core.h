// The runner's own state: its options with their defaults, its clock base,
// the printer epoch, the wake queue, and under one lock the current run, the
// end signal of the last loop and the State the setup page reads.
//
// The Runner and the sessions of its loops share one RunnerCore; it is the
// only owner of that state. A session sees it through the operations below,
// and every write a loop makes applies only while its run is still current.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "src/core/clock.h"
#include "src/core/context.h"
#include "src/core/sync.h"
#include "src/printer/lan_printer.h"
#include "src/station/client/station_api.h"
#include "src/station/runner/recent_tickets.h"
#include "src/station/runner/runner_state.h"
#include "src/station/state/store.h"

namespace station {

// The wait between iterations: ends when d passes, ctx ends or a wake is
// taken from the queue.
using RunnerSleep = std::function<void(const core::Context& ctx, core::Millis d, core::WakeQueue& wake)>;

// The default RunnerSleep.
void sleepOrWake(const core::Context& ctx, core::Millis d, core::WakeQueue& wake);

// The wall clock moving this far from the monotonic one between two looks is
// a jump (set by hand, a bad time source), not drift.
inline constexpr int64_t kClockJumpMs = 60000;

struct RunnerOptions {
  station::Store* Store = nullptr;      // required; not owned
  StationAPI* API = nullptr;            // required; not owned
  printer::Printer* Printer = nullptr;  // required; not owned
  Rescanner Rescan;                     // no rescans when absent
  RecentTickets* Recent =
      nullptr;                 // printed tickets for the page's reprint; not owned; kept nowhere when absent
  core::LogFunc Logf;          // discards when absent
  core::WallClock Now;         // system clock when absent
  core::MonoClock Mono;        // lease and back-off time; system monotonic clock when absent
  RunnerSleep Sleep;           // sleepOrWake when absent
  core::SleepFunc PrintPause;  // pauses between busy-printer retries; a real wait when absent
  // How long destroying the runner waits for each loop to end; a loop still
  // running then is left to finish on its own. 20 s when absent.
  std::optional<core::Millis> DestroyWait;
};

// One start of the loop.
struct Run {
  core::Context ctx;  // from a fresh root, never a caller's
  core::CancelFunc cancel;
  std::shared_ptr<core::Signal> done;  // closed when this loop has ended
};

class RunnerCore {
 public:
  explicit RunnerCore(RunnerOptions opts);

  const RunnerOptions& Options() const { return opts_; }
  // Milliseconds since the base taken at construction (monotonic).
  int64_t ElapsedMs() const;
  // Now as Unix milliseconds, for the ledger: the wall clock as read at the
  // last ClockJumpMs, moved on by the monotonic clock since. A jump is then
  // seen whole at the next check, and times stamped before that check are
  // in the frame the ledger's shift assumes.
  int64_t WallMs() const;

  // How far the wall clock moved against the monotonic one since the last
  // call, when that is more than kClockJumpMs either way; 0 otherwise (and
  // at the first call).
  int64_t ClockJumpMs();

  int64_t PrinterEpoch() const { return printerEpoch_.load(); }
  void PrinterChanged();
  void InvalidateStatus() { statusInvalidated_.store(true); }
  // Reads and clears the flag in one step.
  bool TakeStatusInvalidated() { return statusInvalidated_.exchange(false); }
  void Wake() { wake_.Post(); }
  // The wait between iterations, cut short by Wake or by ctx.
  void Sleep(const core::Context& ctx, int64_t ms);

  struct Begun {
    std::shared_ptr<Run> run;
    std::shared_ptr<core::Signal> previous;  // the last loop's end signal, if any
  };
  // Makes a new run current, unless one is (then none).
  std::optional<Begun> Begin();
  // Takes the current run away and cancels it; answers the last loop's end
  // signal, or one already closed when no loop was ever started.
  std::shared_ptr<core::Signal> End();
  // While no run is current: back to the idle state.
  void Reset();
  State Snapshot() const;
  bool Running() const;
  // run is current and not cancelled.
  bool Alive(const Run& run) const;

  // The loop's writes; each does nothing once run is no longer current.
  void Publish(const Run& run, State s);
  void Update(const Run& run, const std::function<void(State&)>& edit);
  enum class Ending { NotCurrent, Ended, Kept };
  // Under the lock while run is current, decide answers the state to end the
  // run with, or none to keep it. The store may be called from decide (lock
  // order: this lock, then the store's).
  Ending EndRun(const Run& run, const std::function<std::optional<State>()>& decide);

 private:
  RunnerOptions opts_;
  core::MonoTime base_;
  core::WakeQueue wake_;
  std::atomic<bool> statusInvalidated_{false};
  std::atomic<int64_t> printerEpoch_{0};

  mutable std::mutex clockMu_;  // guards the three below
  bool clockSeen_ = false;
  int64_t lastWallMs_ = 0;
  int64_t lastElapsedMs_ = 0;

  // Replaces state_ (with stateMu_ taken inside mu_).
  void setStateLocked(State s);

  mutable std::mutex mu_;  // guards current_, loopDone_ and writes of state_; taken before the store's lock
  std::shared_ptr<Run> current_;
  std::shared_ptr<core::Signal> loopDone_;
  // Snapshot takes only stateMu_, so the page never waits behind mu_ (held
  // across a store write when a revoked station is cleared). Writers hold
  // mu_ and then stateMu_; stateMu_ is never held while anything is called.
  mutable std::mutex stateMu_;  // guards state_
  State state_;
};

}  // namespace station
