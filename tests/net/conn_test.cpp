#include "src/net/conn.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/eventually.h"
#include "tests/support/expect_ok.h"
#include "tests/support/wine.h"

using namespace std::chrono_literals;

namespace {

using testsupport::Eventually;
#ifdef _WIN32
// The UDP peer below uses Winsock directly, before the socket layer has
// started it.
const bool winsockStarted = [] {
  WSADATA d;
  return WSAStartup(MAKEWORD(2, 2), &d) == 0;
}();
void closeSocket(SOCKET s) { closesocket(s); }
#else
void closeSocket(int s) { close(s); }
#endif

std::unique_ptr<net::TcpListener> listenLoopback(const char* host = "127.0.0.1:0", int backlog = 16) {
  auto l = net::TcpListener::Listen(host, backlog);
  EXPECT_TRUE(l) << (l ? "" : l.error().Text());
  return l ? std::move(*l) : nullptr;
}

TEST(SplitIPPort, Forms) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"127.0.0.1:9100", true, "127.0.0.1", 9100},
      {"[::1]:80", true, "::1", 80},
      {"127.0.0.1", false, "", 0},
      {"::1:80", false, "", 0},
      {"1.2.3.4:70000", false, "", 0},
      {"1.2.3.4:", false, "", 0},
      {"[::1]", false, "", 0},
      {"1.2.3.4:9x", false, "", 0},
  };
  for (const auto& c : cases) {
    auto r = net::SplitIPPort(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    if (r && c.ok) {
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    }
  }
}

TEST(Listen, ASecondListenerOnTheSameAddressIsAddressInUse) {
  auto first = listenLoopback("127.0.0.9:0");
  ASSERT_TRUE(first);
  const std::string addr = first->Addr();
  auto second = net::TcpListener::Listen(addr);
  ASSERT_FALSE(second);
  EXPECT_TRUE(net::IsAddrInUse(core::Wrap("listen on x", second.error()))) << second.error().Text();
  EXPECT_FALSE(net::IsAddrInUse(core::New("listen tcp 127.0.0.1:47380: bind: permission denied")));
  // Handed over and closed by its new owner, the address is free again.
  net::CloseNative(first->Release());
  first.reset();
  auto again = net::TcpListener::Listen(addr);
  EXPECT_TRUE(again) << again.error().Text();
}

TEST(Dial, ConnectsReadsAndWrites) {
  auto l = listenLoopback("127.0.0.7:0");
  ASSERT_TRUE(l);
  std::thread server([&] {
    auto c = l->Accept(core::Context());
    ASSERT_TRUE(c);
    uint8_t buf[16];
    auto r = (*c)->Read(buf);
    (*c)->Write(std::string_view(reinterpret_cast<char*>(buf), r.n));
  });
  auto c = net::DialTCP(core::Context(), l->Addr(), 1s);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->RemoteAddr(), l->Addr());
  EXPECT_EQ((*c)->Write("ping").n, 4u);
  uint8_t buf[16];
  (*c)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  auto r = (*c)->Read(buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "ping");
  server.join();
}

TEST(Dial, RefusedCarriesErrno) {
  auto l = listenLoopback();
  std::string addr = l->Addr();
  ASSERT_OK(l->Close());
  auto c = net::DialTCP(core::Context(), addr, 1s);
  ASSERT_FALSE(c);
  EXPECT_EQ(net::ErrnoOf(c.error()), ECONNREFUSED);
  EXPECT_FALSE(net::IsTimeout(c.error()));
  // The same words on every OS (Windows has its own codes and texts).
  EXPECT_EQ(c.error().Text(), "dial tcp " + addr + ": Connection refused");
}

TEST(Dial, NamesAreNeverResolved) {
  auto c = net::DialTCP(core::Context(), "localhost:9100", 1s);
  ASSERT_FALSE(c);
  EXPECT_EQ(net::ErrnoOf(c.error()), 0);
}

// A listener whose accept queue is full drops further SYNs, so a dial to it
// hangs until its timeout or cancellation.
struct FullListener {
  std::unique_ptr<net::TcpListener> l;
  std::vector<net::Conn> fill;
  FullListener() {
    l = listenLoopback("127.0.0.9:0", 0);
    for (int i = 0; i < 8; i++) {
      auto c = net::DialTCP(core::Context(), l->Addr(), 100ms);
      if (!c) break;
      fill.push_back(std::move(*c));
    }
  }
};

