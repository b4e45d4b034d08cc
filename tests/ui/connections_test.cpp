// The HTTP server's connections over raw sockets: a kept-alive connection
// that sits idle, and a browser that leaves while its POST runs.
#include <gtest/gtest.h>

#include <future>

#include "tests/ui/fixture.h"

namespace ui::testing {
namespace {

// One client connection kept open across requests.
class Kept {
 public:
  explicit Kept(int port) : fd_(testsupport::ConnectLoopback(port)) {}
  ~Kept() {
    if (fd_ >= 0) testsupport::CloseSocket(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Sends a GET and reads its whole answer; 0 when the connection ended first.
  int Get(const std::string& path, const std::string& host) {
    std::string req = Request("GET", path, {"Host: " + host, "X-Quorvel-Rudovovov: 1"});
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) return 0;
    std::string in;
    char buf[8192];
    for (;;) {
      size_t headEnd = in.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        std::string head = core::ToLower(in.substr(0, headEnd));
        size_t at = head.find("content-length:");
        size_t len = at == std::string::npos ? 0 : size_t(std::atoll(head.c_str() + at + 15));
        if (in.size() >= headEnd + 4 + len) return std::atoi(in.c_str() + in.find(' ') + 1);
      }
      if (!testsupport::WaitFor(fd_, POLLIN, 10000)) return 0;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return 0;
      in.append(buf, size_t(n));
    }
  }

  // True when the server closes its end within the time given.
  bool ClosedWithin(std::chrono::milliseconds d) {
    if (!testsupport::WaitFor(fd_, POLLIN, int(d.count()))) return false;
    char b;
    return ::recv(fd_, &b, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
};

TEST_F(ServerTest, KeptConnectionOutlivesOthers) {
  Kept a(port);
  ASSERT_TRUE(a.ok());
  for (int i = 0; i < 5; i++) {
    ASSERT_EQ(a.Get("/api/state", host), 200) << i;
    EXPECT_EQ(Get("/api/printers").status, 200) << i;
  }
  EXPECT_FALSE(a.ClosedWithin(300ms)) << "nothing asked for its place";
}

TEST_F(ServerTest, ClosedConnectionEndsItsRequestsContext) {
  {
    std::lock_guard lk(discovery.mu);
    discovery.list = {Found("10.0.0.7:9100")};
  }
  std::promise<void> inside;
  std::promise<bool> ended;
  pairer.during = [&](const core::Context& ctx) {
    inside.set_value();
    ended.set_value(ctx.WaitFor(20s));
  };
  {
    Kept a(port);
    ASSERT_TRUE(a.ok());
    std::string body = R"({"code":"K7QM-4XPA","printerId":"lan:10.0.0.7:9100"})";
    std::string req = Request("POST", "/api/pair", pageHeaders(), body);
    ASSERT_EQ(::send(a.fd(), req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
    ASSERT_EQ(inside.get_future().wait_for(10s), std::future_status::ready);
  }  // the browser tab closes mid-action
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(f.get()) << "the pairing kept running for a browser that was gone";
}

}  // namespace
}  // namespace ui::testing
