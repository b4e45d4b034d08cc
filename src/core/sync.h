// Small synchronisation helpers that also honour a Context.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "src/core/context.h"

namespace core {

// A one-shot signal: fired once, observed by any number of waiters.
class Signal {
 public:
  void Fire();
  bool Fired() const;
  // Waits until fired or ctx ends; true when fired.
  bool Wait(const Context& ctx) const;
  // Waits at most d; true when fired.
  bool WaitFor(const Context& ctx, std::chrono::steady_clock::duration d) const;
  // How many threads wait on it right now: lets a test see that a task is
  // parked on it instead of guessing with a sleep.
  int Waiters() const;

 private:
  mutable std::mutex mu_;  // guards fired_, waiters_
  mutable std::condition_variable cv_;
  bool fired_ = false;
  mutable int waiters_ = 0;
};

// A wake-up queue of capacity one: posting while a wake is pending is a no-op.
class WakeQueue {
 public:
  enum class Wait { kWoken, kTimeout, kCanceled };
  // Posts a wake; false when one was already pending.
  bool Post();
  // Takes a pending wake without waiting.
  bool TryTake();
  // Waits up to d for a wake (taking it), or until ctx ends.
  Wait WaitFor(const Context& ctx, std::chrono::steady_clock::duration d);

 private:
  std::mutex mu_;  // guards pending_
  std::condition_variable cv_;
  bool pending_ = false;
};

}  // namespace core
