/*
 * Keeps a tree of shared states behind the Context handles and ends them by cancel call, deadline
 * or parent. Each of these paths leads to CtxState::cancel, which marks the state done, runs its
 * hooks and then marks it settled. A child follows its parent through an ordinary hook, so
 * cancellation travels down the tree on the thread that started it. Deadlines sit in a queue
 * served by one detached thread.
 */
#include "src/core/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace core {

const Error Canceled = NewSentinel("context canceled");
const Error DeadlineExceeded = NewSentinel("context deadline exceeded");

namespace detail {

// A child owns its parent, while the parent knows the child only through a hook with weak
// pointers. That avoids an ownership cycle and lets an abandoned child be freed.
struct CtxState : std::enable_shared_from_this<CtxState> {
  std::shared_ptr<CtxState> parent;  // for values and deadline lookup
  std::optional<MonoTime> deadline;
  const void* key = nullptr;
  std::any value;
  // Set before the state is shared and constant afterwards, which is why it is read without the
  // lock.
  bool cancellable = false;

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  bool done = false;     // ended: Done() and Err() tell
  bool settled = false;  // ended and every hook has run: waiters return
  Error err, cause;
  // Starts at 1 because id 0 means "no registration" in Hook and "none running" in running_id.
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> hooks;
  uint64_t running_id = 0;  // hook being run now, 0 when none
  std::thread::id running_thread;
  Hook parent_hook;  // our registration on the parent

  void cancel(const Error& e, const Error& c);
};

// The first call wins; later ones return at once, even while the hooks are still running.
void CtxState::cancel(const Error& e, const Error& c) {
  std::unique_lock lk(mu);
  if (done) return;
  done = true;
  err = e;
  cause = c ? c : e;
  cv.notify_all();
  // Run hooks one by one outside the lock; Hook::Release waits for a running one.
  while (!hooks.empty()) {
    auto it = hooks.begin();
    running_id = it->first;
    running_thread = std::this_thread::get_id();
    // Taken out of the map before the lock is dropped, since a hook may release other hooks and
    // change the map meanwhile.
    auto fn = std::move(it->second);
    hooks.erase(it);
    lk.unlock();
    fn();
    lk.lock();
    running_id = 0;
    // Wakes a Hook::Release on another thread that waits for this hook to finish.
    cv.notify_all();
  }
  settled = true;
  cv.notify_all();
}

namespace {

// One thread cancels contexts whose deadline passed. Leaked on purpose so it
// outlives static destructors.
class Timers {
 public:
  static Timers& Get() {
    static Timers* t = new Timers();
    return *t;
  }
  // The thread starts with the first deadline. The notify makes it look at the queue again, as the
  // new entry may be due before the one it waits for.
  void Add(MonoTime at, std::weak_ptr<CtxState> s) {
    std::lock_guard lk(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    q_.push(Entry{at, std::move(s)});
    cv_.notify_one();
  }

 private:
  struct Entry {
    MonoTime at;
    std::weak_ptr<CtxState> s;
    // With std::greater this puts the earliest deadline on top of the queue.
    bool operator>(const Entry& o) const { return at > o.at; }
  };
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto at = q_.top().at;
      if (std::chrono::steady_clock::now() < at) {
        // After any wake-up the loop starts over, so an early wake or a newly added entry is
        // handled by the same checks.
        cv_.wait_until(lk, at);
        continue;
      }
      // The queue does not keep contexts alive. An entry stays until its deadline, and if its
      // context is gone by then it is simply dropped.
      auto s = q_.top().s.lock();
      q_.pop();
      if (s) {
        // cancel runs hooks, and a hook may create a context with a deadline, which needs mu_ in
        // Add.
        lk.unlock();
        s->cancel(DeadlineExceeded, Error());
        lk.lock();
      }
    }
  }
  std::mutex mu_;  // guards q_, started_
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> q_;
  bool started_ = false;
};

}  // namespace
}  // namespace detail

using detail::CtxState;

