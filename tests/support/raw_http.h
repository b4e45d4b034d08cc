// HTTP/1.1 over raw loopback sockets, for tests and benchmarks that must
// forge every byte a client sends: connecting, a listener on a free port,
// and reading an answer's head.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "src/core/json.h"
#include "src/core/text.h"

namespace testsupport {

// A TCP connection to 127.0.0.1:port, or -1.
inline int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, (sockaddr*)&sa, sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A socket listening on 127.0.0.1 at a free port (set in port), or -1.
inline int ListenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd, (sockaddr*)&sa, sizeof sa) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, (sockaddr*)&sa, &len) != 0) {
    ::close(fd);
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
