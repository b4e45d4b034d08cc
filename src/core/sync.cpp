/*
 * Lets threads sleep until a flag is set, time runs out or a Context ends. Setters change the flag
 * and notify under the mutex, and waiters recheck flag and Context on waking. A Signal stays
 * fired, while a WakeQueue wake is cleared by the one thread that takes it.
 */
#include "src/core/sync.h"

namespace core {

void Signal::Fire() {
  std::lock_guard lk(mu_);
  fired_ = true;
  cv_.notify_all();
}

bool Signal::Fired() const {
  std::lock_guard lk(mu_);
  return fired_;
}

// A hundred years is about 3.2e18 ns, which still fits a signed 64-bit count when added to the
// current time; the largest duration would overflow.
bool Signal::Wait(const Context& ctx) const { return WaitFor(ctx, std::chrono::hours(24 * 365 * 100)); }

bool Signal::WaitFor(const Context& ctx, std::chrono::steady_clock::duration d) const {
  // The callback takes mu_ so that its notification cannot fall between a waiter's check and its
  // sleep. The hook is declared before lk, so the lock is released before the hook is destroyed.
  Hook h = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  waiters_++;
  cv_.wait_for(lk, d, [&] { return fired_ || ctx.Done(); });
  waiters_--;
  return fired_;
}

int Signal::Waiters() const {
  std::lock_guard lk(mu_);
  return waiters_;
}

bool WakeQueue::Post() {
  std::lock_guard lk(mu_);
  if (pending_) return false;
  pending_ = true;
  cv_.notify_all();
  return true;
}

bool WakeQueue::TryTake() {
  std::lock_guard lk(mu_);
  return std::exchange(pending_, false);
}

WakeQueue::Wait WakeQueue::WaitFor(const Context& ctx, std::chrono::steady_clock::duration d) {
  Hook h = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  bool ok = cv_.wait_for(lk, d, [&] { return pending_ || ctx.Done(); });
  // A pending wake wins over a Context that has ended or a timeout, so it is not lost.
  if (pending_) {
    pending_ = false;
    return Wait::kWoken;
  }
  if (ok || ctx.Done()) return Wait::kCanceled;
  return Wait::kTimeout;
}

}  // namespace core
