// The runner's start/stop protocol and its loop on real threads. Waits are
// recorded on fake time and end early only through the wake queue, the
// run's cancellation or a short real bound.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "tests/runner/fakes.h"
#include "tests/support/eventually.h"
#include "tests/support/expect_ok.h"

namespace station {
namespace {

using testsupport::Eventually;

using namespace station::testing;
using namespace std::chrono_literals;

class RunnerTest : public FakeStationTest {
 protected:
  void save() { ASSERT_OK(store->Save(Station("st-1", "tok-1", LanProfile("127.0.0.1:9100")))); }
  void build() {
    RunnerOptions o = fakeOptions();
    o.Sleep = [this](const core::Context& ctx, core::Millis d, core::WakeQueue& wake) {
      int n;
      {
        std::lock_guard lk(mu);
        sleeps.push_back(d.count());
        sleepers.push_back(std::this_thread::get_id());
        // Put back at once: only whether this wait would end early is noted.
        const bool pending = wake.TryTake();
        if (pending) wake.Post();
        wokenAtStart.push_back(pending);
        n = static_cast<int>(sleeps.size());
      }
      if (onSleep) onSleep(n);
      clock.Advance(d);
      (void)wake.WaitFor(ctx, realWait);
    };
    o.DestroyWait = destroyWait;
    runner = NewRunner(o);
  }
  size_t claims() {
    std::lock_guard lk(api.mu);
    return api.claims.size();
  }
  std::vector<int64_t> sleepsSoFar() {
    std::lock_guard lk(mu);
    return sleeps;
  }
  std::vector<std::thread::id> sleepersSoFar() {
    std::lock_guard lk(mu);
    return sleepers;
  }
  std::vector<bool> wokenAtStartSoFar() {
    std::lock_guard lk(mu);
    return wokenAtStart;
  }
  // Ends the run and joins every loop, so nothing moves the counts after.
  void stopAndJoin() {
    EXPECT_TRUE(runner->Stop()->WaitFor(core::Context(), 5s));
    runner.reset();
  }
  std::string sealedToken() {
    // The sealed text is the only "dpapi:" string of the state file.
    std::string doc = *config::File(dir.File("config.json")).Load().value();
    auto at = doc.find("dpapi:");
    return doc.substr(at, doc.find('"', at) - at);
  }

