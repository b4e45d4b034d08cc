#include "src/net/conn.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "src/net/address.h"
#include "src/net/sockaddr.h"

#include <fmt/format.h>

namespace net {

const core::Error ErrDeadline = core::NewSentinel("i/o timeout");
const core::Error ErrEOF = core::NewSentinel("EOF");
const core::Error ErrClosed = core::NewSentinel("use of closed network connection");

OpError::OpError(std::string op, std::string addr, int err_no, core::Error cause)
    : Op(std::move(op)), Addr(std::move(addr)), Errno(err_no), cause_err_(std::move(cause)) {}

std::string OpError::Text() const {
  std::string t = Op;
  if (!Addr.empty()) t += " " + Addr;
  return t + ": " + cause_err_.Text();
}

ErrnoError::ErrnoError(int e) : Errno(e) {}

bool IsTimeout(const core::Error& err) {
  return core::Is(err, ErrDeadline) || core::Is(err, core::DeadlineExceeded);
}

int ErrnoOf(const core::Error& err) {
  if (auto* e = core::As<ErrnoError>(err)) return e->Errno;
  return 0;
}

std::optional<IP> ParseIP(std::string_view text) {
  std::string s(text);
  IP ip{};
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    ip[10] = ip[11] = 0xff;
    std::memcpy(&ip[12], &a4, 4);
    return ip;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(ip.data(), &a6, 16);
    return ip;
  }
  return std::nullopt;
}

core::Result<HostPort> SplitIPPort(std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return core::Fail(hp.error());
  std::string_view port = hp->port;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || v > 65535)
    return core::Fail(core::New(fmt::format("address {}: invalid port", address)));
  return HostPort{std::move(hp->host), static_cast<uint16_t>(v)};
}

bool IsAddrInUse(const core::Error& err) { return ErrnoOf(err) == EADDRINUSE; }

core::Hook TcpConn::ShutdownOn(const core::Context& ctx) {
  return ctx.OnDone([this] { Shutdown(); });
}

core::Hook UdpConn::ShutdownOn(const core::Context& ctx) {
  return ctx.OnDone([this] { Shutdown(); });
}

Dialer DefaultDialer() {
  return [](const core::Context& ctx, std::string_view address, std::chrono::milliseconds timeout) {
    return DialTCP(ctx, address, timeout);
  };
}

}  // namespace net
