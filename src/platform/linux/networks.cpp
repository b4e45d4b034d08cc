// getifaddrs backend of the adapter list. One getifaddrs call gives every
// interface several times (AF_PACKET for the MAC, AF_INET/AF_INET6 for each
// address); entries are grouped by name in first-seen order.
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "src/platform/networks.h"

namespace platform {

namespace {

class LinuxNetworks : public Networks {
 public:
  core::Result<std::vector<Adapter>> Adapters() const override {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
      return std::unexpected(core::New(std::string("getifaddrs: ") + std::strerror(errno)));
    std::vector<Adapter> out;
    // Finds the adapter by name or appends it, taking the flags from the first entry seen. The
    // reference holds only until the next push_back, so the loop asks for it anew for each entry.
    auto adapterOf = [&](const ifaddrs* ifa) -> Adapter& {
      for (auto& a : out)
        if (a.Name == ifa->ifa_name) return a;
      Adapter a;
      a.Name = ifa->ifa_name;
      a.Up = ifa->ifa_flags & IFF_UP;
      a.Loopback = ifa->ifa_flags & IFF_LOOPBACK;
      a.PointToPoint = ifa->ifa_flags & IFF_POINTOPOINT;
      out.push_back(std::move(a));
      return out.back();
    };
    for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
      if (!ifa->ifa_name) continue;
      Adapter& a = adapterOf(ifa);
      const sockaddr* sa = ifa->ifa_addr;
      // Tested after adapterOf, so an interface without any address is still listed.
      if (!sa) continue;
      if (sa->sa_family == AF_PACKET) {
        auto* ll = reinterpret_cast<const sockaddr_ll*>(sa);
        // A hardware address longer than sll_addr is left out, since copying it would read past
        // the field.
        if (ll->sll_halen > 0 && ll->sll_halen <= sizeof ll->sll_addr)
          a.HardwareAddr.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
      } else if (sa->sa_family == AF_INET && ifa->ifa_netmask) {
        auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        auto* mask = reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask);
        IPNet n;
        auto* ip = reinterpret_cast<const uint8_t*>(&in->sin_addr);
        auto* m = reinterpret_cast<const uint8_t*>(&mask->sin_addr);
        n.IP.assign(ip, ip + 4);
        n.Mask.assign(m, m + 4);
        a.Addrs.push_back(std::move(n));
      } else if (sa->sa_family == AF_INET6 && ifa->ifa_netmask) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        auto* mask6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_netmask);
        IPNet n;
        // The same for 16 bytes: a /64 mask becomes eight bytes of 255 and eight of 0.
        auto* ip = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
        auto* m = reinterpret_cast<const uint8_t*>(&mask6->sin6_addr);
        n.IP.assign(ip, ip + 16);
        n.Mask.assign(m, m + 16);
        a.Addrs.push_back(std::move(n));
      }
    }
    ::freeifaddrs(list);
    return out;
  }
};

}  // namespace

// The object keeps no state; each Adapters call takes a new snapshot.
std::shared_ptr<const Networks> SystemNetworkSource() { return std::make_shared<LinuxNetworks>(); }

}  // namespace platform
