// TCP and UDP sockets with deadlines and cancellation.
//
// Every blocking call waits in poll() (on Windows select(), in short
// slices) until the socket is ready or its deadline passes. Shutdown() may
// be called from any thread to wake a blocked reader or writer: it shuts the
// socket down but never closes the descriptor, so no other thread can race
// on a reused descriptor. Only the owner closes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "src/core/context.h"
#include "src/core/error.h"

namespace net {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// The error of an I/O deadline that passed ("i/o timeout").
extern const core::Error ErrDeadline;
// Reading at the end of the stream.
extern const core::Error ErrEOF;
// Using a socket that was closed or shut down.
extern const core::Error ErrClosed;

// A failed socket operation: "dial tcp 10.0.0.5:9100: connection refused".
class OpError : public core::ErrorNode {
 public:
  OpError(std::string op, std::string addr, int err_no, core::Error cause);
  std::string Text() const override;
  core::Error Unwrap() const override { return cause_err_; }
  std::string Op, Addr;
  int Errno;  // 0 when the cause is a deadline, a cancellation or EOF
 private:
  core::Error cause_err_;
};

// A plain errno as an error ("connection refused").
class ErrnoError : public core::ErrorNode {
 public:
  explicit ErrnoError(int e);
  std::string Text() const override;
  int Errno;
};

// Whether err is, or wraps, a deadline or connect timeout.
bool IsTimeout(const core::Error& err);
// The errno that err carries, or 0.
int ErrnoOf(const core::Error& err);

// A native socket: a descriptor on Linux, a SOCKET (pointer-sized) on
// Windows; kNoSocket for none.
using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

struct IOResult {
  size_t n = 0;
  core::Error err;
};

class TcpConn {
 public:
  explicit TcpConn(Socket fd);
  ~TcpConn();
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // One read of at most buf.size() bytes. n == 0 with ErrEOF at the end.
  IOResult Read(std::span<uint8_t> buf);
  // Writes all bytes unless an error or the write deadline stops it; n is
  // what the peer's socket accepted.
  IOResult Write(std::span<const uint8_t> buf);
  IOResult Write(std::string_view s) {
    return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  void SetReadDeadline(Deadline d) { read_deadline_ = d; }
  void SetWriteDeadline(Deadline d) { write_deadline_ = d; }
  void SetDeadline(Deadline d) { read_deadline_ = d, write_deadline_ = d; }

  // Half-close: the peer sees the end of the data; reading goes on. Fails
  // when the connection is no longer established (the peer reset it).
  core::Error CloseWrite();
  // Whether the connection still stands, without waiting: the error of a
  // reset (or any pending socket error), ErrEOF when the peer has closed its
  // side, empty otherwise. Bytes the peer sent stay unread.
  core::Error Check();
  // Bytes written that the peer has not acknowledged yet, those still queued
  // in the socket included (SIOCOUTQ; on Windows what send() took less what
  // SIO_TCP_INFO shows acknowledged); 0 when the socket cannot tell.
  size_t Unsent() const;
  // Closes with a reset: bytes still queued are dropped, never delivered.
  core::Error Abort();
  // Thread-safe: wakes blocked calls, which then fail.
  void Shutdown();
  core::Error Close();
  // Shuts the socket down when ctx ends (until the hook is released).
  [[nodiscard]] core::Hook ShutdownOn(const core::Context& ctx);

  std::string LocalAddr() const { return local_; }
  std::string RemoteAddr() const { return remote_; }
  Socket fd() const { return fd_; }

  // Socket buffer sizes (SO_RCVBUF, SO_SNDBUF), for tests and simulators
  // that need a full window quickly.
  core::Error SetReceiveBuffer(int bytes);
  core::Error SetSendBuffer(int bytes);
  // Whether bytes, the end of the stream or an error wait to be read,
  // waiting until d at most (none: no wait).
  bool WaitReadable(Deadline d);
  // Whether the peer has reset the connection or closed its side, without
  // waiting and without reading. (Windows sees only a reset, or a close
  // when no bytes are left unread.)
  bool PeerClosed();

 private:
  core::Error waitFor(short events, const Deadline& d, const char* op);
  mutable std::mutex mu_;  // guards fd_ against Shutdown racing Close
  Socket fd_;
  std::atomic<bool> shut_{false};
  Deadline read_deadline_, write_deadline_;
  std::string local_, remote_;
  // What send() has taken so far (Windows: the base of Unsent).
  std::atomic<uint64_t> accepted_{0};
};

using Conn = std::unique_ptr<TcpConn>;

// Splits "host:port" / "[v6]:port". The host must be an IP literal.
struct HostPort {
  std::string host;
  uint16_t port = 0;
};
core::Result<HostPort> SplitIPPort(std::string_view address);

// Opens a TCP connection to an IP literal address "host:port" within timeout,
// honouring ctx (cancellation ends the attempt at once). Names are never
// resolved.
core::Result<Conn> DialTCP(const core::Context& ctx, std::string_view address,
                           std::chrono::milliseconds timeout);

// A function that opens TCP connections; printing and discovery take one so
// tests and the scanner can plug in their own.
using Dialer = std::function<core::Result<Conn>(const core::Context&, std::string_view address,
                                                std::chrono::milliseconds)>;
Dialer DefaultDialer();

class TcpListener {
 public:
  // Listens on "host:port" (port 0 picks one).
  static core::Result<std::unique_ptr<TcpListener>> Listen(std::string_view address, int backlog = 128);
  ~TcpListener();
  // Waits for a connection until ctx ends.
  core::Result<Conn> Accept(const core::Context& ctx);
  std::string Addr() const { return addr_; }
  uint16_t Port() const { return port_; }
  // For socket options.
  Socket fd() const { return fd_; }
  // Connections accepted later take this receive buffer size.
  core::Error SetReceiveBuffer(int bytes);
  // Whether a connection waits to be accepted, waiting until d at most
  // (none: no wait).
  bool WaitAcceptable(Deadline d);
  // Hands the listening socket to a new owner (the setup page's server),
  // which closes it (CloseNative when it cannot take it).
  Socket Release();
  void Shutdown();
  core::Error Close();

 private:
  explicit TcpListener(Socket fd);
  std::mutex mu_;  // guards fd_
  Socket fd_;
  std::atomic<bool> shut_{false};
  std::string addr_;
  uint16_t port_ = 0;
};

// Closes a native socket that no object owns.
void CloseNative(Socket fd);

// Whether err is, or wraps, a failure because the address is taken.
bool IsAddrInUse(const core::Error& err);

#ifdef _WIN32
namespace detail {
// How many waits hold the system timer at 1 ms right now (only waits
// shorter than a slice do, for as long as they wait).
int TimerRaises();
}  // namespace detail
#endif

// A connected UDP socket.
class UdpConn {
 public:
  static core::Result<std::unique_ptr<UdpConn>> Dial(std::string_view address);
  ~UdpConn();
  core::Error Send(std::span<const uint8_t> b);
  // One datagram into buf within the deadline.
  IOResult Recv(std::span<uint8_t> buf, Deadline d);
  void Shutdown();
  [[nodiscard]] core::Hook ShutdownOn(const core::Context& ctx);
  core::Error Close();

 private:
  explicit UdpConn(Socket fd, std::string remote);
  std::mutex mu_;  // guards fd_
  Socket fd_;
  // Linux: the pipe that Shutdown writes to wake Recv (Windows waits in
  // short slices instead).
  Socket wake_[2] = {kNoSocket, kNoSocket};
  std::atomic<bool> shut_{false};
  std::string remote_;
};

}  // namespace net
