#include "src/ui/listen_address.h"

#include "src/net/address.h"

namespace ui {

core::Result<std::vector<std::string>> AllowedHosts(std::string_view listen) {
  auto hp = net::SplitHostPort(listen);
  if (!hp) return core::Fail(hp.error());
  const auto& [host, port] = *hp;
  auto ip = net::ParseIP(host);
  // Brackets belong only around an IPv6 host; the port must be plain decimal
  // 1-65535 without leading zeros, as a browser writes it in the Host header.
  bool strayBrackets = !listen.empty() && listen.front() == '[' && host.find(':') == std::string::npos;
  bool portOK = !port.empty() && port.size() <= 5 && port.front() != '0' &&
                port.find_first_not_of("0123456789") == std::string::npos && std::stoul(port) <= 65535;
  if (!ip || !net::IsLoopback(*ip) || strayBrackets || !portOK) {
    return core::Fail(core::New("the UI must listen on a fixed loopback address"));
  }
  std::vector<std::string> out;
  out.push_back(net::JoinHostPort(host, port));
  if (ip == net::ParseIP("127.0.0.1")) out.push_back("localhost:" + port);
  return out;
}

}  // namespace ui
