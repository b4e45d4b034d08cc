#include "src/station/runner.h"

#include <exception>
#include <utility>

#include "src/station/session.h"

namespace station {

void sleepOrWake(const core::Context& ctx, core::Millis d, core::WakeQueue& wake) {
  // WaitFor stops its own timer on every way out and consumes the wake.
  (void)wake.WaitFor(ctx, d);
}

Runner::Runner(RunnerOptions opts) : opts_(std::move(opts)) {
  if (!opts_.Now) opts_.Now = core::SystemWall();
  if (!opts_.Mono) opts_.Mono = core::SystemMono();
  if (!opts_.Sleep) opts_.Sleep = sleepOrWake;
  base_ = opts_.Mono();
  state_ = idleState(opts_.Store ? opts_.Store->Summary() : std::nullopt);
}

std::unique_ptr<Runner> NewRunner(RunnerOptions opts) { return std::make_unique<Runner>(std::move(opts)); }

Runner::~Runner() {
  Stop();
  std::list<Task> tasks;
  {
    std::lock_guard lk(tasksMu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins every loop, oldest first
}

int64_t Runner::elapsedMs() const {
  return std::chrono::duration_cast<core::Millis>(opts_.Mono() - base_).count();
}

int64_t Runner::wallMs() const { return core::UnixMs(opts_.Now()); }

bool Runner::alive(const Run& run) const {
  std::lock_guard lk(mu_);
  return current_.get() == &run && !run.ctx.Done();
}

bool Runner::Running() const {
  std::lock_guard lk(mu_);
  return current_ != nullptr;
}

void Runner::Wake() { wake_.Post(); }

void Runner::PrinterChanged() {
  printerEpoch_.fetch_add(1);
  statusInvalidated_.store(true);
  Wake();
}

State Runner::Snapshot() const {
  std::lock_guard lk(mu_);
  return state_;
}

void Runner::Reset() {
  std::lock_guard lk(mu_);
  if (current_) return;
  state_ = idleState(opts_.Store->Summary());
}

std::shared_ptr<Run> Runner::beginRunForTest() {
  auto run = std::make_shared<Run>();
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  run->ctx = ctx;
  run->cancel = cancel;
  run->done = std::make_shared<core::Signal>();
  std::lock_guard lk(mu_);
  current_ = run;
  loopDone_ = run->done;
  state_ = idleState(opts_.Store->Summary());
  state_.Running = true;
  return run;
}

void Runner::Start() {
  std::shared_ptr<Run> run;
  std::shared_ptr<core::Signal> previous;
  {
    std::unique_lock lk(mu_);
    if (current_) {
      lk.unlock();
      Wake();
      return;
    }
    run = std::make_shared<Run>();
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    run->ctx = ctx;
    run->cancel = cancel;
    run->done = std::make_shared<core::Signal>();
    previous = loopDone_;
    current_ = run;
    loopDone_ = run->done;
    state_ = idleState(opts_.Store->Summary());
    state_.Running = true;
  }
  reapFinished();
  std::lock_guard tl(tasksMu_);
  tasks_.push_back(Task{run->done, std::jthread([this, run, previous] { loop(run, previous); })});
}

void Runner::reapFinished() {
  std::list<Task> finished;
  {
    std::lock_guard tl(tasksMu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->Fired()) {
        finished.splice(finished.end(), tasks_, it++);
      } else {
        ++it;
      }
    }
  }
  // Joined outside tasksMu_: a finished loop only has its last return left.
}

std::shared_ptr<core::Signal> Runner::Stop() {
  std::shared_ptr<Run> run;
  std::shared_ptr<core::Signal> done;
  {
    std::lock_guard lk(mu_);
    run = std::exchange(current_, nullptr);
    done = loopDone_;
    if (run) state_.Running = false;
  }
  if (run) run->cancel();
  if (done) return done;
  auto closed = std::make_shared<core::Signal>();
  closed->Fire();
  return closed;
}

void Runner::loop(std::shared_ptr<Run> run, std::shared_ptr<core::Signal> previous) {
  // Never overlap the previous loop, in particular its final delivery.
  if (previous) previous->Wait(core::Context::Background());
  Session s(*this, run);
  struct Final {
    Session& s;
    Run& run;
    ~Final() {
      s.sendFinalReports();
      run.done->Fire();
    }
  } final{s, *run};

  int64_t unreadable = 0;
  while (alive(*run)) {
    LoadResult loaded;
    try {
      loaded = opts_.Store->Load();
    } catch (const std::exception& e) {
      core::Logf(opts_.Logf, "station iteration failed: {}", e.what());
      opts_.Sleep(run->ctx, core::Millis(kFaultDelayMs), wake_);
      continue;
    }
    if (loaded.Kind == LoadKind::None) {
      s.stopFromLoop();
      return;
    }
    if (loaded.Kind == LoadKind::Unreadable) {
      s.showUnreadable();
      opts_.Sleep(run->ctx, core::Millis(backoffAt(unreadableBackoffMs, unreadable)), wake_);
      unreadable++;
      continue;
    }
    const StationConfig& cfg = loaded.Config;
    if (cfg.StationID != s.stationID) {
      s.resetSession(cfg);
    } else if (cfg.StationToken != s.token) {
      s.token = cfg.StationToken;
      s.cycle.OnTokenRotated();
    }
    IterationResult it = s.iterateSafely(cfg);
    if (!it.Continue) return;
    opts_.Sleep(run->ctx, core::Millis(it.DelayMs), wake_);
    unreadable = 0;
  }
}

}  // namespace station
