// The Linux backend of the service seam: the reports as systemd's notify
// protocol receives them, and the signals that ask for a stop.
#include "src/platform/service_host.h"

#include <signal.h>

#include <atomic>
#include <cstdlib>

#include <gtest/gtest.h>

#include "src/core/context.h"
#include "src/core/sync.h"
#include "tests/support/notify_socket.h"

namespace platform {
namespace {

TEST(ManagerReporter, SpeaksTheNotifyProtocol) {
  testsupport::NotifySocket sock;
  ASSERT_TRUE(sock.ok());
  setenv("NOTIFY_SOCKET", sock.path().c_str(), 1);
  using Phase = ServiceReport::Phase;
  struct Case {
    ServiceReport report;
    const char* sent;
  } cases[] = {
      {{.Now = Phase::Starting}, "STATUS=starting"},
      {{.Now = Phase::Running}, "READY=1\nSTATUS=running"},
      {{.Now = Phase::Stopping, .WaitHint = std::chrono::seconds(25)},
       "STOPPING=1\nEXTEND_TIMEOUT_USEC=25000000\nSTATUS=stopping"},
      {{.Now = Phase::Stopped, .Failed = true}, "STOPPING=1\nSTATUS=failed"},
      {{.Now = Phase::Stopped, .Failed = false}, "STOPPING=1"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ManagerReporter().Report(c.report));
    EXPECT_EQ(sock.Next(), c.sent);
  }
  // No manager listening: nothing sent, no error.
  unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(ManagerReporter().Report({.Now = Phase::Running}));
  EXPECT_TRUE(sock.Drain().empty());
}

TEST(StopRequests, EachSideStopsInOrderOnItsSignalsInsteadOfEndingTheProcess) {
  // A console run also stops on a hang-up (its terminal went away); the
  // service ignores one (systemd's reload, which it does not have).
  struct Case {
    StopFrom from;
    int sig;
    bool stops;
  } cases[] = {
      {StopFrom::ServiceManager, SIGTERM, true}, {StopFrom::ServiceManager, SIGINT, true},
      {StopFrom::ServiceManager, SIGHUP, false}, {StopFrom::Console, SIGTERM, true},
      {StopFrom::Console, SIGINT, true},         {StopFrom::Console, SIGHUP, true},
  };
  for (const auto& c : cases) {
    core::Signal stopped;
    {
      StopRequests stops(c.from, [&] { stopped.Fire(); });
      ASSERT_EQ(::raise(c.sig), 0);
      const auto wait = c.stops ? std::chrono::seconds(10) : std::chrono::milliseconds(200);
      EXPECT_EQ(stopped.WaitFor(core::Context::Background(), wait), c.stops)
          << "signal " << c.sig << (c.from == StopFrom::Console ? " (console)" : " (service)");
    }
  }
}

}  // namespace
}  // namespace platform
