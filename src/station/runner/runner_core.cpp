/*
 * Keeps what the loops and the outside callers share: the current run, the last loop's end signal,
 * the shown State and the clock readings. Begin installs a run, End or EndRun takes it away, and a
 * loop's write compares its run with current_ under mu_, so a loop that was replaced cannot
 * overwrite its successor's state.
 */
#include "src/station/runner/runner_core.h"

#include <utility>

namespace station {

void sleepOrWake(const core::Context& ctx, core::Millis d, core::WakeQueue& wake) {
  // WaitFor stops its own timer on every way out and consumes the wake.
  (void)wake.WaitFor(ctx, d);
}

RunnerCore::RunnerCore(RunnerOptions opts) : opts_(std::move(opts)) {
  if (!opts_.Now) opts_.Now = core::SystemWall();
  if (!opts_.Mono) opts_.Mono = core::SystemMono();
  if (!opts_.Sleep) opts_.Sleep = sleepOrWake;
  if (!opts_.DestroyWait) opts_.DestroyWait = core::Millis(20000);
  // Must follow the defaults above: calling an empty std::function throws.
  base_ = opts_.Mono();
  state_ = idleState(opts_.Store ? opts_.Store->Summary() : std::nullopt);
}

void RunnerCore::setStateLocked(State s) {
  std::lock_guard lk(stateMu_);
  state_ = std::move(s);
}

int64_t RunnerCore::ElapsedMs() const {
  return std::chrono::duration_cast<core::Millis>(opts_.Mono() - base_).count();
}

int64_t RunnerCore::WallMs() const {
  const int64_t elapsed = ElapsedMs();
  std::lock_guard lk(clockMu_);
  // With a last look of wall 1000000 at elapsed 5000, a call at elapsed 7000 gives 1002000, even
  // if the clock was set in between.
  if (clockSeen_) return lastWallMs_ + (elapsed - lastElapsedMs_);
  return core::UnixMs(opts_.Now());
}

int64_t RunnerCore::ClockJumpMs() {
  // The wall clock should have moved as far as the monotonic one did.
  const int64_t wall = core::UnixMs(opts_.Now()), elapsed = ElapsedMs();
  std::lock_guard lk(clockMu_);
  int64_t jump = 0;
  if (clockSeen_) {
    // If the wall clock moves 3660000 ms while 60000 ms elapse, the drift is 3600000 and is
    // returned. Each call moves the baseline, so two drifts of 40000 in a row both give 0 and do
    // not add up.
    const int64_t drift = (wall - lastWallMs_) - (elapsed - lastElapsedMs_);
    if (drift > kClockJumpMs || drift < -kClockJumpMs) jump = drift;
  }
  clockSeen_ = true;
  lastWallMs_ = wall;
  lastElapsedMs_ = elapsed;
  return jump;
}

void RunnerCore::PrinterChanged() {
  // Both marks are set before the wake, so the iteration it starts already sees them.
  printerEpoch_.fetch_add(1);
  statusInvalidated_.store(true);
  Wake();
}

void RunnerCore::Sleep(const core::Context& ctx, int64_t ms) { opts_.Sleep(ctx, core::Millis(ms), wake_); }

std::optional<RunnerCore::Begun> RunnerCore::Begin() {
  std::lock_guard lk(mu_);
  if (current_) return std::nullopt;
  auto run = std::make_shared<Run>();
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  run->ctx = ctx;
  run->cancel = cancel;
  run->done = std::make_shared<core::Signal>();
  // Copies the old signal before loopDone_ is replaced below; it may belong to a loop that End has
  // cancelled but that is still delivering.
  Begun b{run, loopDone_};
  current_ = run;
  loopDone_ = run->done;
  State s = idleState(opts_.Store->Summary());
  s.Running = true;
  setStateLocked(std::move(s));
  return b;
}

std::shared_ptr<core::Signal> RunnerCore::End() {
  std::shared_ptr<Run> run;
  std::shared_ptr<core::Signal> done;
  {
    std::lock_guard lk(mu_);
    // loopDone_ stays in place, so a second Stop gets the same signal and a later Begin can still
    // wait on it.
    run = std::exchange(current_, nullptr);
    done = loopDone_;
    if (run) {
      std::lock_guard sl(stateMu_);
      state_.Running = false;
    }
  }
  if (run) run->cancel();
  if (done) return done;
  auto closed = std::make_shared<core::Signal>();
  closed->Fire();
  return closed;
}

void RunnerCore::Reset() {
  std::lock_guard lk(mu_);
  if (current_) return;
  setStateLocked(idleState(opts_.Store->Summary()));
}

State RunnerCore::Snapshot() const {
  std::lock_guard lk(stateMu_);
  return state_;
}

bool RunnerCore::Running() const {
  std::lock_guard lk(mu_);
  return current_ != nullptr;
}

bool RunnerCore::Alive(const Run& run) const {
  std::lock_guard lk(mu_);
  return current_.get() == &run && !run.ctx.Done();
}

void RunnerCore::Publish(const Run& run, State s) {
  std::lock_guard lk(mu_);
  if (current_.get() == &run) setStateLocked(std::move(s));
}

void RunnerCore::Update(const Run& run, const std::function<void(State&)>& edit) {
  std::lock_guard lk(mu_);
  if (current_.get() != &run) return;
  // Edited on a copy: the edit runs without stateMu_ held.
  State s = Snapshot();
  // mu_ is held here and is not recursive: an edit that calls Alive, Publish or Running would
  // deadlock.
  edit(s);
  setStateLocked(std::move(s));
}

RunnerCore::Ending RunnerCore::EndRun(const Run& run, const std::function<std::optional<State>()>& decide) {
  std::lock_guard lk(mu_);
  if (current_.get() != &run) return Ending::NotCurrent;
  // The same holds for decide. An ended run is not cancelled; its loop has to return by itself.
  std::optional<State> s = decide();
  if (!s) return Ending::Kept;
  current_ = nullptr;
  setStateLocked(std::move(*s));
  return Ending::Ended;
}

}  // namespace station
