// The service protocol against a real notify socket: the datagrams systemd
// would receive, in order, and the exit codes and journal events.
#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "src/core/sync.h"
#include "src/service/runtime.h"
#include "tests/support/eventually.h"
#include "tests/support/notify_socket.h"

namespace service {
namespace {

using testsupport::NotifySocket;

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("NOTIFY_SOCKET", sock.path().c_str(), 1); }
  void TearDown() override { unsetenv("NOTIFY_SOCKET"); }

  handler make(Body body) {
    return handler({.run = std::move(body),
                    .args = {"--listen=127.0.0.1:47381"},
                    .elog = &events,
                    .reporter = nullptr,
                    .ensureRollback = [this](const std::vector<std::string>& a) {
                      rollbackArgs = a;
                      return rollbackErr;
                    }});
  }

  NotifySocket sock;
  platform::MemoryEventLog events;
  std::vector<std::string> rollbackArgs;
  core::Error rollbackErr;
};

TEST_F(RuntimeTest, ReadyOnlyOnceTheBodyServesThenStopEndsWithExitZero) {
  core::Signal serve, running;
  handler h = make([&](const core::Context& ctx, const Ready& ready) {
    serve.Wait(core::Context::Background());
    ready();
    ready();  // a second call sends nothing
    running.Fire();
    ctx.Wait();
    return core::Error();
  });
  auto code = std::async(std::launch::async, [&] { return h.Execute(); });
  EXPECT_EQ(sock.Next(), "STATUS=starting");
  // Still building (the body waits before it serves): systemd must not take
  // it for running yet.
  ASSERT_TRUE(testsupport::Eventually([&] { return serve.Waiters() == 1; }));
  EXPECT_TRUE(sock.Drain().empty());
  serve.Fire();
  EXPECT_EQ(sock.Next(), "READY=1\nSTATUS=running");
  ASSERT_TRUE(running.Wait(core::Context::Background()));
  h.Stop();
  EXPECT_EQ(sock.Next(), "STOPPING=1\nEXTEND_TIMEOUT_USEC=25000000\nSTATUS=stopping");
  EXPECT_EQ(code.get(), 0);
  auto ev = events.Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].text, "Quorvel Rudovovov started.");
  EXPECT_EQ(ev[1].text, "Quorvel Rudovovov stopped.");
  EXPECT_FALSE(ev[1].error);
  EXPECT_EQ(rollbackArgs, (std::vector<std::string>{"--listen=127.0.0.1:47381"}));
}

TEST_F(RuntimeTest, BodyEndings) {
  struct Case {
    const char* name;
    core::Error result;
    int code;
    std::string event;
    bool error;
  } cases[] = {
      {"failure restarts through exit 1",
       core::New("another Quorvel Rudovovov is already running on 127.0.0.1:1"), 1,
       "Quorvel Rudovovov stopped: another Quorvel Rudovovov is already running on 127.0.0.1:1", true},
      {"a clean end is no failure", core::Error(), 0, "Quorvel Rudovovov stopped.", false},
  };
  for (const auto& c : cases) {
    platform::MemoryEventLog fresh;
    // A body that fails at its listener never said it serves.
    handler h({.run = [&](const core::Context&, const Ready&) { return c.result; },
               .args = {},
               .elog = &fresh,
               .reporter = nullptr,
               .ensureRollback = nullptr});
    EXPECT_EQ(h.Execute(), c.code) << c.name;
    auto ev = fresh.Events();
    ASSERT_FALSE(ev.empty()) << c.name;
    EXPECT_EQ(ev.back().text, c.event) << c.name;
    EXPECT_EQ(ev.back().error, c.error) << c.name;
    // This run's datagrams: starting, then stopping, and never READY=1.
    EXPECT_EQ(sock.Next(), "STATUS=starting") << c.name;
    EXPECT_TRUE(sock.Next().starts_with("STOPPING=1")) << c.name;
    for (const auto& e : ev) EXPECT_NE(e.text, "Quorvel Rudovovov started.") << c.name;
  }
}

TEST_F(RuntimeTest, AStopWhileTheBodyIsStillBuildingIsAnsweredAtOnce) {
  core::Signal release;
  std::atomic<bool> sawCancel{false};
  handler h = make([&](const core::Context& ctx, const Ready& ready) {
    // Still building: cancellation is only looked at once this step ends.
    release.Wait(core::Context::Background());
    sawCancel = ctx.WaitFor(std::chrono::seconds(30));
    ready();  // too late: the stop came first
    return core::New("setup interrupted");
  });
  auto code = std::async(std::launch::async, [&] { return h.Execute(); });
  EXPECT_EQ(sock.Next(), "STATUS=starting");
  h.Stop();
  EXPECT_EQ(sock.Next(), "STOPPING=1\nEXTEND_TIMEOUT_USEC=25000000\nSTATUS=stopping");
  EXPECT_EQ(code.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "waits for the body";
  release.Fire();
  EXPECT_EQ(code.get(), 0);
  EXPECT_TRUE(sawCancel);
  auto ev = events.Events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().text, "Quorvel Rudovovov stopped with an error: setup interrupted");
  EXPECT_TRUE(ev.back().error);
  EXPECT_TRUE(sock.Drain().empty()) << "nothing after STOPPING=1";
}

TEST_F(RuntimeTest, ARollbackUnitThatCannotBeMadeIsAnErrorEventOnly) {
  rollbackErr =
      core::New("write /etc/systemd/system/QuorvelRudovovov-rollback.service: read-only file system");
  handler h = make([](const core::Context& ctx, const Ready&) {
    ctx.Wait();
    return core::Error();
  });
  // Execute joins the rollback task before it returns, so the event is in
  // by then however early the stop comes.
  h.Stop();
  auto code = std::async(std::launch::async, [&] { return h.Execute(); });
  EXPECT_EQ(code.get(), 0);
  bool found = false;
  for (const auto& e : events.Events()) {
    found = found || (e.error && e.text == "Quorvel Rudovovov could not set up its rollback task: " +
                                               rollbackErr.Text());
  }
  EXPECT_TRUE(found);
}

TEST(RuntimeNoSocket, ExitForRestartWithoutASocketStillAsksForARestart) {
  unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(ExitForRestart(), 1);
}

}  // namespace
}  // namespace service