Hook& Hook::operator=(Hook&& o) noexcept {
  if (this != &o) {
    // The old registration must be gone before its id is overwritten, or its hook could no longer
    // be removed.
    Release();
    s_ = std::move(o.s_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void Hook::Release() {
  if (id_ == 0) return;
  auto s = s_.lock();
  // Clearing the id first makes a second Release do nothing.
  uint64_t id = std::exchange(id_, 0);
  s_.reset();
  if (!s) return;
  std::unique_lock lk(s->mu);
  s->hooks.erase(id);
  // A hook can release itself, for instance when linkToParent's hook drops the last reference to
  // the child. Waiting then would block the thread on its own work.
  if (s->running_thread != std::this_thread::get_id()) {
    s->cv.wait(lk, [&] { return s->running_id != id; });
  }
}

Context::Context() : s_(nullptr) {}

bool Context::Done() const {
  if (!s_ || !s_->cancellable) return false;
  std::lock_guard lk(s_->mu);
  return s_->done;
}

Error Context::Err() const {
  if (!s_ || !s_->cancellable) return Error();
  std::lock_guard lk(s_->mu);
  return s_->err;
}

Error Context::Cause() const {
  if (!s_ || !s_->cancellable) return Error();
  std::lock_guard lk(s_->mu);
  return s_->cause;
}

std::optional<MonoTime> Context::Deadline() const {
  // The nearest deadline found is also the earliest, because WithDeadline stores one only when it
  // is sooner than the parent's.
  for (auto* s = s_.get(); s; s = s->parent.get()) {
    if (!s->cancellable) return std::nullopt;  // WithoutCancel cuts deadlines too
    if (s->deadline) return s->deadline;
  }
  return std::nullopt;
}

bool Context::WaitUntil(MonoTime t) const {
  if (!s_ || !s_->cancellable) {
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock lk(s_->mu);
  // The first notification in cancel comes when only done is set, so the predicate tests settled
  // and keeps waiting until the hooks have run.
  return s_->cv.wait_until(lk, t, [&] { return s_->settled; });
}

void Context::Wait() const {
  if (!s_ || !s_->cancellable) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->settled; });
}

Hook Context::OnDone(std::function<void()> fn) const {
  if (!s_ || !s_->cancellable) return Hook();
  std::unique_lock lk(s_->mu);
  if (s_->done) {
    // fn runs unlocked so that it can call Done() or Err() on this same context.
    lk.unlock();
    fn();
    return Hook();
  }
  uint64_t id = s_->next_id++;
  s_->hooks.emplace(id, std::move(fn));
  return Hook(s_, id);
}

const std::any* Context::Value(const void* key) const {
  for (auto* s = s_.get(); s; s = s->parent.get()) {
    // Keys are compared by address, and the nearest ancestor that has the key hides those further
    // up.
    if (s->key == key && s->value.has_value()) return &s->value;
  }
  return nullptr;
}

void CancelFunc::operator()(const Error& cause) const {
  if (s_) s_->cancel(Canceled, cause);
}

namespace {
// The child ends when the parent does, with the parent's error and cause.
void linkToParent(const std::shared_ptr<CtxState>& s, const Context& parent) {
  if (!parent.state() || !parent.state()->cancellable) return;
  std::weak_ptr<CtxState> w = s;
  std::weak_ptr<CtxState> wp = parent.state();
  // The hook is stored in the parent, so a strong pointer to the parent here would keep it alive
  // through itself.
  s->parent_hook = parent.OnDone([w, wp] {
    auto c = w.lock();
    auto p = wp.lock();
    if (!c || !p) return;
    Error e, cause;
    {
      // Copied under the parent's lock and used after it is released, so the child's hooks are
      // free to query the parent.
      std::lock_guard lk(p->mu);
      e = p->err;
      cause = p->cause;
    }
    c->cancel(e, cause);
  });
}

std::shared_ptr<CtxState> newChild(const Context& parent) {
  auto s = std::make_shared<CtxState>();
  s->parent = parent.state();
  s->cancellable = true;
  linkToParent(s, parent);
  return s;
}
}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = newChild(parent);
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline) {
  auto pd = parent.Deadline();
  // The parent ends first anyway: with a parent due in 1 s and a request for 5 s, no timer entry
  // is needed.
  if (pd && *pd <= deadline) return WithCancel(parent);
  auto s = newChild(parent);
  s->deadline = deadline;
  // A deadline already past ends the context before it is returned, without a trip through the
  // timer thread.
  if (std::chrono::steady_clock::now() >= deadline) {
    s->cancel(DeadlineExceeded, Error());
  } else {
    detail::Timers::Get().Add(deadline, s);
  }
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::steady_clock::duration d) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + d);
}

Context WithoutCancel(const Context& parent) {
  auto s = std::make_shared<CtxState>();
  s->parent = parent.state();
  s->cancellable = false;
  return Context(s);
}

Context WithValue(const Context& parent, const void* key, std::any value) {
  auto s = std::make_shared<CtxState>();
  s->parent = parent.state();
  s->key = key;
  s->value = std::move(value);
  // Cancellation passes through: share the parent's fate by making this a
  // cancellable child when the parent is.
  if (parent.state() && parent.state()->cancellable) {
    s->cancellable = true;
    linkToParent(s, parent);
  }
  return Context(s);
}

// WaitFor returns true only once the hooks have finished, so an early return here also means they
// are done.
Error Sleep(const Context& ctx, std::chrono::steady_clock::duration d) {
  if (ctx.WaitFor(d)) return ctx.Err();
  return Error();
}

}  // namespace core
