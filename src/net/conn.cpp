#include "src/net/conn.h"

#include <charconv>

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

core::Result<HostPort> SplitIPPort(std::string_view address) {
  std::string_view host, port;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos) return core::Fail(core::New(fmt::format("address {}: missing ']' in address", address)));
    host = address.substr(1, close - 1);
    auto rest = address.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return core::Fail(core::New(fmt::format("address {}: missing port in address", address)));
    port = rest.substr(1);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return core::Fail(core::New(fmt::format("address {}: missing port in address", address)));
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return core::Fail(core::New(fmt::format("address {}: too many colons in address", address)));
    port = address.substr(colon + 1);
  }
  unsigned v = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || v > 65535)
    return core::Fail(core::New(fmt::format("address {}: invalid port", address)));
  return HostPort{std::string(host), static_cast<uint16_t>(v)};
}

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
