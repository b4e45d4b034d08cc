#include "src/core/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "src/core/clock.h"
#include "src/core/sync.h"
#include "tests/support/expect_ok.h"

using namespace std::chrono_literals;

namespace {

const core::Error kStop = core::NewSentinel("stop requested");

TEST(Context, BackgroundNeverEnds) {
  core::Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_OK(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(Context, CancelEndsChildrenWithCause) {
  auto [parent, cancel] = core::WithCancel(core::Context());
  auto [child, childCancel] = core::WithCancel(parent);
  auto grandchild = core::WithValue(child, &kStop, 7);
  cancel(kStop);
  EXPECT_TRUE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(core::Is(child.Err(), core::Canceled));
  EXPECT_TRUE(core::Is(grandchild.Cause(), kStop));
  // A second cancel does not change the cause.
  cancel(core::New("later"));
  EXPECT_TRUE(core::Is(parent.Cause(), kStop));
}

TEST(Context, CancellingChildLeavesParentRunning) {
  auto [parent, cancel] = core::WithCancel(core::Context());
  auto [child, childCancel] = core::WithCancel(parent);
  childCancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  cancel();
}

TEST(Context, DeadlineEndsWithDeadlineExceededAndRunsHooks) {
  auto [ctx, cancel] = core::WithTimeout(core::Context(), 20ms);
  std::atomic<bool> hook{false};
  auto h = ctx.OnDone([&] { hook = true; });
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_TRUE(core::Is(ctx.Err(), core::DeadlineExceeded));
  EXPECT_TRUE(hook.load());
  ASSERT_TRUE(ctx.Deadline());
}

TEST(Context, WaitersReturnOnlyAfterTheHooksRan) {
  for (bool byDeadline : {false, true}) {
    SCOPED_TRACE(byDeadline ? "deadline" : "cancel");
    // Long enough that the hook is registered before it passes: a hook added
    // to an ended context runs at once on this thread and would wait on the
    // gate for ever.
    auto [ctx, cancel] =
        byDeadline ? core::WithTimeout(core::Context(), 500ms) : core::WithCancel(core::Context());
    core::Signal started, gate;
    std::atomic<bool> finished{false};
    auto h = ctx.OnDone([&] {
      started.Fire();
      gate.Wait(core::Context());
      finished = true;
    });
    std::thread canceller([c = cancel, byDeadline] {
      if (!byDeadline) c();
    });
    ASSERT_TRUE(started.WaitFor(core::Context(), 5s));
    EXPECT_TRUE(ctx.Done()) << "the end is visible while hooks run";
    EXPECT_FALSE(ctx.WaitFor(20ms)) << "a waiter waits for the running hook";
    gate.Fire();
    EXPECT_TRUE(ctx.WaitFor(5s));
    EXPECT_TRUE(finished.load());
    canceller.join();
  }
}

TEST(Context, ChildDeadlineNeverLaterThanParent) {
  auto [parent, c1] = core::WithTimeout(core::Context(), 1h);
  auto [child, c2] = core::WithTimeout(parent, 5h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
}

TEST(Context, WithoutCancelKeepsValuesButNotCancellation) {
  auto [parent, cancel] = core::WithTimeout(core::Context(), 1h);
  auto withVal = core::WithValue(parent, &kStop, std::string("v"));
  auto detached = core::WithoutCancel(withVal);
  cancel();
  EXPECT_TRUE(withVal.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline());
  ASSERT_NE(detached.ValueAs<std::string>(&kStop), nullptr);
  EXPECT_EQ(*detached.ValueAs<std::string>(&kStop), "v");
  // A cancellable child of a detached context works on its own.
  auto [c, cc] = core::WithCancel(detached);
  cc();
  EXPECT_TRUE(c.Done());
}

TEST(Context, HookRunsOnceAtOnceWhenAlreadyDoneAndNotAfterRelease) {
  auto [ctx, cancel] = core::WithCancel(core::Context());
  int released = 0, kept = 0;
  {
    auto h = ctx.OnDone([&] { released++; });
  }
  auto h2 = ctx.OnDone([&] { kept++; });
  cancel();
  cancel();
  EXPECT_EQ(released, 0);
  EXPECT_EQ(kept, 1);
  int late = 0;
  auto h3 = ctx.OnDone([&] { late++; });
  EXPECT_EQ(late, 1);
}

TEST(Context, ReleaseWaitsForRunningHook) {
  // After Release returns, the hook has either finished or will never run,
  // so its captures may be destroyed.
  for (int i = 0; i < 200; i++) {
    auto [ctx, cancel] = core::WithCancel(core::Context());
    std::atomic<int> started{0}, finished{0};
    core::Hook h = ctx.OnDone([&] {
      started = 1;
      std::this_thread::sleep_for(50us);
      finished = 1;
    });
    std::thread t([c = cancel] { c(); });
    h.Release();
    int s1 = started.load(), f1 = finished.load();
    t.join();
    EXPECT_EQ(s1, f1);
    EXPECT_EQ(started.load(), s1);
  }
}

TEST(Context, SleepIsCutShortByCancel) {
  auto [ctx, cancel] = core::WithCancel(core::Context());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  auto err = core::Sleep(ctx, 10s);
  t.join();
  EXPECT_TRUE(core::Is(err, core::Canceled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_OK(core::Sleep(core::Context(), 1ms));
}

TEST(Sync, SignalFiresOnceForAllWaiters) {
  core::Signal s;
  std::atomic<int> woke{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; i++) ts.emplace_back([&] { woke += s.Wait(core::Context()) ? 1 : 0; });
  s.Fire();
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke.load(), 3);
  EXPECT_TRUE(s.Fired());
}

TEST(Sync, SignalWaitEndsWithContext) {
  core::Signal s;
  auto [ctx, cancel] = core::WithCancel(core::Context());
  cancel();
  EXPECT_FALSE(s.Wait(ctx));
}

TEST(Sync, WakeQueueHoldsOneWake) {
  core::WakeQueue q;
  EXPECT_TRUE(q.Post());
  EXPECT_FALSE(q.Post());  // capacity one
  EXPECT_EQ(q.WaitFor(core::Context(), 1h), core::WakeQueue::Wait::kWoken);
  EXPECT_EQ(q.WaitFor(core::Context(), 1ms), core::WakeQueue::Wait::kTimeout);
  auto [ctx, cancel] = core::WithCancel(core::Context());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(5ms);
    c();
  });
  EXPECT_EQ(q.WaitFor(ctx, 1h), core::WakeQueue::Wait::kCanceled);
  t.join();
  EXPECT_FALSE(q.TryTake());
  q.Post();
  EXPECT_TRUE(q.TryTake());
}

TEST(Clock, FakeClockSleepAdvancesWithoutWaiting) {
  core::FakeClock clock;
  auto sleep = clock.SleepFn();
  auto wall0 = clock.Wall();
  auto mono0 = clock.Mono();
  EXPECT_OK(sleep(core::Context(), 90s));
  EXPECT_EQ(clock.Wall() - wall0, 90s);
  EXPECT_EQ(clock.Mono() - mono0, 90s);
  auto [ctx, cancel] = core::WithCancel(core::Context());
  cancel();
  EXPECT_TRUE(core::Is(sleep(ctx, 1s), core::Canceled));
  EXPECT_EQ(clock.Sleeps().size(), 1u);
  EXPECT_EQ(core::UnixMs(core::FromUnixMs(1234567)), 1234567);
}

}  // namespace
