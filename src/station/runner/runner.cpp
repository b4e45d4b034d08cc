/*
 * Runs the print loop on one thread per start and controls it from outside. Start asks the core
 * for a new run and hands it to runLoop, which loads the saved station, iterates and sleeps for as
 * long as its run is alive. Stop only cancels and does not wait; the run's done signal, fired
 * after the final reports, is what the next loop, the destructor and reapFinished go by.
 */
#include "src/station/runner/runner.h"

#include <exception>
#include <utility>

#include "src/station/runner/session.h"

namespace station {

namespace {

// The loop of one run. It holds the core, so it may outlive the Runner.
void runLoop(const std::shared_ptr<RunnerCore>& core, const std::shared_ptr<Run>& run,
             const std::shared_ptr<core::Signal>& previous) {
  // Never overlap the previous loop, in particular its final delivery.
  if (previous) previous->Wait(core::Context::Background());
  const RunnerOptions& opts = core->Options();
  Session s(*core, run);
  // Its destructor covers each way out of the loop, exceptions included. The reports go first:
  // done lets the next loop start, and that one would send the same pending reports.
  struct Final {
    Session& s;
    Run& run;
    ~Final() {
      s.sendFinalReports();
      run.done->Fire();
    }
  } final{s, *run};

  int64_t unreadable = 0;
  while (core->Alive(*run)) {
    LoadResult loaded;
    try {
      loaded = opts.Store->Load();
    } catch (const std::exception& e) {
      core::Logf(opts.Logf, "station iteration failed: {}", e.what());
      core->Sleep(run->ctx, kFaultDelayMs);
      continue;
    }
    if (loaded.Kind == LoadKind::None) {
      s.stopFromLoop();
      return;
    }
    if (loaded.Kind == LoadKind::Unreadable) {
      s.showUnreadable();
      core->Sleep(run->ctx, backoffAt(unreadableBackoffMs, unreadable));
      unreadable++;
      continue;
    }
    const StationConfig& cfg = loaded.Config;
    if (cfg.StationID != s.stationID) {
      s.resetSession(cfg);
    } else if (cfg.StationToken != s.token) {
      // The same station with a new token keeps its printed and failed counts, which resetSession
      // would zero.
      s.token = cfg.StationToken;
      s.cycle.OnTokenRotated();
    }
    IterationResult it = s.iterateSafely(cfg);
    if (!it.Continue) return;
    core->Sleep(run->ctx, it.DelayMs);
    // Reached only after an iteration, so a load that throws between two unreadable ones does not
    // restart the back-off.
    unreadable = 0;
  }
}

}  // namespace

Runner::Runner(RunnerOptions opts) : core_(std::make_shared<RunnerCore>(std::move(opts))) {}

std::unique_ptr<Runner> NewRunner(RunnerOptions opts) { return std::make_unique<Runner>(std::move(opts)); }

Runner::~Runner() {
  Stop();
  std::list<Task> tasks;
  {
    std::lock_guard lk(tasksMu_);
    tasks.swap(tasks_);
  }
  // The limit counts per loop: with 20000 ms and two stuck loops this takes up to 40 s.
  const core::Millis limit = *core_->Options().DestroyWait;
  for (Task& t : tasks) {
    // Oldest first; each loop waits for the one before it anyway.
    if (t.done->WaitFor(core::Context::Background(), limit)) continue;  // joined when the list goes
    core::Logf(core_->Options().Logf, "runner loop did not end within {} ms; leaving it to finish",
               limit.count());
    // Without this the jthread's destructor would join and wait with no limit. The thread holds
    // its own references to the core and the run.
    t.thread.detach();
  }
}

void Runner::Start() {
  std::optional<RunnerCore::Begun> b = core_->Begin();
  if (!b) {
    core_->Wake();
    return;
  }
  reapFinished();
  std::lock_guard tl(tasksMu_);
  tasks_.push_back(Task{b->run->done, std::jthread([core = core_, run = b->run, previous = b->previous] {
                          runLoop(core, run, previous);
                        })});
}

void Runner::reapFinished() {
  std::list<Task> finished;
  {
    std::lock_guard tl(tasksMu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->Fired()) {
        // The iterator steps on before the splice; afterwards the moved node belongs to finished.
        finished.splice(finished.end(), tasks_, it++);
      } else {
        ++it;
      }
    }
  }
  // Joined outside tasksMu_: a finished loop only has its last return left.
}

std::shared_ptr<core::Signal> Runner::Stop() { return core_->End(); }
void Runner::Reset() { core_->Reset(); }
State Runner::Snapshot() const { return core_->Snapshot(); }
void Runner::PrinterChanged() { core_->PrinterChanged(); }
void Runner::Wake() { core_->Wake(); }
void Runner::InvalidateStatus() { core_->InvalidateStatus(); }
bool Runner::Running() const { return core_->Running(); }

}  // namespace station