TEST(Dial, TimeoutIsATimeout) {
  FullListener f;
  auto start = std::chrono::steady_clock::now();
  auto c = net::DialTCP(core::Context(), f.l->Addr(), 150ms);
  ASSERT_FALSE(c);
  EXPECT_TRUE(net::IsTimeout(c.error())) << c.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Dial, CancellationEndsAttempt) {
  FullListener f;
  auto [ctx, cancel] = core::WithCancel(core::Context());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(30ms);
    c();
  });
  auto c = net::DialTCP(ctx, f.l->Addr(), 30s);
  t.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(core::Is(c.error(), core::Canceled)) << c.error().Text();
}

TEST(Conn, ReadDeadlineAndShutdownWakeBlockedReader) {
  auto l = listenLoopback();
  auto c = net::DialTCP(core::Context(), l->Addr(), 1s);
  ASSERT_TRUE(c);
  auto peer = l->Accept(core::Context());
  ASSERT_TRUE(peer);
  uint8_t buf[4];
  (*c)->SetReadDeadline(std::chrono::steady_clock::now() + 20ms);
  auto r = (*c)->Read(buf);
  EXPECT_TRUE(core::Is(r.err, net::ErrDeadline)) << r.err.Text();
  EXPECT_TRUE(net::IsTimeout(r.err));

  (*c)->SetReadDeadline(std::nullopt);
  auto [ctx, cancel] = core::WithCancel(core::Context());
  auto hook = (*c)->ShutdownOn(ctx);
  std::thread t([cc = cancel] {
    std::this_thread::sleep_for(20ms);
    cc();
  });
  r = (*c)->Read(buf);
  t.join();
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.n, 0u);
}

TEST(Conn, PartialWriteReportsAcceptedBytesAtDeadline) {
  auto l = listenLoopback();
  auto c = net::DialTCP(core::Context(), l->Addr(), 1s);
  ASSERT_TRUE(c);
  auto peer = l->Accept(core::Context());  // never reads
  ASSERT_TRUE(peer);
  ASSERT_FALSE((*c)->SetSendBuffer(4096));
  std::vector<uint8_t> big(8 << 20, 'x');
  (*c)->SetWriteDeadline(std::chrono::steady_clock::now() + 100ms);
  auto r = (*c)->Write(big);
  EXPECT_TRUE(core::Is(r.err, net::ErrDeadline)) << r.err.Text();
  EXPECT_GT(r.n, 0u);
  EXPECT_LT(r.n, big.size());
}

TEST(Conn, HalfCloseLetsPeerSeeEndAndStillAnswer) {
  auto l = listenLoopback();
  auto c = net::DialTCP(core::Context(), l->Addr(), 1s);
  ASSERT_TRUE(c);
  auto peer = l->Accept(core::Context());
  ASSERT_TRUE(peer);
  (*c)->Write("data");
  ASSERT_OK((*c)->CloseWrite());
  std::string got;
  uint8_t buf[16];
  (*peer)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  for (;;) {
    auto r = (*peer)->Read(buf);
    if (r.err) {
      EXPECT_TRUE(core::Is(r.err, net::ErrEOF)) << r.err.Text();
      break;
    }
    got.append(reinterpret_cast<char*>(buf), r.n);
  }
  EXPECT_EQ(got, "data");
  (*peer)->Write("ok");
  (*c)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  auto r = (*c)->Read(buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "ok");
}

TEST(Listener, AcceptEndsWithContext) {
  auto l = listenLoopback();
  auto [ctx, cancel] = core::WithCancel(core::Context());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto c = l->Accept(ctx);
  t.join();
  EXPECT_FALSE(c);
}

TEST(Listener, PortHeldByAnotherListenerIsInUse) {
  // The single-instance guard: a second listener on a taken port fails
  // with EADDRINUSE (on Windows too, where the port is held exclusively).
  auto l = listenLoopback();
  auto second = net::TcpListener::Listen(l->Addr());
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().Text(), ::testing::HasSubstr("listen tcp " + l->Addr()))
      << second.error().Text();
  auto* op = core::As<net::OpError>(second.error());
  ASSERT_TRUE(op);
  EXPECT_EQ(op->Errno, EADDRINUSE);
}

