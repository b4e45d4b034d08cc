// Cancellation contexts.
//
// A Context ends when it is cancelled, when its deadline passes or when its
// parent ends. Code that blocks checks Done(), waits with WaitFor/WaitUntil,
// or registers a hook with OnDone (for example to shut down a socket that
// another thread is blocked on). Contexts are cheap handles and thread-safe.
// Deadlines use the monotonic clock and are enforced by one timer thread, so
// hooks also run when a deadline passes.
//
// Order at the end: Done() and Err() report it at once, also while the hooks
// run (so a hook that wakes a waiter finds the end visible). Wait, WaitFor
// and WaitUntil return only after every hook registered before the end has
// finished: a thread that saw its wait end may close what a hook shuts down.
// Hooks run one at a time on the thread that ended the context (the timer
// thread for a deadline) and must not wait for their own context.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "src/core/error.h"

namespace core {

using MonoTime = std::chrono::steady_clock::time_point;

// Err() of a cancelled context.
extern const Error Canceled;
// Err() of a context whose deadline passed.
extern const Error DeadlineExceeded;

namespace detail {
struct CtxState;
}

// Removes an OnDone registration when released or destroyed. Removal waits
// for the hook if it is running on another thread, so the hook's captures may
// be destroyed right after.
class Hook {
 public:
  Hook() = default;
  Hook(std::weak_ptr<detail::CtxState> s, uint64_t id) : s_(std::move(s)), id_(id) {}
  Hook(Hook&& o) noexcept : s_(std::move(o.s_)), id_(std::exchange(o.id_, 0)) {}
  Hook& operator=(Hook&& o) noexcept;
  Hook(const Hook&) = delete;
  Hook& operator=(const Hook&) = delete;
  ~Hook() { Release(); }
  void Release();

 private:
  std::weak_ptr<detail::CtxState> s_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The background context: never ends.
  Context();
  static Context Background() { return Context(); }

  bool Done() const;
  // Empty until the context ends; then Canceled or DeadlineExceeded.
  Error Err() const;
  // The cause given to the cancel function, or Err() when none was given.
  Error Cause() const;
  std::optional<MonoTime> Deadline() const;

  // Block until the context has ended and its hooks have run, or the time
  // passes; true in the first case.
  bool WaitUntil(MonoTime t) const;
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    return WaitUntil(std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
  }
  void Wait() const;

  // Runs fn once when the context ends; at once (on this thread) when it has
  // already ended. Never runs for the background context.
  [[nodiscard]] Hook OnDone(std::function<void()> fn) const;

  // A value stored with WithValue on this context or an ancestor.
  const std::any* Value(const void* key) const;
  template <class T>
  const T* ValueAs(const void* key) const {
    const std::any* a = Value(key);
    return a ? std::any_cast<T>(a) : nullptr;
  }

  explicit Context(std::shared_ptr<detail::CtxState> s) : s_(std::move(s)) {}
  const std::shared_ptr<detail::CtxState>& state() const { return s_; }

 private:
  std::shared_ptr<detail::CtxState> s_;
};

// Cancels its context (idempotent); the first cause wins.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<detail::CtxState> s) : s_(std::move(s)) {}
  void operator()(const Error& cause = Error()) const;

 private:
  std::shared_ptr<detail::CtxState> s_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::steady_clock::duration d);
// A child that keeps the parent's values but never ends with it.
Context WithoutCancel(const Context& parent);
Context WithValue(const Context& parent, const void* key, std::any value);

// Waits for d unless ctx ends first; returns ctx.Err() when it ended.
Error Sleep(const Context& ctx, std::chrono::steady_clock::duration d);

}  // namespace core
