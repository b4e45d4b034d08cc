// HTTP/1.1 over raw loopback sockets, for tests and benchmarks that must
// forge every byte a client sends: connecting, a listener on a free port,
// and reading an answer's head. The same calls on Linux and Windows: a
// descriptor as an int (a SOCKET's value fits: Windows keeps handles to 32
// significant bits), and the few calls that differ wrapped below.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0  // Windows raises no signal for a closed peer
#endif
#ifndef SOCK_CLOEXEC
#define SOCK_CLOEXEC 0  // Windows sockets are not inherited unless asked
#endif
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "src/core/json.h"
#include "src/core/text.h"

namespace testsupport {

#ifdef _WIN32
// Winsock started before a test's first socket, whatever else has started it.
inline const bool kWinsockStarted = [] {
  WSADATA d;
  return WSAStartup(MAKEWORD(2, 2), &d) == 0;
}();
#endif

inline void CloseSocket(int fd) {
#ifdef _WIN32
  ::closesocket(SOCKET(fd));
#else
  ::close(fd);
#endif
}

// Waits up to ms for one of events (POLLIN, POLLOUT) on fd: the events seen
// (with POLLHUP or POLLERR), 0 when none came in time.
inline short WaitFor(int fd, short events, int ms) {
#ifdef _WIN32
  WSAPOLLFD p{SOCKET(fd), events, 0};
  return ::WSAPoll(&p, 1, ms) > 0 ? p.revents : short(0);
#else
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, ms) > 0 ? p.revents : short(0);
#endif
}

inline void SetNonBlocking(int fd) {
#ifdef _WIN32
  u_long on = 1;
  ::ioctlsocket(SOCKET(fd), FIONBIO, &on);
#else
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
#endif
}

// Whether the last failed call on a non-blocking socket only had to wait.
inline bool WouldBlock() {
#ifdef _WIN32
  return ::WSAGetLastError() == WSAEWOULDBLOCK;
#else
  return errno == EAGAIN || errno == EWOULDBLOCK;
#endif
}

// A TCP connection to 127.0.0.1:port, or -1.
inline int ConnectLoopback(int port) {
  int fd = int(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, (sockaddr*)&sa, sizeof sa) != 0) {
    if (fd >= 0) CloseSocket(fd);
    return -1;
  }
  return fd;
}

// A socket listening on 127.0.0.1 at a free port (set in port), or -1.
inline int ListenLoopback(int& port) {
  int fd = int(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (fd < 0 || ::bind(fd, (sockaddr*)&sa, sizeof sa) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, (sockaddr*)&sa, &len) != 0) {
    if (fd >= 0) CloseSocket(fd);
    return -1;
  }
  port = ntohs(sa.sin_port);
  return fd;
}

// One answer as read off the wire.
struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  core::Json json() const { return core::Json::parse(body, nullptr, false); }
  std::string header(const std::string& name) const {
    auto it = headers.find(core::ToLower(name));
    return it == headers.end() ? std::string() : it->second;
  }
};

// Reads an answer's head (status line and header lines, without the blank
// line that ends it) into a's status and headers.
inline void ParseHead(const std::string& head, Answer& a) {
  size_t lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  a.status = std::atoi(statusLine.substr(statusLine.find(' ') + 1).c_str());
  for (size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2; pos < head.size();) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos)
      a.headers[core::ToLower(line.substr(0, colon))] = std::string(core::TrimSpace(line.substr(colon + 1)));
    pos = e + 2;
  }
}

}  // namespace testsupport
