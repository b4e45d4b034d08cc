#include "src/ui/listen_address.h"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

namespace ui {

namespace {

// Go-style host:port split; the port is returned as text, unchecked.
core::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view a) {
  auto err = [&](const char* why) { return core::Fail(core::New(fmt::format("address {}: {}", a, why))); };
  std::string_view host, port;
  if (!a.empty() && a.front() == '[') {
    auto close = a.find(']');
    if (close == std::string_view::npos) return err("missing ']' in address");
    if (close + 1 == a.size()) return err("missing port in address");
    if (a[close + 1] != ':') {
      return a.find(':', close) == std::string_view::npos ? err("missing port in address")
                                                          : err("too many colons in address");
    }
    host = a.substr(1, close - 1);
    port = a.substr(close + 2);
    if (port.find(':') != std::string_view::npos) return err("too many colons in address");
  } else {
    auto colon = a.rfind(':');
    if (colon == std::string_view::npos) return err("missing port in address");
    host = a.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return err("too many colons in address");
    if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos)
      return err("unexpected '[' in address");
    port = a.substr(colon + 1);
  }
  return std::pair{std::string(host), std::string(port)};
}

bool isV4Mapped(const in6_addr& a) {
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.s6_addr, prefix, 12) == 0;
}

}  // namespace

std::optional<in6_addr> ParseIP(const std::string& s) {
  in6_addr a6{};
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    a6.s6_addr[10] = a6.s6_addr[11] = 0xff;
    std::memcpy(&a6.s6_addr[12], &a4, 4);
    return a6;
  }
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) return a6;
  return std::nullopt;
}

bool IsLoopback(const in6_addr& a) {
  if (isV4Mapped(a)) return a.s6_addr[12] == 127;
  static const in6_addr one = IN6ADDR_LOOPBACK_INIT;
  return std::memcmp(&a, &one, sizeof a) == 0;
}

core::Result<std::vector<std::string>> AllowedHosts(std::string_view listen) {
  auto hp = splitHostPort(listen);
  if (!hp) return core::Fail(hp.error());
  auto& [host, port] = *hp;
  auto ip = ParseIP(host);
  // Brackets belong only around an IPv6 host; the port must be plain decimal
  // 1-65535 without leading zeros, as a browser writes it in the Host header.
  bool strayBrackets = !listen.empty() && listen.front() == '[' && host.find(':') == std::string::npos;
  bool portOK = !port.empty() && port.size() <= 5 && port.front() != '0' &&
                port.find_first_not_of("0123456789") == std::string::npos && std::stoul(port) <= 65535;
  if (!ip || !IsLoopback(*ip) || strayBrackets || !portOK) {
    return core::Fail(core::New("the UI must listen on a fixed loopback address"));
  }
  std::vector<std::string> out;
  out.push_back(host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port);
  auto v4 = ParseIP("127.0.0.1");
  if (std::memcmp(&*ip, &*v4, sizeof(in6_addr)) == 0) out.push_back("localhost:" + port);
  return out;
}

}  // namespace ui
