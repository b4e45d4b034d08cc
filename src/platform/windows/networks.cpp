// GetAdaptersAddresses backend of the adapter list: every adapter in the
// system's order, with the name the user sees (the friendly name), its MAC
// and each unicast address with the mask made from its prefix length.
#include <winsock2.h>
#include <ws2tcpip.h>
// After the Winsock headers, which it needs.
#include <iphlpapi.h>

#include <vector>

#include "src/platform/networks.h"
#include "src/platform/windows/utf16.h"

namespace platform {

namespace {

std::vector<uint8_t> maskOf(unsigned prefix, size_t len) {
  std::vector<uint8_t> m(len, 0);
  for (size_t i = 0; i < len && prefix > 0; ++i) {
    unsigned bits = prefix >= 8 ? 8 : prefix;
    m[i] = static_cast<uint8_t>(0xff00u >> bits);
    prefix -= bits;
  }
  return m;
}

class WindowsNetworks : public Networks {
 public:
  core::Result<std::vector<Adapter>> Adapters() const override {
    constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    // The size the call asks for can grow between two calls (an adapter
    // coming up): a few tries, each with the size it asked for.
    std::vector<unsigned char> buf(16 * 1024);
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    for (int i = 0; i < 4 && rc == ERROR_BUFFER_OVERFLOW; ++i) {
      ULONG size = static_cast<ULONG>(buf.size());
      rc = GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
      if (rc == ERROR_BUFFER_OVERFLOW) buf.resize(size);
    }
    if (rc == ERROR_NO_DATA) return std::vector<Adapter>{};
    if (rc != NO_ERROR) return core::Fail(win::ErrorOf(rc, "list the network adapters"));

    std::vector<Adapter> out;
    for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
      Adapter ad;
      ad.Name = a->FriendlyName ? win::Narrow(a->FriendlyName) : std::string();
      if (ad.Name.empty() && a->AdapterName) ad.Name = a->AdapterName;
      ad.Up = a->OperStatus == IfOperStatusUp;
      ad.Loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
      ad.PointToPoint = a->IfType == IF_TYPE_PPP || a->IfType == IF_TYPE_TUNNEL;
      if (a->PhysicalAddressLength <= sizeof a->PhysicalAddress)
        ad.HardwareAddr.assign(a->PhysicalAddress, a->PhysicalAddress + a->PhysicalAddressLength);
      for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
        const sockaddr* sa = u->Address.lpSockaddr;
        if (!sa) continue;
        IPNet n;
        if (sa->sa_family == AF_INET && u->OnLinkPrefixLength <= 32) {
          auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
          n.IP.assign(b, b + 4);
          n.Mask = maskOf(u->OnLinkPrefixLength, 4);
        } else if (sa->sa_family == AF_INET6 && u->OnLinkPrefixLength <= 128) {
          auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
          n.IP.assign(b, b + 16);
          n.Mask = maskOf(u->OnLinkPrefixLength, 16);
        } else {
          continue;  // not an address with a mask
        }
        ad.Addrs.push_back(std::move(n));
      }
      out.push_back(std::move(ad));
    }
    return out;
  }
};

}  // namespace

std::shared_ptr<const Networks> SystemNetworkSource() { return std::make_shared<WindowsNetworks>(); }

}  // namespace platform
