// Injectable clocks, sleep and log functions.
//
// Long-lived objects take these at construction; empty members mean the
// system clock, a real sleep cut short by cancellation, and a discarded log.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "src/core/context.h"

namespace core {

using WallTime = std::chrono::system_clock::time_point;
using Millis = std::chrono::milliseconds;

using WallClock = std::function<WallTime()>;
using MonoClock = std::function<MonoTime()>;
// Sleeps d unless ctx ends; returns ctx.Err() when cut short.
using SleepFunc = std::function<Error(const Context&, Millis)>;
// Receives one finished log line (no trailing newline).
using LogFunc = std::function<void(std::string_view)>;

WallClock SystemWall();
MonoClock SystemMono();
SleepFunc RealSleep();

// Unix milliseconds of a wall time.
int64_t UnixMs(WallTime t);
WallTime FromUnixMs(int64_t ms);

template <class... Args>
void Logf(const LogFunc& log, fmt::format_string<Args...> f, Args&&... args) {
  if (log) log(fmt::format(f, std::forward<Args>(args)...));
}

// A manual clock for tests: Sleep advances time at once and records the
// duration; nothing waits for real.
class FakeClock {
 public:
  explicit FakeClock(WallTime wall_start = FromUnixMs(1'760'000'000'000));
  WallTime Wall() const;
  MonoTime Mono() const;
  void Advance(Millis d);
  std::vector<Millis> Sleeps() const;

  WallClock WallFn();
  MonoClock MonoFn();
  SleepFunc SleepFn();

 private:
  mutable std::mutex mu_;  // guards everything below
  WallTime wall_;
  MonoTime mono_;
  std::vector<Millis> sleeps_;
};

}  // namespace core
