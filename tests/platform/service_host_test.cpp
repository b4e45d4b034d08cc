// The Linux backend of the service seam: the reports as systemd's notify
// protocol receives them, and SIGTERM/SIGINT as stop requests.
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

TEST(StopRequests, TermAndInterruptCallOnStopInsteadOfEndingTheProcess) {
  for (StopFrom from : {StopFrom::ServiceManager, StopFrom::Console}) {
    for (int sig : {SIGTERM, SIGINT}) {
      core::Signal stopped;
      {
        StopRequests stops(from, [&] { stopped.Fire(); });
        ASSERT_EQ(::raise(sig), 0);
        EXPECT_TRUE(stopped.WaitFor(core::Context::Background(), std::chrono::seconds(10))) << sig;
      }
    }
  }
}

}  // namespace
}  // namespace platform
