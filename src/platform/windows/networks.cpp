// GetAdaptersAddresses backend of the adapter list: one entry per adapter
// with its friendly name, state, MAC address and unicast addresses (the
// mask from each address's prefix length).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <vector>

#include "src/platform/networks.h"

namespace platform {

namespace {

std::string utf8(const wchar_t* w) {
  if (!w || !*w) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::vector<uint8_t> maskOf(size_t bytes, unsigned prefix) {
  std::vector<uint8_t> m(bytes, 0);
  for (size_t i = 0; i < bytes && prefix > 0; ++i) {
    unsigned take = prefix >= 8 ? 8 : prefix;
    m[i] = static_cast<uint8_t>(0xFF << (8 - take));
    prefix -= take;
  }
  return m;
}

class WindowsNetworks : public Networks {
 public:
  core::Result<std::vector<Adapter>> Adapters() const override {
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    // The list can grow between the size query and the call: a few tries.
    ULONG size = 16 * 1024;
    std::vector<uint8_t> buf;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    for (int i = 0; i < 4 && rc == ERROR_BUFFER_OVERFLOW; ++i) {
      buf.resize(size);
      rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()),
                                &size);
    }
    if (rc == ERROR_NO_DATA) return std::vector<Adapter>{};
    if (rc != NO_ERROR) return core::Fail(core::New("GetAdaptersAddresses: error " + std::to_string(rc)));
    std::vector<Adapter> out;
    for (auto* p = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); p; p = p->Next) {
      Adapter a;
      a.Name = utf8(p->FriendlyName);
      if (a.Name.empty()) a.Name = p->AdapterName ? p->AdapterName : "";
      a.Up = p->OperStatus == IfOperStatusUp;
      a.Loopback = p->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
      a.PointToPoint = p->IfType == IF_TYPE_PPP || p->IfType == IF_TYPE_TUNNEL;
      if (p->PhysicalAddressLength > 0 && p->PhysicalAddressLength <= sizeof p->PhysicalAddress)
        a.HardwareAddr.assign(p->PhysicalAddress, p->PhysicalAddress + p->PhysicalAddressLength);
      for (auto* u = p->FirstUnicastAddress; u; u = u->Next) {
        const sockaddr* sa = u->Address.lpSockaddr;
        if (!sa) continue;
        IPNet n;
        if (sa->sa_family == AF_INET) {
          auto* ip = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
          n.IP.assign(ip, ip + 4);
          n.Mask = maskOf(4, u->OnLinkPrefixLength);
        } else if (sa->sa_family == AF_INET6) {
          auto* ip = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
          n.IP.assign(ip, ip + 16);
          n.Mask = maskOf(16, u->OnLinkPrefixLength);
        } else {
          continue;
        }
        a.Addrs.push_back(std::move(n));
      }
      out.push_back(std::move(a));
    }
    return out;
  }
};

}  // namespace

std::shared_ptr<const Networks> SystemNetworkSource() { return std::make_shared<WindowsNetworks>(); }

}  // namespace platform
