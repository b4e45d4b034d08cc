// A tool's wait for its stop request, taken from the platform's stop
// requests of the person at the terminal: SIGTERM, SIGINT or the terminal
// hanging up on Linux; Ctrl+C, Ctrl+Break or the console closing on Windows.
#pragma once

#include <chrono>
#include <optional>

#include "src/core/context.h"
#include "src/core/sync.h"
#include "src/platform/service_host.h"

namespace tools {

class StopSignal {
 public:
  // Construct before the work starts: a request that comes before then ends
  // the process as the system's default would.
  StopSignal() : requests_(platform::StopFrom::Console, [this] { stop_.Fire(); }) {}

  // Waits for the stop request until `until` (none: for ever); true when
  // it came.
  bool Wait(std::optional<std::chrono::steady_clock::time_point> until = std::nullopt) {
    auto ctx = core::Context::Background();
    if (!until) return stop_.Wait(ctx);
    auto left = *until - std::chrono::steady_clock::now();
    if (left <= left.zero()) return stop_.Fired();
    return stop_.WaitFor(ctx, left);
  }

 private:
  core::Signal stop_;
  // Last: its watch thread may fire stop_ until it is gone.
  platform::StopRequests requests_;
};

}  // namespace tools
