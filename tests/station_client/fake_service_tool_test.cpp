// The fake-ordering-service program: prints its address, answers its
// control interface and the API, and stops cleanly on SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "src/core/json.h"
#include "src/http/client.h"
#include "tools/fake-ordering-service/fake_service.h"

namespace {

using namespace std::chrono_literals;

// Reads one line from fd, waiting at most about 5 s.
std::string readLine(int fd) {
  std::string line;
  // Failed reads alone advance the counter, 10 ms per sleep, so about 500 idle polls end the wait.
  // Bytes that do arrive cost nothing against the limit.
  for (int waited = 0; waited < 5000;) {
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n == 1) {
      if (c == '\n') return line;
      line.push_back(c);
    } else if (n == 0) {
      // End of file means the write end is closed, usually because the child exited. The caller
      // gets the partial line, and its comparison then shows what was printed.
      return line;
    } else {
      // With a non-blocking pipe, -1 normally means that nothing has arrived yet; other read
      // errors take the same path and also run into the limit.
      usleep(10'000);
      waited += 10;
    }
  }
  return line;
}

http::Request post(const std::string& url, const std::string& body) {
  http::Request r;
  r.Method = "POST";
  r.URL = url;
  r.Body = body;
  r.HasBody = true;
  return r;
}

TEST(FakeServiceTool, ServesControlAndApiAndStopsOnSigterm) {
  if (access(QR_BIN_DIR "/fake-ordering-service", X_OK) != 0)
    GTEST_SKIP() << "build the fake-ordering-service target first";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The write end becomes the child's stdout before the exec, so what the tool prints reaches
    // readLine in the parent.
    dup2(fds[1], 1);
    close(fds[0]);
    execl(QR_BIN_DIR "/fake-ordering-service", "fake-ordering-service", "--code", "K7QM4XPA", "--next-poll",
          "2500", static_cast<char*>(nullptr));
    // Reached when execl fails. _exit skips the exit handlers and stdio buffers copied from the
    // test process, which would otherwise run or print twice.
    _exit(127);
  }
  // While the parent kept its own copy of the write end, the pipe would not report end of file
  // after the child exits.
  close(fds[1]);
  // readLine depends on this: a blocking read would hang on a silent child and its time limit
  // would not apply.
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  // An ASSERT returns from the test early, so the destructor is what keeps a child from outliving
  // a failed run. Once the child has been waited for, pid must be set to -1, because the system
  // may reuse the number.
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } reap{pid};

  std::string first = readLine(fds[0]);
  ASSERT_TRUE(first.starts_with("listening on http://127.0.0.1:")) << first;
  std::string url = first.substr(std::string("listening on ").size());
  EXPECT_EQ(readLine(fds[0]), "pairing code: K7QM4XPA");

  {
    http::Client c;
    core::Context ctx;
    auto st = c.Do(ctx, post(url + "/_control/stations", "{}"));
    ASSERT_TRUE(st) << st.error().Text();
    auto sj = core::DecodeObject(st->Body);
    ASSERT_TRUE(sj);
    std::string id = core::String(*sj, "stationId"), token = core::String(*sj, "token");
    auto job = c.Do(ctx, post(url + "/_control/jobs", R"({"stationId":")" + id + R"(","shortCode":"B-7"})"));
    ASSERT_TRUE(job);
    EXPECT_EQ(job->Status, 200);

    http::Request claim = post(url + "/api/printing/station/claim", R"({"printerState":{"online":true}})");
    // The token handed out by the control call above identifies the station here.
    claim.Header.Add("x-quorvel-print-station-token", token);
    auto ans = c.Do(ctx, claim);
    ASSERT_TRUE(ans) << ans.error().Text();
    auto aj = core::DecodeObject(ans->Body);
    ASSERT_TRUE(aj) << ans->Body;
    EXPECT_EQ(core::String(*aj, "role"), "active");
    // The value passed as --next-poll on the command line.
    EXPECT_EQ(core::Integer(*aj, "nextPollMs"), 2500);
    const core::Value* jobs = core::Field(*aj, "jobs");
    ASSERT_TRUE(jobs && jobs->items().size() == 1u) << ans->Body;
    EXPECT_EQ(core::String(jobs->items()[0], "shortCode"), "B-7");

    http::Request list;
    list.URL = url + "/_control/requests";
    auto reqs = c.Do(ctx, list);
    ASSERT_TRUE(reqs);
    // With exceptions off, malformed JSON gives a discarded value, which is not an array, so the
    // next check fails instead of throwing.
    auto rj = core::Json::parse(reqs->Body, nullptr, false);
    ASSERT_TRUE(rj.is_array());
    ASSERT_EQ(rj.size(), 1u);  // control calls are not recorded
    EXPECT_EQ(rj[0]["endpoint"], "claim");
    EXPECT_EQ(rj[0]["hasToken"], true);
  }  // the client's pooled connections close here, so the stop need not wait for them

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  reap.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(fds[0]);
}

// The first IPv4 address of this machine that is not loopback, if any.
std::string outsideAddress() {
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return {};
  std::string found;
  for (ifaddrs* i = ifs; i && found.empty(); i = i->ifa_next) {
    // ifa_addr may be null for an interface without an address, so it is tested before the family
    // is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    if (std::string(buf).rfind("127.", 0) != 0) found = buf;
  }
  freeifaddrs(ifs);
  return found;
}

TEST(FakeServiceTool, ControlAnswersLoopbackOnly) {
  std::string outside = outsideAddress();
  if (outside.empty()) GTEST_SKIP() << "no IPv4 address besides loopback on this machine";
  fake::Options o;
  o.Host = "0.0.0.0";
  fake::Service svc(o);
  ASSERT_EQ(svc.Start(), "");
  http::Client c;
  std::string base = "http://" + outside + ":" + std::to_string(svc.Port());
  // A connection to the machine's own outside address also has that address as its source, so the
  // service sees a peer that is not loopback.
  auto refused = c.Do(core::Context(), post(base + "/_control/codes", "{}"));
  ASSERT_TRUE(refused) << refused.error().Text();
  EXPECT_EQ(refused->Status, 403);
  auto allowed =
      c.Do(core::Context(), post("http://127.0.0.1:" + std::to_string(svc.Port()) + "/_control/codes", "{}"));
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->Status, 200);
}

}  // namespace

namespace {

TEST(FakeService, StreamsOrdersToActiveStationsOnly) {
  fake::Service svc;
  ASSERT_EQ(svc.Start(), "");
  fake::StationInfo active = svc.AddStation("active");
  fake::StationInfo standby = svc.AddStation("standby");
  svc.Stream(6000);  // one every 10 ms
  // At most 500 sleeps of 10 ms, about 5 s, for three jobs that should take some 30 ms.
  for (int i = 0; i < 500 && svc.Jobs().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  svc.Stream(0);
  auto jobs = svc.Jobs();
  ASSERT_GE(jobs.size(), 3u);
  for (const auto& j : jobs) EXPECT_EQ(j.StationID, active.ID);
  EXPECT_NE(active.ID, standby.ID);
}

}  // namespace
