// The socket layer on Windows: non-blocking Winsock sockets waited on with
// select(), which (unlike WSAPoll on older Windows 10) reports a failed
// connect. Waits run in short slices so that Shutdown() and a cancelled
// context end them even where a local shutdown does not wake select().
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <mstcpip.h>
#include <timeapi.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "src/net/sockaddr.h"

namespace net {

using namespace detail;

namespace {

constexpr auto kSlice = std::chrono::milliseconds(10);

void startWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

std::atomic<int> timerRaises{0};

// Waits are whole milliseconds and by default as coarse as 15.6 ms; a wait
// shorter than a slice (the printer protocol's 1 ms drain reads) raises the
// timer to 1 ms for itself only, as a raised timer costs the whole
// machine power.
class FineTimer {
 public:
  explicit FineTimer(bool want) : on_(want && timeBeginPeriod(1) == TIMERR_NOERROR) {
    if (on_) ++timerRaises;
  }
  ~FineTimer() {
    if (on_) {
      --timerRaises;
      timeEndPeriod(1);
    }
  }
  FineTimer(const FineTimer&) = delete;
  FineTimer& operator=(const FineTimer&) = delete;

 private:
  bool on_;
};

// Winsock's codes as the errno values the portable code compares against.
int errnoOf(int wsa) {
  switch (wsa) {
    case WSAECONNREFUSED:
      return ECONNREFUSED;
    case WSAECONNRESET:
      return ECONNRESET;
    case WSAECONNABORTED:
      return ECONNABORTED;
    case WSAETIMEDOUT:
      return ETIMEDOUT;
    case WSAEHOSTUNREACH:
    case WSAEHOSTDOWN:
      return EHOSTUNREACH;
    case WSAENETUNREACH:
      return ENETUNREACH;
    case WSAENETDOWN:
      return ENETDOWN;
    case WSAENETRESET:
      return ENETRESET;
    case WSAEADDRINUSE:
      return EADDRINUSE;
    case WSAEADDRNOTAVAIL:
      return EADDRNOTAVAIL;
    case WSAEACCES:
      return EACCES;
    case WSAEAFNOSUPPORT:
      return EAFNOSUPPORT;
    case WSAEINVAL:
      return EINVAL;
    case WSAEMSGSIZE:
      return EMSGSIZE;
    case WSAENOBUFS:
      return ENOBUFS;
    case WSAEMFILE:
      return EMFILE;
    case WSAENOTCONN:
      return ENOTCONN;
    case WSAESHUTDOWN:
      return EPIPE;
    case WSAENOTSOCK:
      return EBADF;
    case WSAEWOULDBLOCK:
      return EWOULDBLOCK;
    case WSAEINPROGRESS:
      return EINPROGRESS;
    case WSAEINTR:
      return EINTR;
    default:
      return wsa;
  }
}

int lastErr() { return errnoOf(WSAGetLastError()); }

SOCKET sock(Socket s) { return static_cast<SOCKET>(s); }

bool setNonBlocking(Socket s) {
  u_long on = 1;
  return ioctlsocket(sock(s), FIONBIO, &on) == 0;
}

void setNoDelay(Socket s) {
  BOOL one = TRUE;
  ::setsockopt(sock(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

core::Error setBuffer(Socket s, int opt, int bytes, const std::string& addr) {
  if (::setsockopt(sock(s), SOL_SOCKET, opt, reinterpret_cast<const char*>(&bytes), sizeof bytes) != 0)
    return opErr("setsockopt", addr, lastErr());
  return {};
}

enum class Want { Read, Write };

// One select() of at most limit: 1 ready, 0 not yet, -1 failed (errno in
// *err). For writes a failed connect counts as ready.
int selectOnce(Socket s, Want w, std::chrono::microseconds limit, int* err) {
  fd_set fds, exc;
  FD_ZERO(&fds);
  FD_ZERO(&exc);
  FD_SET(sock(s), &fds);
  FD_SET(sock(s), &exc);
  if (limit.count() < 0) limit = std::chrono::microseconds(0);
  timeval tv{static_cast<long>(limit.count() / 1'000'000), static_cast<long>(limit.count() % 1'000'000)};
  FineTimer fine(limit.count() > 0 && limit < kSlice);
  int r = ::select(0, w == Want::Read ? &fds : nullptr, w == Want::Write ? &fds : nullptr, &exc, &tv);
  if (r == SOCKET_ERROR) {
    *err = lastErr();
    return -1;
  }
  return r > 0 ? 1 : 0;
}

std::chrono::microseconds sliceUntil(const Deadline& d) {
  if (!d) return kSlice;
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(*d - std::chrono::steady_clock::now());
  return std::min<std::chrono::microseconds>(left, kSlice);
}

// Whether s becomes ready before d (none: no wait).
bool readyBy(Socket s, Want w, const Deadline& d) {
  for (;;) {
    int err = 0;
    auto slice = d ? sliceUntil(d) : std::chrono::microseconds(0);
    int r = selectOnce(s, w, slice, &err);
    if (r != 0) return r > 0;
    if (!d || std::chrono::steady_clock::now() >= *d) return false;
  }
}

// The Linux texts of these codes, so that messages read the same on both
// builds (msvcrt's strerror knows none of the socket codes).
const char* errText(int e) {
  switch (e) {
    case ECONNREFUSED:
      return "Connection refused";
    case ECONNRESET:
      return "Connection reset by peer";
    case ECONNABORTED:
      return "Software caused connection abort";
    case ETIMEDOUT:
      return "Connection timed out";
    case EHOSTUNREACH:
      return "No route to host";
    case ENETUNREACH:
      return "Network is unreachable";
    case ENETDOWN:
      return "Network is down";
    case ENETRESET:
      return "Connection reset by network";
    case EADDRINUSE:
      return "Address already in use";
    case EADDRNOTAVAIL:
      return "Cannot assign requested address";
    case EACCES:
      return "Permission denied";
    case EAFNOSUPPORT:
      return "Address family not supported by protocol";
    case EINVAL:
      return "Invalid argument";
    case EMSGSIZE:
      return "Message too long";
    case ENOBUFS:
      return "No buffer space available";
    case EMFILE:
      return "Too many open files";
    case ENOTCONN:
      return "Transport endpoint is not connected";
    case EPIPE:
      return "Broken pipe";
    case EBADF:
      return "Bad file descriptor";
    case EWOULDBLOCK:
      return "Resource temporarily unavailable";
    case EINPROGRESS:
      return "Operation now in progress";
    case EINTR:
      return "Interrupted system call";
    default:
      return nullptr;
  }
}

}  // namespace

std::string ErrnoError::Text() const {
  if (const char* t = errText(Errno)) return t;
  if (Errno < WSABASEERR) return std::strerror(Errno);
  char buf[256] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(Errno), 0, buf, sizeof buf, nullptr);
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r' || buf[n - 1] == '.')) buf[--n] = '\0';
  return n ? std::string(buf, n) : "Winsock error " + std::to_string(Errno);
}

// ---- TcpConn ----

TcpConn::TcpConn(Socket fd) : fd_(fd), local_(localOf(fd)), remote_(remoteOf(fd)) {}

TcpConn::~TcpConn() { (void)Close(); }  // no one to tell in a destructor

core::Error TcpConn::waitFor(short events, const Deadline& d, const char* op) {
  const Want w = (events & POLLOUT) ? Want::Write : Want::Read;
  for (;;) {
    if (shut_.load()) return opErr(op, remote_, ErrClosed);
    auto slice = sliceUntil(d);
    if (d && slice.count() <= 0) return opErr(op, remote_, ErrDeadline);
    int err = 0;
    int r = selectOnce(fd_, w, slice, &err);
    if (r < 0) return opErr(op, remote_, err);
    if (r == 0) continue;  // re-check the deadline and the shutdown
    if (shut_.load()) return opErr(op, remote_, ErrClosed);
    return core::Error();
  }
}

IOResult TcpConn::Read(std::span<uint8_t> buf) {
  if (fd_ == kNoSocket) return {0, opErr("read", remote_, ErrClosed)};
  if (buf.empty()) return {};
  // Bytes already there are taken first, also when the deadline has passed.
  for (bool wait = shut_.load();; wait = true) {
    if (wait) {
      if (auto e = waitFor(POLLIN, read_deadline_, "read")) return {0, e};
    }
    int want = static_cast<int>(std::min<size_t>(buf.size(), 1 << 30));
    int n = ::recv(sock(fd_), reinterpret_cast<char*>(buf.data()), want, 0);
    if (n > 0) return {static_cast<size_t>(n), {}};
    if (n == 0) return {0, shut_.load() ? opErr("read", remote_, ErrClosed) : ErrEOF};
    int e = lastErr();
    if (e == EWOULDBLOCK || e == EINTR) continue;
    // A socket shut down here reads as closed, as on Linux.
    if (shut_.load()) return {0, opErr("read", remote_, ErrClosed)};
    return {0, opErr("read", remote_, e)};
  }
}

IOResult TcpConn::Write(std::span<const uint8_t> buf) {
  if (fd_ == kNoSocket) return {0, opErr("write", remote_, ErrClosed)};
  size_t done = 0;
  while (done < buf.size()) {
    int want = static_cast<int>(std::min<size_t>(buf.size() - done, 1 << 30));
    int n = ::send(sock(fd_), reinterpret_cast<const char*>(buf.data() + done), want, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
      accepted_ += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0) {
      int e = lastErr();
      if (e != EWOULDBLOCK && e != EINTR) {
        if (shut_.load()) return {done, opErr("write", remote_, ErrClosed)};
        return {done, opErr("write", remote_, e)};
      }
    }
    if (auto e = waitFor(POLLOUT, write_deadline_, "write")) return {done, e};
  }
  return {done, {}};
}

core::Error TcpConn::CloseWrite() {
  std::lock_guard lk(mu_);
  if (fd_ == kNoSocket) return opErr("close", remote_, ErrClosed);
  if (::shutdown(sock(fd_), SD_SEND) != 0) return opErr("close", remote_, lastErr());
  return {};
}

core::Error TcpConn::Check() {
  std::lock_guard lk(mu_);
  if (fd_ == kNoSocket) return opErr("read", remote_, ErrClosed);
  int soerr = 0;
  int len = sizeof soerr;
  if (::getsockopt(sock(fd_), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &len) == 0 && soerr != 0)
    return opErr("read", remote_, errnoOf(soerr));
  char b;
  int n = ::recv(sock(fd_), &b, 1, MSG_PEEK);
  if (n == 0) return ErrEOF;
  if (n < 0) {
    int e = lastErr();
    if (e != EWOULDBLOCK && e != EINTR) return opErr("read", remote_, e);
  }
  return {};
}

size_t TcpConn::Unsent() const {
  std::lock_guard lk(mu_);
  if (fd_ == kNoSocket) return 0;
  DWORD version = 0, got = 0;
  TCP_INFO_v0 info{};
  if (WSAIoctl(sock(fd_), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &got, nullptr,
               nullptr) != 0)
    return 0;
  // BytesInFlight alone leaves out what still waits in the socket's buffer.
  // Acknowledged: what went on the wire (a retransmission counted once) less
  // what is still in flight.
  const uint64_t wire = info.BytesOut > info.BytesRetrans ? info.BytesOut - info.BytesRetrans : 0;
  const uint64_t acked = wire > info.BytesInFlight ? wire - info.BytesInFlight : 0;
  const uint64_t took = accepted_.load();
  return took > acked ? static_cast<size_t>(took - acked) : 0;
}

core::Error TcpConn::Abort() {
  {
    std::lock_guard lk(mu_);
    if (fd_ != kNoSocket) {
      linger lg{1, 0};
      ::setsockopt(sock(fd_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof lg);
    }
  }
  return Close();
}

void TcpConn::Shutdown() {
  std::lock_guard lk(mu_);
  shut_.store(true);
  if (fd_ != kNoSocket) ::shutdown(sock(fd_), SD_BOTH);
}

core::Error TcpConn::Close() {
  std::lock_guard lk(mu_);
  if (fd_ == kNoSocket) return {};
  int r = ::closesocket(sock(fd_));
  fd_ = kNoSocket;
  if (r != 0) return opErr("close", remote_, lastErr());
  return {};
}

core::Error TcpConn::SetReceiveBuffer(int bytes) {
  std::lock_guard lk(mu_);
  return setBuffer(fd_, SO_RCVBUF, bytes, remote_);
}

core::Error TcpConn::SetSendBuffer(int bytes) {
  std::lock_guard lk(mu_);
  return setBuffer(fd_, SO_SNDBUF, bytes, remote_);
}

bool TcpConn::WaitReadable(Deadline d) { return readyBy(fd_, Want::Read, d); }

bool TcpConn::PeerClosed() { return static_cast<bool>(Check()); }

// ---- dialing ----

core::Result<Conn> DialTCP(const core::Context& ctx, std::string_view address,
                           std::chrono::milliseconds timeout) {
  startWinsock();
  std::string addr(address);
  auto sa = toSockaddr(address);
  if (!sa) return core::Fail(opErr("dial tcp", addr, sa.error()));
  if (ctx.Done()) return core::Fail(opErr("dial tcp", addr, ctx.Err()));

  SOCKET s =
      ::WSASocketW(sa->first.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return core::Fail(opErr("dial tcp", addr, lastErr()));
  Socket fd = static_cast<Socket>(s);
  auto fail = [&](core::Error e) {
    ::closesocket(s);
    return core::Fail(std::move(e));
  };
  if (!setNonBlocking(fd)) return fail(opErr("dial tcp", addr, lastErr()));
  setNoDelay(fd);

  if (::connect(s, reinterpret_cast<const sockaddr*>(&sa->first), sa->second) != 0) {
    int e = lastErr();
    if (e != EWOULDBLOCK && e != EINPROGRESS) return fail(opErr("dial tcp", addr, e));
    Deadline d = std::chrono::steady_clock::now() + timeout;
    if (auto cd = ctx.Deadline(); cd && *cd < *d) d = cd;
    for (;;) {
      if (ctx.Done()) return fail(opErr("dial tcp", addr, ctx.Err() ? ctx.Err() : core::Canceled));
      // Looked at even when the limit is over: on a loaded machine this
      // thread may first look long after the connection completed.
      int err = 0;
      int r = selectOnce(fd, Want::Write, sliceUntil(d), &err);
      if (r < 0) return fail(opErr("dial tcp", addr, err));
      if (r > 0) break;
      if (std::chrono::steady_clock::now() >= *d)
        return fail(opErr("dial tcp", addr, ctx.Done() ? ctx.Err() : ErrDeadline));
    }
    int soerr = 0;
    int len = sizeof soerr;
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &len);
    if (soerr != 0) return fail(opErr("dial tcp", addr, errnoOf(soerr)));
  }
  return std::make_unique<TcpConn>(fd);
}

// ---- listener ----

TcpListener::TcpListener(Socket fd) : fd_(fd) {
  addr_ = localOf(fd);
  sockaddr_storage ss{};
  int n = sizeof ss;
  if (getsockname(sock(fd), reinterpret_cast<sockaddr*>(&ss), &n) == 0) {
    port_ = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                    : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
}

core::Result<std::unique_ptr<TcpListener>> TcpListener::Listen(std::string_view address, int backlog) {
  startWinsock();
  std::string addr(address);
  auto sa = toSockaddr(address);
  if (!sa) return core::Fail(opErr("listen tcp", addr, sa.error()));
  // Overlapped, as socket() makes them: the setup server hands the listener
  // to Asio, whose completion port takes no other kind.
  SOCKET s = ::WSASocketW(sa->first.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return core::Fail(opErr("listen tcp", addr, lastErr()));
  // Neither SO_REUSEADDR nor SO_EXCLUSIVEADDRUSE. With neither, a second
  // listener on a held port (a second copy of the program) is refused
  // (WSAEADDRINUSE; WSAEACCES for another account's SO_REUSEADDR), while a
  // restarted program binds even though its previous run's connections are
  // still closing. Exclusive use would refuse that bind until every such
  // connection is gone, so an update's restart could fail as "already
  // running". SO_REUSEADDR would let another process share the port.
  if (::bind(s, reinterpret_cast<const sockaddr*>(&sa->first), sa->second) != 0) {
    int e = lastErr();
    ::closesocket(s);
    // An exclusively held port can also be refused with access denied
    // (Wine does so): the port is in use either way.
    if (e == EACCES) e = EADDRINUSE;
    return core::Fail(opErr("listen tcp", addr, e));
  }
  if (::listen(s, backlog) != 0 || !setNonBlocking(static_cast<Socket>(s))) {
    int e = lastErr();
    ::closesocket(s);
    return core::Fail(opErr("listen tcp", addr, e));
  }
  return std::unique_ptr<TcpListener>(new TcpListener(static_cast<Socket>(s)));
}

TcpListener::~TcpListener() { (void)Close(); }  // no one to tell in a destructor

core::Result<Conn> TcpListener::Accept(const core::Context& ctx) {
  core::Hook hook = ctx.OnDone([this] { Shutdown(); });
  for (;;) {
    if (shut_.load() || ctx.Done()) return core::Fail(opErr("accept", addr_, ErrClosed));
    int err = 0;
    int r = selectOnce(fd_, Want::Read, kSlice, &err);
    if (shut_.load() || ctx.Done()) return core::Fail(opErr("accept", addr_, ErrClosed));
    if (r == 0) continue;
    if (r < 0) return core::Fail(opErr("accept", addr_, err));
    SOCKET c = ::accept(sock(fd_), nullptr, nullptr);
    if (c != INVALID_SOCKET) {
      SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
      setNonBlocking(static_cast<Socket>(c));
      setNoDelay(static_cast<Socket>(c));
      return std::make_unique<TcpConn>(static_cast<Socket>(c));
    }
    int e = lastErr();
    if (e == EINTR || e == EWOULDBLOCK || e == ECONNABORTED || e == ECONNRESET) continue;
    return core::Fail(opErr("accept", addr_, e));
  }
}

core::Error TcpListener::SetReceiveBuffer(int bytes) {
  std::lock_guard lk(mu_);
  return setBuffer(fd_, SO_RCVBUF, bytes, addr_);
}

bool TcpListener::WaitAcceptable(Deadline d) { return readyBy(fd_, Want::Read, d); }

Socket TcpListener::Release() {
  std::lock_guard lk(mu_);
  return std::exchange(fd_, kNoSocket);
}

void CloseNative(Socket fd) {
  if (fd != kNoSocket) ::closesocket(static_cast<SOCKET>(fd));
}

void TcpListener::Shutdown() {
  std::lock_guard lk(mu_);
  shut_.store(true);
}

core::Error TcpListener::Close() {
  std::lock_guard lk(mu_);
  if (fd_ == kNoSocket) return {};
  ::closesocket(sock(fd_));
  fd_ = kNoSocket;
  return {};
}

// ---- UDP ----

UdpConn::UdpConn(Socket fd, std::string remote) : fd_(fd), remote_(std::move(remote)) {}

UdpConn::~UdpConn() { (void)Close(); }  // no one to tell in a destructor

core::Result<std::unique_ptr<UdpConn>> UdpConn::Dial(std::string_view address) {
  startWinsock();
  std::string addr(address);
  auto sa = toSockaddr(address);
  if (!sa) return core::Fail(opErr("dial udp", addr, sa.error()));
  SOCKET s =
      ::WSASocketW(sa->first.ss_family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return core::Fail(opErr("dial udp", addr, lastErr()));
  if (::connect(s, reinterpret_cast<const sockaddr*>(&sa->first), sa->second) != 0 ||
      !setNonBlocking(static_cast<Socket>(s))) {
    int e = lastErr();
    ::closesocket(s);
    return core::Fail(opErr("dial udp", addr, e));
  }
  return std::unique_ptr<UdpConn>(new UdpConn(static_cast<Socket>(s), addr));
}

core::Error UdpConn::Send(std::span<const uint8_t> b) {
  if (shut_.load() || fd_ == kNoSocket) return opErr("write udp", remote_, ErrClosed);
  int n = ::send(sock(fd_), reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()), 0);
  if (n < 0) return opErr("write udp", remote_, lastErr());
  return {};
}

IOResult UdpConn::Recv(std::span<uint8_t> buf, Deadline d) {
  auto take = [&](int* e) {
    int n = ::recv(sock(fd_), reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0);
    if (n >= 0) return n;
    *e = WSAGetLastError();
    // A datagram larger than buf: the part that fit, as on Linux.
    if (*e == WSAEMSGSIZE) return static_cast<int>(buf.size());
    return -1;
  };
  for (;;) {
    if (shut_.load() || fd_ == kNoSocket) return {0, opErr("read udp", remote_, ErrClosed)};
    auto slice = sliceUntil(d);
    if (d && slice.count() <= 0) {
      // A datagram that came in time is still taken, however late this
      // thread looks (a loaded machine).
      int e = 0;
      int n = take(&e);
      if (n >= 0) return {static_cast<size_t>(n), {}};
      return {0, opErr("read udp", remote_, ErrDeadline)};
    }
    int err = 0;
    int r = selectOnce(fd_, Want::Read, slice, &err);
    if (r < 0) return {0, opErr("read udp", remote_, err)};
    if (r == 0) continue;
    if (shut_.load()) return {0, opErr("read udp", remote_, ErrClosed)};
    int e = 0;
    int n = take(&e);
    if (n >= 0) return {static_cast<size_t>(n), {}};
    if (e == WSAEWOULDBLOCK || e == WSAEINTR) continue;
    // An ICMP port unreachable shows as a reset on Windows and as a refusal
    // on Linux.
    return {0, opErr("read udp", remote_, e == WSAECONNRESET ? ECONNREFUSED : errnoOf(e))};
  }
}

void UdpConn::Shutdown() {
  std::lock_guard lk(mu_);
  shut_.store(true);
}

core::Error UdpConn::Close() {
  std::lock_guard lk(mu_);
  if (fd_ != kNoSocket) ::closesocket(sock(fd_));
  fd_ = kNoSocket;
  return {};
}

namespace detail {

int TimerRaises() { return timerRaises.load(); }

}  // namespace detail

}  // namespace net