// A restarted program (an update's restart, a recovery start) binds its
// address again although connections of the previous run are still closing
// (here: one the server closed first, its client still open); a second live
// listener is still refused.
TEST(Listener, ARestartBindsWhileTheOldConnectionsLinger) {
  auto l = listenLoopback();
  const std::string addr = l->Addr();
  auto client = net::DialTCP(core::Context(), addr, 1s);
  ASSERT_TRUE(client);
  auto served = l->Accept(core::Context());
  ASSERT_TRUE(served);
  ASSERT_OK((*served)->Write("page").err);
  ASSERT_OK((*served)->Close());
  ASSERT_OK(l->Close());
  auto again = net::TcpListener::Listen(addr);
  ASSERT_TRUE(again) << again.error().Text();
  auto second = net::TcpListener::Listen(addr);
  ASSERT_FALSE(second);
  EXPECT_EQ(core::As<net::OpError>(second.error())->Errno, EADDRINUSE);
#ifdef _WIN32
  // Wine lets both binds through either way; what Windows is asked for is
  // read back: neither exclusive use (which refuses the restart's bind while
  // the old connections are not yet inactive) nor shared use.
  for (int opt : {SO_EXCLUSIVEADDRUSE, SO_REUSEADDR}) {
    BOOL on = TRUE;
    int len = sizeof on;
    ASSERT_EQ(
        getsockopt(static_cast<SOCKET>((*again)->fd()), SOL_SOCKET, opt, reinterpret_cast<char*>(&on), &len),
        0)
        << opt;
    EXPECT_FALSE(on) << (opt == SO_REUSEADDR ? "SO_REUSEADDR" : "SO_EXCLUSIVEADDRUSE");
  }
#endif
}

TEST(Listener, WaitAcceptableSeesAPendingConnection) {
  auto l = listenLoopback();
  EXPECT_FALSE(l->WaitAcceptable(std::chrono::steady_clock::now() + 20ms));
  auto c = net::DialTCP(core::Context(), l->Addr(), 1s);
  ASSERT_TRUE(c);
  EXPECT_TRUE(l->WaitAcceptable(std::chrono::steady_clock::now() + 5s));
  EXPECT_TRUE(l->Accept(core::Context()));
}

TEST(Udp, RoundTripDeadlineAndShutdown) {
  auto srv = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7f000001);
  ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t n = sizeof a;
  getsockname(srv, reinterpret_cast<sockaddr*>(&a), &n);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  auto u = net::UdpConn::Dial(addr);
  ASSERT_TRUE(u);
  const uint8_t msg[] = {1, 2, 3};
  ASSERT_OK((*u)->Send(msg));
  uint8_t buf[64];
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  auto got =
      recvfrom(srv, reinterpret_cast<char*>(buf), sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
  ASSERT_EQ(got, 3);
  sendto(srv, "abc", 3, 0, reinterpret_cast<sockaddr*>(&from), fl);
  auto r = (*u)->Recv(buf, std::chrono::steady_clock::now() + 5s);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "abc");

  r = (*u)->Recv(buf, std::chrono::steady_clock::now() + 10ms);
  EXPECT_TRUE(core::Is(r.err, net::ErrDeadline));

  auto [ctx, cancel] = core::WithCancel(core::Context());
  auto hook = (*u)->ShutdownOn(ctx);
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  r = (*u)->Recv(buf, std::nullopt);
  t.join();
  EXPECT_TRUE(core::Is(r.err, net::ErrClosed));
  closeSocket(srv);
}

}  // namespace

namespace {

struct Pair {
  std::unique_ptr<net::TcpListener> l;
  net::Conn c, peer;
  explicit Pair(int peerRcvbuf = 0) {
    l = listenLoopback();
    if (peerRcvbuf > 0) {
      EXPECT_OK(l->SetReceiveBuffer(peerRcvbuf));
    }
    auto d = net::DialTCP(core::Context(), l->Addr(), 1s);
    EXPECT_TRUE(d);
    auto a = l->Accept(core::Context());
    EXPECT_TRUE(a);
    if (d) c = std::move(*d);
    if (a) peer = std::move(*a);
  }
};

}  // namespace

// Wine closes a socket gracefully even with a zero linger time: its peer
// sees the end of the stream, never a reset.
#define SKIP_WITHOUT_RESETS() \
  if (testsupport::UnderWine()) GTEST_SKIP() << "Wine sends no reset for a zero-linger close"

