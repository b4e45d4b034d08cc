/*
 * Supplies real clocks and sleep as function objects, and a fake clock whose reading, advancing
 * and sleeping share one mutex. The fake's functions capture this, so the FakeClock must outlive
 * them.
 */
#include "src/core/clock.h"

namespace core {

WallClock SystemWall() {
  return [] { return std::chrono::system_clock::now(); };
}
MonoClock SystemMono() {
  return [] { return std::chrono::steady_clock::now(); };
}
SleepFunc RealSleep() {
  return [](const Context& ctx, Millis d) { return Sleep(ctx, d); };
}

int64_t UnixMs(WallTime t) { return std::chrono::duration_cast<Millis>(t.time_since_epoch()).count(); }
WallTime FromUnixMs(int64_t ms) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(Millis(ms)));
}

// Only differences in monotonic time matter; starting at one hour leaves room to subtract before
// reaching zero.
FakeClock::FakeClock(WallTime wall_start) : wall_(wall_start), mono_(MonoTime(std::chrono::hours(1))) {}

WallTime FakeClock::Wall() const {
  std::lock_guard lk(mu_);
  return wall_;
}
MonoTime FakeClock::Mono() const {
  std::lock_guard lk(mu_);
  return mono_;
}
// Moves both clocks by the same step. Context deadlines do not follow, because they read
// steady_clock directly.
void FakeClock::Advance(Millis d) {
  std::lock_guard lk(mu_);
  wall_ += d;
  mono_ += d;
}
std::vector<Millis> FakeClock::Sleeps() const {
  std::lock_guard lk(mu_);
  return sleeps_;
}
WallClock FakeClock::WallFn() {
  return [this] { return Wall(); };
}
MonoClock FakeClock::MonoFn() {
  return [this] { return Mono(); };
}
SleepFunc FakeClock::SleepFn() {
  return [this](const Context& ctx, Millis d) -> Error {
    // An ended context neither records the sleep nor moves time.
    if (ctx.Done()) return ctx.Err();
    std::lock_guard lk(mu_);
    sleeps_.push_back(d);
    wall_ += d;
    mono_ += d;
    return Error();
  };
}

}  // namespace core
