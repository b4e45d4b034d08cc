// Socket address helpers shared by the OS backends of the socket layer
// (not part of its interface).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "src/net/conn.h"

namespace net::detail {

// Keeps the errno twice: as a number in the OpError, and as a cause that can give its text.
inline core::Error opErr(const char* op, const std::string& addr, int e) {
  return core::Make<OpError>(op, addr, e, core::Make<ErrnoError>(e));
}
// For causes that are not system errors, such as ErrClosed or ErrDeadline; the number is then 0.
inline core::Error opErr(const char* op, const std::string& addr, const core::Error& cause) {
  return core::Make<OpError>(op, addr, 0, cause);
}

inline std::string sockaddrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    // The brackets keep the address's own colons apart from the port, as in [::1]:80.
    return fmt::format("[{}]:{}", buf, ntohs(a->sin6_port));
  }
  return "?";
}

inline std::string localOf(Socket fd) {
  sockaddr_storage ss{};
  socklen_t n = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &n) != 0) return {};
  return sockaddrText(ss);
}
// Gives an empty string when the socket has no peer, for instance when the connection is already
// gone.
inline std::string remoteOf(Socket fd) {
  sockaddr_storage ss{};
  socklen_t n = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &n) != 0) return {};
  return sockaddrText(ss);
}

// Takes only numeric addresses and looks up no names. IPv4 is tried first, then IPv6. The length
// returned is that of the family's own struct, not of sockaddr_storage, and goes straight to
// connect or bind.
inline core::Result<std::pair<sockaddr_storage, socklen_t>> toSockaddr(std::string_view address) {
  auto hp = SplitIPPort(address);
  if (!hp) return core::Fail(hp.error());
  sockaddr_storage ss{};
  if (auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      inet_pton(AF_INET, hp->host.c_str(), &a->sin_addr) == 1) {
    a->sin_family = AF_INET;
    a->sin_port = htons(hp->port);
    return std::pair{ss, static_cast<socklen_t>(sizeof(sockaddr_in))};
  }
  if (auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      inet_pton(AF_INET6, hp->host.c_str(), &a->sin6_addr) == 1) {
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(hp->port);
    return std::pair{ss, static_cast<socklen_t>(sizeof(sockaddr_in6))};
  }
  return core::Fail(core::New(fmt::format("address {}: not an IP address", address)));
}

// Gives poll's timeout: -1 (no limit) without a deadline, 0 once it has passed, otherwise at least
// 2. With 1,500 µs left, (1500 + 999) / 1000 is 2, plus 1 makes 3 ms. The cap of 1 << 30 keeps a
// far deadline within int, so callers must check the deadline again after a timeout.
inline int pollMs(const Deadline& d) {
  if (!d) return -1;
  // Microseconds, so a deadline less than 1 ms away still waits (and reads
  // data already there) instead of counting as passed.
  auto left =
      std::chrono::duration_cast<std::chrono::microseconds>(*d - std::chrono::steady_clock::now()).count();
  if (left <= 0) return 0;
  // Round up so a wait never ends just before the deadline and spins.
  return static_cast<int>(std::min<long long>((left + 999) / 1000 + 1, 1 << 30));
}

}  // namespace net::detail