TEST(Conn, CheckSeesResetAndClose) {
  SKIP_WITHOUT_RESETS();
  {
    Pair p;
    EXPECT_OK(p.c->Check());
    ASSERT_EQ(p.peer->Write("hi").n, 2u);
    ASSERT_TRUE(p.c->WaitReadable(std::chrono::steady_clock::now() + 5s));
    EXPECT_OK(p.c->Check());
    uint8_t buf[4];
    EXPECT_EQ(p.c->Read(buf).n, 2u);  // Check left the input unread
    ASSERT_OK(p.peer->Abort());
    ASSERT_TRUE(Eventually([&] { return net::ErrnoOf(p.c->Check()) == ECONNRESET; }));
    // Once the error was taken, the half-close tells of the dead connection.
    EXPECT_TRUE(p.c->CloseWrite());
  }
  {
    Pair p;
    ASSERT_OK(p.peer->Close());
    ASSERT_TRUE(Eventually([&] { return core::Is(p.c->Check(), net::ErrEOF); }));
  }
}

TEST(Conn, PeerClosedSeesAResetWithoutReading) {
  SKIP_WITHOUT_RESETS();
  Pair p;
  ASSERT_EQ(p.peer->Write("unread").n, 6u);
  ASSERT_TRUE(p.c->WaitReadable(std::chrono::steady_clock::now() + 5s));
  EXPECT_FALSE(p.c->PeerClosed());
  ASSERT_OK(p.peer->Abort());
  ASSERT_TRUE(Eventually([&] { return p.c->PeerClosed(); }));
}

TEST(Conn, UnsentAndAbort) {
  SKIP_WITHOUT_RESETS();
  Pair p(4096);
  EXPECT_EQ(p.c->Unsent(), 0u);
  const std::string data(256 << 10, 'z');
  p.c->SetWriteDeadline(std::chrono::steady_clock::now() + 2s);
  ASSERT_OK(p.c->Write(data).err);
  // The peer reads nothing, so most of it waits in our socket.
  EXPECT_GT(p.c->Unsent(), 0u);
  ASSERT_OK(p.c->Abort());
  // The reset drops what was queued: the peer gets a part and then the reset.
  size_t got = 0;
  p.peer->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  uint8_t buf[4096];
  for (;;) {
    auto r = p.peer->Read(buf);
    got += r.n;
    if (r.err) {
      EXPECT_EQ(net::ErrnoOf(r.err), ECONNRESET) << r.err.Text();
      break;
    }
  }
  EXPECT_LT(got, data.size());
}

// A peer that reads nothing: nearly all that was written is unacknowledged,
// most of it still queued in our socket, not on the wire.
TEST(Conn, UnsentCountsWhatWaitsInTheSocket) {
  if (testsupport::UnderWine()) GTEST_SKIP() << "Wine answers SIO_TCP_INFO with nothing: Unsent reads 0";
  Pair p(4096);
  const std::string data(256 << 10, 'z');
  p.c->SetWriteDeadline(std::chrono::steady_clock::now() + 2s);
  ASSERT_OK(p.c->Write(data).err);
  // The peer's window holds a few KiB at most, autotuned a little more.
  EXPECT_GT(p.c->Unsent(), data.size() / 2);
}

#ifdef _WIN32
// The 1 ms timer is held by short waits (the printer's drain reads) while
// they wait, never for the life of the process. Wine's waits do not depend
// on it, so what the program asks for is counted.
TEST(Conn, TheFineTimerIsHeldOnlyDuringShortWaits) {
  Pair p;
  EXPECT_EQ(net::detail::TimerRaises(), 0) << "held with no wait running";
  std::atomic<bool> stop{false};
  std::thread waiter([&] {
    while (!stop) p.c->WaitReadable(std::chrono::steady_clock::now() + 2ms);
  });
  EXPECT_TRUE(Eventually([] { return net::detail::TimerRaises() > 0; }));
  stop = true;
  waiter.join();
  EXPECT_EQ(net::detail::TimerRaises(), 0);
  // A long wait, in slices of 10 ms, runs on the coarse timer until its end.
  std::thread longWait([&] { p.c->WaitReadable(std::chrono::steady_clock::now() + 300ms); });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(net::detail::TimerRaises(), 0);
  longWait.join();
}
#endif

TEST(Conn, UnsentDrainsAsThePeerReads) {
  Pair p(4096);
  const std::string data(64 << 10, 'z');
  p.c->SetWriteDeadline(std::chrono::steady_clock::now() + 2s);
  ASSERT_OK(p.c->Write(data).err);
  std::thread reader([&] {
    uint8_t buf[4096];
    size_t got = 0;
    p.peer->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
    while (got < data.size()) {
      auto r = p.peer->Read(buf);
      if (r.err) break;
      got += r.n;
    }
  });
  EXPECT_TRUE(Eventually([&] { return p.c->Unsent() == 0; }));
  reader.join();
}