  std::chrono::milliseconds realWait = 10s;
  std::optional<core::Millis> destroyWait;
  std::function<void(int)> onSleep;
  std::mutex mu;  // guards sleeps, sleepers, wokenAtStart
  std::vector<int64_t> sleeps;
  std::vector<std::thread::id> sleepers;  // the thread of each wait
  std::vector<bool> wokenAtStart;         // whether a wake was already pending as each wait began
  std::unique_ptr<Runner> runner;
};

TEST(SleepOrWake, EndsOnTheFirstOfWakeCancelOrTime) {
  core::WakeQueue wake;
  auto [ctx, cancel] = core::WithCancel(core::Context());
  // A pending wake ends the wait at once and is consumed; several posts are one.
  wake.Post();
  wake.Post();
  auto t0 = std::chrono::steady_clock::now();
  sleepOrWake(ctx, core::Millis(60000), wake);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_FALSE(wake.TryTake()) << "the wake was consumed";
  // The duration passing ends it.
  t0 = std::chrono::steady_clock::now();
  sleepOrWake(ctx, core::Millis(20), wake);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 20ms);
  // Cancellation ends it.
  cancel();
  t0 = std::chrono::steady_clock::now();
  sleepOrWake(ctx, core::Millis(60000), wake);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST_F(RunnerTest, StopSignals) {
  save();
  build();
  auto never = runner->Stop();
  EXPECT_TRUE(never->Fired()) << "never started: already closed";
  EXPECT_EQ(Headline(runner->Snapshot()).Line, "stopped");

  runner->Start();
  // The poll is recorded once its answer is read, a moment after the service saw it.
  ASSERT_TRUE(Eventually([&] { return runner->Snapshot().LastPollAt.has_value(); }));
  auto a = runner->Stop();
  auto b = runner->Stop();
  EXPECT_EQ(a, b);
  EXPECT_TRUE(a->WaitFor(core::Context(), 5s));
  State st = runner->Snapshot();
  EXPECT_FALSE(st.Running);
  EXPECT_TRUE(st.LastPollAt.has_value()) << "Stop keeps the rest of the state";
  EXPECT_EQ(Headline(st).Line, "stopped");
}

TEST_F(RunnerTest, NoSavedStationEndsTheRun) {
  build();
  EXPECT_EQ(Headline(runner->Snapshot()).Line, "unpaired");
  runner->Start();
  // The loop ends the run by itself; Stop only hands back its end signal.
  ASSERT_TRUE(Eventually([&] { return !runner->Running(); }));
  EXPECT_EQ(Headline(runner->Snapshot()).Line, "unpaired");
  EXPECT_FALSE(runner->Snapshot().Running);
  EXPECT_TRUE(runner->Stop()->WaitFor(core::Context(), 5s));
  EXPECT_EQ(claims(), 0u);
  EXPECT_TRUE(sleepsSoFar().empty()) << "no iteration and no wait";
}

TEST_F(RunnerTest, RotatedTokenStartsTheRefusalCountAgain) {
  save();
  api.claimScript = {FakeAPI::Refused(std::string(AuthTokenInvalid))};
  onSleep = [&](int n) {
    // After two refusals the store gets a new token for the same station.
    if (n == 2) {
      EXPECT_OK(store->Save(Station("st-1", "tok-2", LanProfile("127.0.0.1:9100"))));
    }
  };
  realWait = 0ms;
  build();
  runner->Start();
  // Three refusals with the new token revoke; with the count kept across the
  // rotation the first one would.
  ASSERT_TRUE(Eventually([&] { return !runner->Running(); }));
  EXPECT_EQ(sleepsSoFar(), (std::vector<int64_t>{2000, 5000, 2000, 5000}));
  EXPECT_EQ(Headline(runner->Snapshot()).Line, "revoked");
  std::lock_guard lk(api.mu);
  ASSERT_EQ(api.claims.size(), 5u);
  EXPECT_EQ(api.claims[1].creds.Token, "tok-1");
  EXPECT_EQ(api.claims[2].creds.Token, "tok-2");
}

TEST_F(RunnerTest, FaultInsideAnIterationIsContainedWithItsBackOff) {
  save();
  std::atomic<int> calls{0};
  api.onClaim = [&] {
    if (calls++ == 0) throw std::runtime_error("claim exploded");
  };
  std::promise<void> twoWaits;
  onSleep = [&](int n) {
    if (n == 2) twoWaits.set_value();
  };
  realWait = 0ms;
  build();
  runner->Start();
  ASSERT_EQ(twoWaits.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(runner->Running()) << "the loop goes on";
  std::vector<int64_t> got = sleepsSoFar();
  got.resize(2);
  EXPECT_EQ(got, (std::vector<int64_t>{10000, 5000}))
      << "the fault waits 10 s, the next claim answers normally";
  EXPECT_EQ(log.count("station iteration failed: claim exploded"), 1);
  EXPECT_TRUE(runner->Stop()->WaitFor(core::Context(), 5s));
}

TEST_F(RunnerTest, DestroyingWaitsForAStuckLoopOnlyUpToItsLimit) {
  save();
  std::promise<void> inClaim;
  core::Signal release;
  api.onClaim = [&] {
    inClaim.set_value();
    release.Wait(core::Context());  // a collaborator that ignores cancellation
  };
  destroyWait = 200ms;
  build();
  runner->Start();
  ASSERT_EQ(inClaim.get_future().wait_for(5s), std::future_status::ready);
  auto done = runner->Stop();
  const auto t0 = std::chrono::steady_clock::now();
  runner.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_FALSE(done->Fired());
  EXPECT_EQ(log.count("runner loop did not end within 200 ms; leaving it to finish"), 1);
  // The loop left behind still ends and signals.
  release.Fire();
  EXPECT_TRUE(done->WaitFor(core::Context(), 5s));
}

TEST_F(RunnerTest, UnreadableStationBacksOffAndStartsOverAfterALoad) {
  save();
  const std::string sealed = sealedToken();
  sealer->Force(sealed, platform::OpenedKind::Unavailable);
  realWait = 0ms;
  std::promise<void> enough;
  onSleep = [&](int n) {
    if (n == 7) {
      EXPECT_EQ(Headline(runner->Snapshot()).Line, "unreadable");
      sealer->Force(sealed, platform::OpenedKind::Opened);  // the next load works
    }
    if (n == 8) sealer->Force(sealed, platform::OpenedKind::Unavailable);
    if (n == 9) enough.set_value();
  };
  build();
  runner->Start();
  ASSERT_EQ(enough.get_future().wait_for(5s), std::future_status::ready);
  runner->Stop()->WaitFor(core::Context(), 5s);
  std::vector<int64_t> got = sleepsSoFar();
  got.resize(9);
  EXPECT_EQ(got, (std::vector<int64_t>{2000, 5000, 15000, 30000, 60000, 300000, 300000, 5000, 2000}));
  EXPECT_GE(log.count("saved station cannot be read this time; retrying"), 7);
}

TEST_F(RunnerTest, StartTwiceWakesTheOneLoop) {
  save();
  build();
  runner->Start();
  ASSERT_TRUE(Eventually([&] { return claims() == 1 && sleepsSoFar().size() == 1; }));
  runner->Start();
  ASSERT_TRUE(Eventually([&] { return claims() == 2; })) << "the wait was cut short";
  // The loop that claimed again is back in its wait, with no wake left over.
  ASSERT_TRUE(Eventually([&] { return sleepsSoFar().size() == 2; }));
  std::vector<std::thread::id> by = sleepersSoFar();
  EXPECT_EQ(by[0], by[1]) << "the first loop claimed again, not a second one";
  EXPECT_EQ(wokenAtStartSoFar(), (std::vector<bool>{false, false}));
  stopAndJoin();
  EXPECT_EQ(claims(), 2u) << "one loop only";
  EXPECT_EQ(sleepersSoFar().size(), 2u);
}

TEST_F(RunnerTest, NewLoopWaitsForThePreviousFinalDelivery) {
  save();
  PendingReport r;
  r.JobID = "left-over";
  r.Attempt = 1;
  r.StationID = "st-1";
  r.TokenID = TokenIDOf("tok-1");
  r.Printed = true;
  r.Retryable = true;
  r.CreatedAtMs = core::UnixMs(clock.Wall());
  store->Record(Credentials{"st-1", "http://127.0.0.1:1", "tok-1"}, r);
  api.reportScript = {ReportResult{}};  // retry: stays pending through the first loop
  build();
  runner->Start();
  ASSERT_TRUE(Eventually([&] { return claims() == 1; }));

  // The final delivery of the first loop is held until released.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> finalCalls{0};
  {
    std::lock_guard lk(api.mu);
    api.reportScript = {ReportResult{ReportOutcome::Delivered, std::nullopt, ""}};
  }
  {
    std::lock_guard lk(api.mu);
    api.onReport = [&](int64_t timeoutMs) {
      if (timeoutMs > 0) {  // only the final pass bounds its reports
        finalCalls++;
        released.wait();
      }
    };
  }
  auto first = runner->Stop();
  ASSERT_TRUE(Eventually([&] { return finalCalls.load() == 1; }));
  runner->Start();
  EXPECT_TRUE(runner->Running());
  // The new loop parks on the first one's end before it does anything.
  ASSERT_TRUE(Eventually([&] { return first->Waiters() == 1; })) << "the new loop waits for the first";
  EXPECT_EQ(claims(), 1u) << "the new loop has not begun";
  EXPECT_FALSE(first->Fired());
  release.set_value();
  EXPECT_TRUE(first->WaitFor(core::Context(), 5s));
  ASSERT_TRUE(Eventually([&] { return claims() == 2; }));
  EXPECT_TRUE(store->PendingReports().empty());
  {
    std::lock_guard lk(api.mu);
    api.onReport = nullptr;
  }
  runner->Stop()->WaitFor(core::Context(), 5s);
}

TEST_F(RunnerTest, PrinterChangedWakesOnceAndForcesACheck) {
  save();
  // Changes arrive while the loop waits: the first wait holds until all three
  // are in, so the loop cannot take one of them early.
  std::promise<void> waiting, changed;
  std::shared_future<void> changedF = changed.get_future().share();
  onSleep = [&](int n) {
    if (n == 1) {
      waiting.set_value();
      changedF.wait();
    }
  };
  build();
  runner->Start();
  ASSERT_EQ(waiting.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(claims(), 1u);
  for (int i = 0; i < 3; i++) runner->PrinterChanged();
  changed.set_value();
  ASSERT_TRUE(Eventually([&] { return claims() == 2 && sleepsSoFar().size() == 2; }));
  // The second wait began with no wake left to end it early.
  EXPECT_EQ(wokenAtStartSoFar(), (std::vector<bool>{false, false}));
  stopAndJoin();
  EXPECT_EQ(claims(), 2u) << "several changes end one wait";
  std::lock_guard lk(printer.mu);
  EXPECT_EQ(printer.checks.size(), 2u) << "the fresh cached status was not reused";
}

TEST_F(RunnerTest, RejectionShowsItsMessageUntilTheNetworkFails) {
  save();
  ClaimOutcome rej;
  rej.Kind = OutcomeKind::Rejected;
  rej.Status = 426;
  rej.Message = "Actualizá la app";
  ClaimOutcome down;
  down.Kind = OutcomeKind::Failed;
  api.claimScript = {rej, down};
  build();
  runner->Start();
  ASSERT_TRUE(Eventually([&] { return claims() == 1 && Headline(runner->Snapshot()).Line == "rejected"; }));
  EXPECT_EQ(Headline(runner->Snapshot()).Text, "Actualizá la app");
  runner->Wake();
  ASSERT_TRUE(Eventually([&] { return Headline(runner->Snapshot()).Line == "no_internet"; }));
  EXPECT_EQ(sleepsSoFar().front(), 60000);
  runner->Stop();
}

// Page-facing operations from several threads while the loop prints.
TEST_F(RunnerTest, ConcurrentPageOperations) {
  save();
  realWait = 1ms;
  // The same job is offered on every claim, to every loop.
  api.claimScript = {FakeAPI::Active({Job("j1")})};
  build();
  runner->Start();
  std::atomic<bool> done{false};
  std::vector<std::jthread> page;
  page.emplace_back([&] {
    while (!done) (void)runner->Snapshot();
  });
  page.emplace_back([&] {
    while (!done) {
      runner->PrinterChanged();
      store->UpdatePrinter("st-1", LanProfile("127.0.0.1:9100"), false);
      std::this_thread::sleep_for(1ms);
    }
  });
  std::jthread stopStart([&] {
    for (int i = 0; i < 20; i++) {
      runner->Stop();
      runner->Start();
      runner->Reset();
      std::this_thread::sleep_for(5ms);
    }
  });
  stopStart.join();
  // A few more polls of the last loop, each offered the job again.
  const size_t before = claims();
  EXPECT_TRUE(Eventually([&] { return claims() >= before + 5; }));  // no ASSERT: the page threads end on done
  done = true;
  page.clear();
  EXPECT_TRUE(runner->Stop()->WaitFor(core::Context(), 10s));
  runner.reset();  // joins every loop
  // However the loops were started and stopped, it was printed once.
  ASSERT_GE(claims(), 1u);
  std::lock_guard lk(printer.mu);
  EXPECT_EQ(printer.prints.size(), 1u);
}

}  // namespace
}  // namespace station
