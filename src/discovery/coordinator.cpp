/*
 * Runs printer searches on background tasks and gathers their records in a map keyed by ID. Start
 * gives each search a run number, and add drops a record whose number is no longer current, so a
 * replaced or stopped search cannot change the map. Each task fires its signal as its last step;
 * Stop waits on that signal, and Start uses it to tell which old threads can be joined without
 * delay. Snapshot and Find hand out copies made under the same mutex.
 */
#include "src/discovery/coordinator.h"

#include <algorithm>
#include <system_error>
#include <tuple>

#include "src/core/text.h"

namespace discovery {

using printer::Discovered;

Discovered MergePrinter(const std::optional<Discovered>& existing, const Discovered& incoming) {
  if (!existing) return incoming;
  int have = printer::Rank(existing->Confidence), got = printer::Rank(incoming.Confidence);
  if (got > have) return incoming;
  // At equal rank a record with a model replaces one without; otherwise the one found first stays.
  if (got == have && existing->Model.empty() && !incoming.Model.empty()) return incoming;
  return *existing;
}

std::vector<Discovered> SortPrinters(const std::vector<Discovered>& list) {
  std::vector<Discovered> out = list;
  // Snapshot passes records in the map's ID order, so printers that tie on all three keys keep
  // that order from one snapshot to the next.
  std::stable_sort(out.begin(), out.end(), [](const Discovered& a, const Discovered& b) {
    int ra = printer::Rank(a.Confidence), rb = printer::Rank(b.Confidence);
    if (ra != rb) return ra > rb;
    bool la = a.Transport == printer::kTransportLan, lb = b.Transport == printer::kTransportLan;
    if (la != lb) return la;
    return core::LowerText(a.Name) < core::LowerText(b.Name);
  });
  return out;
}

Coordinator::Coordinator(std::shared_ptr<const Scanner> scanner, std::chrono::milliseconds timeout,
                         TaskStarter start, core::LogFunc logf)
    : scanner_(std::move(scanner)), timeout_(timeout), start_(std::move(start)), logf_(std::move(logf)) {
  if (!start_) start_ = [](std::function<void()> task) { return std::jthread(std::move(task)); };
}

Coordinator::~Coordinator() {
  Stop();
  std::vector<std::pair<std::shared_ptr<core::Signal>, std::jthread>> tasks;
  {
    // The threads are moved out under the lock and joined after it is released. A task takes mu_
    // before it ends, so joining with mu_ held would deadlock.
    std::lock_guard l(mu_);
    tasks.swap(tasks_);
  }
  // Replaced searches were cancelled; their tasks are joined here.
}

void Coordinator::Start(const core::Context& ctx) {
  // Declared before the locks below, so these threads are joined after the last lock is released.
  std::vector<std::pair<std::shared_ptr<core::Signal>, std::jthread>> finished;
  std::optional<core::CancelFunc> previous;
  uint64_t run;
  core::Context child;
  core::CancelFunc cancel;
  auto done = std::make_shared<core::Signal>();
  {
    std::lock_guard l(mu_);
    previous = cancel_;
    run = ++run_;
    std::tie(child, cancel) = core::WithCancel(ctx);
    cancel_ = cancel;
    done_ = done;
    searching_ = true;
    // A new search begins with the printers added by address; what earlier searches found is
    // dropped.
    merged_ = manual_;
    // Keep only tasks still running; finished ones are joined on return.
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->first->Fired()) {
        finished.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (previous) (*previous)();
  // The thread is made without mu_ held: making it may block or fail.
  std::jthread task;
  try {
    task = start_([this, run, child, cancel, done] {
      scanner_->Discover(child, timeout_, [this, run](const Discovered& rec) { add(run, rec); });
      {
        std::lock_guard l2(mu_);
        // A replaced task may end while its successor runs, so it must not clear the flag for it.
        if (run_ == run) searching_ = false;
      }
      cancel();
      done->Fire();
    });
  } catch (const std::system_error& e) {
    {
      std::lock_guard l(mu_);
      if (run_ == run) {
        searching_ = false;
        cancel_.reset();
      }
      cancel();
      done->Fire();  // Stop and the destructor must not wait for a task that never ran
    }
    core::Logf(logf_, "printer search not started: {}", e.what());
    return;
  }
  std::lock_guard l(mu_);
  tasks_.emplace_back(done, std::move(task));
}

void Coordinator::add(uint64_t run, const Discovered& rec) {
  std::lock_guard l(mu_);
  if (run != run_) return;
  auto it = merged_.find(rec.ID);
  if (it == merged_.end())
    merged_.emplace(rec.ID, rec);
  else
    it->second = MergePrinter(it->second, rec);
}

void Coordinator::Stop() {
  std::optional<core::CancelFunc> cancel;
  std::shared_ptr<core::Signal> done;
  {
    std::lock_guard l(mu_);
    // Taking cancel_ out makes a second Stop return without waiting. Raising run_ below shuts out
    // late records, and the wait happens without mu_ because the task needs it to finish.
    cancel = std::exchange(cancel_, std::nullopt);
    done = done_;
    searching_ = false;
    ++run_;
  }
  if (cancel) {
    (*cancel)();
    done->Wait(core::Context::Background());
  }
}

core::Result<Discovered> Coordinator::AddManual(const core::Context& ctx, std::string_view address) {
  auto rec = scanner_->Probe(ctx, address);
  if (!rec) return rec;
  std::lock_guard l(mu_);
  // The copy in manual_ outlives the next Start, the one in merged_ shows at once. Both overwrite
  // without MergePrinter, so a fresh probe wins whatever the old rank.
  manual_[rec->ID] = *rec;
  merged_[rec->ID] = *rec;
  return rec;
}

std::pair<bool, std::vector<Discovered>> Coordinator::Snapshot() const {
  std::vector<Discovered> list;
  bool searching;
  {
    std::lock_guard l(mu_);
    searching = searching_;
    list.reserve(merged_.size());
    for (const auto& [id, d] : merged_) list.push_back(d);
  }
  return {searching, SortPrinters(list)};
}

std::optional<Discovered> Coordinator::Find(const std::string& id) const {
  std::lock_guard l(mu_);
  auto it = merged_.find(id);
  if (it == merged_.end()) return std::nullopt;
  return it->second;
}

}  // namespace discovery
