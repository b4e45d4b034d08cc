// The discovery coordinator behind the setup page: at most one background
// search at a time, records merged as they arrive, printers added by
// address kept for the coordinator's life, sorted snapshots and look-ups.
//
// Lock order: the scanner's result lock, then mu_ (the found-callback takes
// mu_). No scanner operation runs while mu_ is held.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/core/clock.h"
#include "src/core/context.h"
#include "src/core/sync.h"
#include "src/discovery/scanner.h"

namespace discovery {

// Which of two records for one id wins; the winner is taken whole.
printer::Discovered MergePrinter(const std::optional<printer::Discovered>& existing,
                                 const printer::Discovered& incoming);
// Rank first, then LAN first, then lower-cased name; stable.
std::vector<printer::Discovered> SortPrinters(const std::vector<printer::Discovered>& list);

// Starts a search task on a new thread; may throw std::system_error when no
// thread can be made.
using TaskStarter = std::function<std::jthread(std::function<void()> task)>;

class Coordinator {
 public:
  // An empty start makes a plain std::jthread; logf (may be empty) hears of
  // a search whose task could not be started.
  Coordinator(std::shared_ptr<const Scanner> scanner, std::chrono::milliseconds timeout,
              TaskStarter start = {}, core::LogFunc logf = {});
  // Stops the running search.
  ~Coordinator();
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  // Starts a new search bounded by ctx, replacing any running one. When its
  // task cannot be started the search ends at once (not searching).
  void Start(const core::Context& ctx);
  // Ends the running search and waits for its task.
  void Stop();
  // Probes one address and keeps the printer; Probe's errors unchanged.
  core::Result<printer::Discovered> AddManual(const core::Context& ctx, std::string_view address);
  // Whether a search runs, and the current records sorted.
  std::pair<bool, std::vector<printer::Discovered>> Snapshot() const;
  std::optional<printer::Discovered> Find(const std::string& id) const;

 private:
  void add(uint64_t run, const printer::Discovered& rec);

  std::shared_ptr<const Scanner> scanner_;
  std::chrono::milliseconds timeout_;
  TaskStarter start_;
  core::LogFunc logf_;

  mutable std::mutex mu_;  // guards every field below
  uint64_t run_ = 0;
  std::optional<core::CancelFunc> cancel_;
  std::shared_ptr<core::Signal> done_;
  bool searching_ = false;
  std::map<std::string, printer::Discovered> merged_;
  std::map<std::string, printer::Discovered> manual_;
  // Search tasks; finished ones are joined when the next search starts.
  std::vector<std::pair<std::shared_ptr<core::Signal>, std::jthread>> tasks_;
};

// The coordinator's default search limit.
inline constexpr std::chrono::milliseconds kSearchTimeout{10'000};

}  // namespace discovery
