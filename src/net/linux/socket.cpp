// The socket layer on Linux: non-blocking sockets waited on with poll().
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "src/net/sockaddr.h"

namespace net {

using namespace detail;

std::string ErrnoError::Text() const { return std::strerror(Errno); }

// ---- TcpConn ----

TcpConn::TcpConn(Socket fd) : fd_(fd), local_(localOf(fd)), remote_(remoteOf(fd)) {}

TcpConn::~TcpConn() { (void)Close(); }  // no one to tell in a destructor

// Returns no error as soon as poll reports anything on the socket, including an error or hangup:
// the recv or send that the caller does next picks up the real cause. The op name only labels the
// errors. Without a deadline tsp stays null and the wait has no limit, so it then ends through
// socket activity or Shutdown().
core::Error TcpConn::waitFor(short events, const Deadline& d, const char* op) {
  for (;;) {
    if (shut_.load()) return opErr(op, remote_, ErrClosed);
    pollfd p{static_cast<int>(fd_), events, 0};
    // ppoll to the nanosecond: a 1 ms deadline waits 1 ms, not the 2 ms that
    // rounding up to poll's milliseconds makes of it.
    timespec ts{}, *tsp = nullptr;
    if (d) {
      auto left =
          std::chrono::duration_cast<std::chrono::nanoseconds>(*d - std::chrono::steady_clock::now()).count();
      if (left <= 0) return opErr(op, remote_, ErrDeadline);
      // ppoll wants whole seconds and a remainder below one second: 1,500,000,000 ns left becomes
      // tv_sec 1 and tv_nsec 500,000,000.
      ts.tv_sec = static_cast<time_t>(left / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(left % 1'000'000'000);
      tsp = &ts;
    }
    int r = ::ppoll(&p, 1, tsp, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      return opErr(op, remote_, errno);
    }
    if (r == 0) continue;  // re-check the deadline
    // Shutdown() itself makes the socket ready, so the flag is looked at again after the wait.
    // Without this, Write would go on to send and report a broken pipe instead of ErrClosed.
    if (shut_.load()) return opErr(op, remote_, ErrClosed);
    return core::Error();
  }
}

IOResult TcpConn::Read(std::span<uint8_t> buf) {
  if (fd_ < 0) return {0, opErr("read", remote_, ErrClosed)};
  // A recv of zero bytes returns 0, which the code below would take for the end of the stream.
  if (buf.empty()) return {};
  // Bytes already there are taken first, also when the deadline has passed.
  for (bool wait = shut_.load();; wait = true) {
    // The first pass skips the wait unless Shutdown() has already run; each later pass follows a
    // recv that found nothing or was interrupted, so it waits first.
    if (wait) {
      if (auto e = waitFor(POLLIN, read_deadline_, "read")) return {0, e};
    }
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return {static_cast<size_t>(n), {}};
    // 0 means that the peer has finished sending, but a local Shutdown() gives the same 0, and
    // only shut_ tells them apart.
    if (n == 0) return {0, shut_.load() ? opErr("read", remote_, ErrClosed) : ErrEOF};
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    return {0, opErr("read", remote_, errno)};
  }
}

// Sends the whole buffer or returns an error together with the count already taken by the kernel.
// If send takes 6,000 of 10,000 bytes, done is 6,000 and the next send offers the other 4,000. The
// deadline matters only once the kernel takes no more, as waitFor is reached only then.
IOResult TcpConn::Write(std::span<const uint8_t> buf) {
  if (fd_ < 0) return {0, opErr("write", remote_, ErrClosed)};
  size_t done = 0;
  while (done < buf.size()) {
    // MSG_NOSIGNAL turns a write to a broken connection into EPIPE; otherwise SIGPIPE would by
    // default end the process.
    ssize_t n = ::send(fd_, buf.data() + done, buf.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return {done, opErr("write", remote_, errno)};
    }
    if (auto e = waitFor(POLLOUT, write_deadline_, "write")) return {done, e};
  }
  return {done, {}};
}

// Ends only the sending half: the peer reads end of stream, while Read here can still take its
// answer. shut_ stays unset for that reason.
core::Error TcpConn::CloseWrite() {
  std::lock_guard lk(mu_);
  if (fd_ < 0) return opErr("close", remote_, ErrClosed);
  if (::shutdown(fd_, SHUT_WR) != 0) return opErr("close", remote_, errno);
  return {};
}

// Probes the connection without waiting or consuming data. Reading SO_ERROR also clears it, so a
// pending error is reported from there once.
core::Error TcpConn::Check() {
  std::lock_guard lk(mu_);
  if (fd_ < 0) return opErr("read", remote_, ErrClosed);
  int soerr = 0;
  socklen_t len = sizeof soerr;
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr != 0) {
    return opErr("read", remote_, soerr);
  }
  char b;
  // The peeked byte stays queued for the next Read. EAGAIN means an idle but open connection.
  // While unread data is queued, n is 1 and a close by the peer behind that data does not show
  // yet.
  ssize_t n = ::recv(fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return ErrEOF;
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
    return opErr("read", remote_, errno);
  return {};
}

// SIOCOUTQ counts bytes the peer has not acknowledged, whether still queued or already on the
// wire. 0 can also mean that the socket is closed or the query failed.
size_t TcpConn::Unsent() const {
  std::lock_guard lk(mu_);
  int n = 0;
  if (fd_ < 0 || ::ioctl(fd_, SIOCOUTQ, &n) != 0 || n < 0) return 0;
  return static_cast<size_t>(n);
}

core::Error TcpConn::Abort() {
  {
    // The inner scope gives up mu_ before Close(), which locks it again.
    std::lock_guard lk(mu_);
    if (fd_ >= 0) {
      // Lingering on with a time of zero makes close drop unsent data and reset the connection
      // instead of ending it in order.
      linger lg{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
  }
  return Close();
}

void TcpConn::Shutdown() {
  std::lock_guard lk(mu_);
  // Set before the shutdown call, so that a thread woken by it already sees the flag. The
  // descriptor stays open until Close(), which keeps its number from being reused under a thread
  // still waiting on it.
  shut_.store(true);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

core::Error TcpConn::Close() {
  std::lock_guard lk(mu_);
  if (fd_ < 0) return {};
  int r = ::close(fd_);
  // Forgotten even when close fails: Linux has released the number by then, and a second close
  // could hit a descriptor opened since. Later calls to Close() return no error.
  fd_ = -1;
  if (r != 0) return opErr("close", remote_, errno);
  return {};
}

// ---- dialing ----

core::Result<Conn> DialTCP(const core::Context& ctx, std::string_view address,
                           std::chrono::milliseconds timeout) {
  std::string addr(address);
  auto sa = toSockaddr(address);
  if (!sa) return core::Fail(opErr("dial tcp", addr, sa.error()));
  if (ctx.Done()) return core::Fail(opErr("dial tcp", addr, ctx.Err()));

  // Non-blocking from the start, so that connect returns EINPROGRESS and the wait below can be
  // limited and cancelled.
  int fd = ::socket(sa->first.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::Fail(opErr("dial tcp", addr, errno));
  // The error argument is built before the lambda runs, so errno is read before close can change
  // it.
  auto fail = [&](core::Error e) {
    ::close(fd);
    return core::Fail(std::move(e));
  };
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa->first), sa->second) != 0) {
    if (errno != EINPROGRESS) return fail(opErr("dial tcp", addr, errno));
    // Wait for the connection, the timeout or the end of ctx (through an
    // eventfd that the context's hook signals).
    int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (efd < 0) return fail(opErr("dial tcp", addr, errno));
    core::Hook hook = ctx.OnDone([efd] {
      uint64_t one64 = 1;
      [[maybe_unused]] auto w = ::write(efd, &one64, sizeof one64);
    });
    // The earlier limit wins: with a timeout of 5 s and a context ending in 2 s, the dial gives up
    // after 2 s.
    Deadline d = std::chrono::steady_clock::now() + timeout;
    if (auto cd = ctx.Deadline(); cd && *cd < *d) d = cd;
    core::Error err;
    for (;;) {
      pollfd p[2] = {{fd, POLLOUT, 0}, {efd, POLLIN, 0}};
      // Polled even when the limit is over: on a loaded machine this thread
      // may first look long after the kernel completed the connection.
      int r = ::poll(p, 2, pollMs(d));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        err = opErr("dial tcp", addr, errno);
        break;
      }
      // Tested before the socket's result, so a cancelled dial fails even if the connection
      // completed in the same poll.
      if (p[1].revents || ctx.Done()) {
        err = opErr("dial tcp", addr, ctx.Err() ? ctx.Err() : core::Canceled);
        break;
      }
      if (r == 0) {
        if (pollMs(d) > 0) continue;
        err = opErr("dial tcp", addr, ctx.Done() ? ctx.Err() : ErrDeadline);
        break;
      }
      // A failed connect also wakes the poll; SO_ERROR tells whether it succeeded (0) or why not.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) err = opErr("dial tcp", addr, soerr);
      break;
    }
    // Released before the eventfd is closed, as the hook writes to that descriptor number.
    hook.Release();
    ::close(efd);
    if (err) return fail(err);
  }
  return std::make_unique<TcpConn>(fd);
}

// ---- listener ----

TcpListener::TcpListener(Socket fd) : fd_(fd) {
  addr_ = localOf(fd);
  sockaddr_storage ss{};
  socklen_t n = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &n) == 0) {
    // Read back from the kernel, so a listener bound to port 0 holds the port it was really given.
    port_ = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                    : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
}

core::Result<std::unique_ptr<TcpListener>> TcpListener::Listen(std::string_view address, int backlog) {
  std::string addr(address);
  auto sa = toSockaddr(address);
  if (!sa) return core::Fail(opErr("listen tcp", addr, sa.error()));
  int fd = ::socket(sa->first.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::Fail(opErr("listen tcp", addr, errno));
  // Lets a restarted program bind while old connections on the port are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa->first), sa->second) != 0 ||
      ::listen(fd, backlog) != 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(fd);
    return core::Fail(opErr("listen tcp", addr, e));
  }
  return std::unique_ptr<TcpListener>(new TcpListener(fd));
}

TcpListener::~TcpListener() { (void)Close(); }  // no one to tell in a destructor

core::Result<Conn> TcpListener::Accept(const core::Context& ctx) {
  // When ctx ends, the hook shuts the whole listener down, not just this call: shut_ is not reset,
  // so later calls to Accept fail with ErrClosed too.
  core::Hook hook = ctx.OnDone([this] { Shutdown(); });
  for (;;) {
    if (shut_.load() || ctx.Done()) return core::Fail(opErr("accept", addr_, ErrClosed));
    pollfd p{static_cast<int>(fd_), POLLIN, 0};
    int r = ::poll(&p, 1, -1);
    if (r < 0 && errno == EINTR) continue;
    if (shut_.load() || ctx.Done()) return core::Fail(opErr("accept", addr_, ErrClosed));
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // The accepted socket is left in blocking mode; TcpConn passes MSG_DONTWAIT to each recv and
      // send instead.
      return std::make_unique<TcpConn>(c);
    }
    // ECONNABORTED means that one client left before it was accepted; the listener itself can go
    // on.
    if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
    return core::Fail(opErr("accept", addr_, errno));
  }
}

// Hands the descriptor to the caller, who must now close it, for example with CloseNative. Close()
// and the destructor then find nothing to do.
Socket TcpListener::Release() {
  std::lock_guard lk(mu_);
  return std::exchange(fd_, kNoSocket);
}

void CloseNative(Socket fd) {
  if (fd != kNoSocket) ::close(static_cast<int>(fd));
}

void TcpListener::Shutdown() {
  std::lock_guard lk(mu_);
  shut_.store(true);
  // On Linux this wakes the poll in Accept, which has no timeout of its own.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

core::Error TcpListener::Close() {
  std::lock_guard lk(mu_);
  if (fd_ < 0) return {};
  ::close(fd_);
  fd_ = -1;
  return {};
}

// ---- UDP ----

UdpConn::UdpConn(Socket fd, std::string remote) : fd_(fd), remote_(std::move(remote)) {
  int p[2];
  // Shutdown() writes to this pipe to wake Recv. Non-blocking ends keep that write from hanging on
  // a full pipe. If no pipe could be made, Recv polls the socket alone.
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) wake_[0] = p[0], wake_[1] = p[1];
}

UdpConn::~UdpConn() { (void)Close(); }  // no one to tell in a destructor

core::Result<std::unique_ptr<UdpConn>> UdpConn::Dial(std::string_view address) {
  std::string addr(address);
  auto sa = toSockaddr(address);
  if (!sa) return core::Fail(opErr("dial udp", addr, sa.error()));
  int fd = ::socket(sa->first.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::Fail(opErr("dial udp", addr, errno));
  // Sends nothing: it fixes the peer for send, filters out datagrams from other addresses and lets
  // an ICMP refusal come back as an error.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa->first), sa->second) != 0) {
    int e = errno;
    ::close(fd);
    return core::Fail(opErr("dial udp", addr, e));
  }
  return std::unique_ptr<UdpConn>(new UdpConn(fd, addr));
}

core::Error UdpConn::Send(std::span<const uint8_t> b) {
  if (shut_.load() || fd_ < 0) return opErr("write udp", remote_, ErrClosed);
  ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
  if (n < 0) return opErr("write udp", remote_, errno);
  return {};
}

IOResult UdpConn::Recv(std::span<uint8_t> buf, Deadline d) {
  for (;;) {
    if (shut_.load() || fd_ < 0) return {0, opErr("read udp", remote_, ErrClosed)};
    pollfd p[2] = {{static_cast<int>(fd_), POLLIN, 0}, {static_cast<int>(wake_[0]), POLLIN, 0}};
    int ms = pollMs(d);
    if (d && ms == 0) {
      // A datagram that came in time is still taken, however late this
      // thread looks (a loaded machine).
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      // 0 is a valid empty datagram here, not an end of stream.
      if (n >= 0) return {static_cast<size_t>(n), {}};
      return {0, opErr("read udp", remote_, ErrDeadline)};
    }
    int r = ::poll(p, wake_[0] >= 0 ? 2 : 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return {0, opErr("read udp", remote_, errno)};
    if (r == 0) continue;
    // The wake byte is never read, so the pipe stays readable and wakes each later poll as well.
    if (shut_.load()) return {0, opErr("read udp", remote_, ErrClosed)};
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) return {static_cast<size_t>(n), {}};
    // poll may report a datagram that the kernel then drops, such as one with a bad checksum, so
    // an empty recv just waits again.
    if (errno == EAGAIN || errno == EINTR) continue;
    return {0, opErr("read udp", remote_, errno)};
  }
}

void UdpConn::Shutdown() {
  std::lock_guard lk(mu_);
  shut_.store(true);
  if (wake_[1] >= 0) {
    [[maybe_unused]] auto w = ::write(wake_[1], "x", 1);
  }
}

core::Error UdpConn::Close() {
  std::lock_guard lk(mu_);
  if (fd_ >= 0) ::close(fd_);
  for (Socket& w : wake_) {
    if (w >= 0) ::close(w);
    w = -1;
  }
  fd_ = -1;
  return {};
}

core::Error TcpConn::SetReceiveBuffer(int bytes) {
  std::lock_guard lk(mu_);
  if (::setsockopt(static_cast<int>(fd_), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0)
    return opErr("setsockopt", remote_, errno);
  return {};
}

core::Error TcpConn::SetSendBuffer(int bytes) {
  std::lock_guard lk(mu_);
  if (::setsockopt(static_cast<int>(fd_), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0)
    return opErr("setsockopt", remote_, errno);
  return {};
}

// No deadline means a look without waiting, whereas pollMs would give -1 and wait forever. Errors
// and hangups count as readable too.
bool TcpConn::WaitReadable(Deadline d) {
  pollfd p{static_cast<int>(fd_), POLLIN, 0};
  return ::poll(&p, 1, d ? pollMs(d) : 0) > 0;
}

// Unlike Check(), this sees the peer's close even while unread data is still queued.
bool TcpConn::PeerClosed() {
  pollfd p{static_cast<int>(fd_), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLRDHUP));
}

// Accepted connections inherit this size, so it is set on the listener before they arrive.
core::Error TcpListener::SetReceiveBuffer(int bytes) {
  std::lock_guard lk(mu_);
  if (::setsockopt(static_cast<int>(fd_), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0)
    return opErr("setsockopt", addr_, errno);
  return {};
}

// Only POLLIN counts, so an error or hangup alone gives false. Without a deadline it looks once
// and returns.
bool TcpListener::WaitAcceptable(Deadline d) {
  pollfd p{static_cast<int>(fd_), POLLIN, 0};
  return ::poll(&p, 1, d ? pollMs(d) : 0) > 0 && (p.revents & POLLIN);
}

}  // namespace net
