/*
 * Turns the machine's adapter list into the IPv4 addresses a search should try. SystemNetworks
 * reads the adapters and hands them to SelectNetworks, which drops unusable addresses and asks
 * isVirtual which group each remaining one belongs to. hostsOf then expands the chosen networks
 * into single hosts. No state is kept between calls, and order follows the adapter list
 * throughout.
 */
#include "src/discovery/networks.h"

#include <set>
#include <utility>

#include <fmt/format.h>

#include "src/core/text.h"
#include "src/printer/records.h"

namespace discovery {

std::vector<LocalNetwork> SystemNetworks() { return SystemNetworks(*platform::SystemNetworkSource()); }

std::vector<LocalNetwork> SystemNetworks(const platform::Networks& source) {
  auto adapters = source.Adapters();
  if (!adapters) return {};
  return SelectNetworks(*adapters);
}

// Tests the lower-cased name first, then the hardware address, then the point-to-point flag; the
// first hit decides. The short markers in kPrefixes count only at the start of a name, where
// kContains matches anywhere.
bool isVirtual(const Adapter& a) {
  static const char* const kContains[] = {
      "vethernet", "hyper-v",   "virtualbox", "vmware", "docker",   "wsl",       "tailscale", "zerotier",
      "hamachi",   "wireguard", "openvpn",    "npcap",  "loopback", "bluetooth", "parallels", "tap-windows"};
  static const char* const kPrefixes[] = {"vmnet", "vbox", "tun",   "tap",    "utun",
                                          "br-",   "veth", "virbr", "docker", "bridge"};
  static const char* const kMacs[] = {"00:50:56", "00:0c:29", "00:05:69", "00:1c:14", "08:00:27",
                                      "0a:00:27", "00:15:5d", "02:42:",   "00:1c:42"};
  std::string name = core::ToLower(a.Name);
  for (const char* t : kContains)
    if (name.find(t) != std::string::npos) return true;
  for (const char* p : kPrefixes)
    if (name.starts_with(p)) return true;
  if (!a.HardwareAddr.empty()) {
    // Written as lower-case hex with colons so it compares directly with kMacs, where an entry may
    // cover fewer than three octets.
    std::string mac;
    for (size_t i = 0; i < a.HardwareAddr.size(); ++i)
      mac += fmt::format("{}{:02x}", i ? ":" : "", a.HardwareAddr[i]);
    for (const char* m : kMacs)
      if (mac.starts_with(m)) return true;
  }
  return a.PointToPoint;
}

namespace {

// The prefix length of a contiguous 4-byte mask, or -1.
int prefixOf(const std::vector<uint8_t>& mask) {
  if (mask.size() != 4) return -1;
  uint32_t m = (uint32_t(mask[0]) << 24) | (uint32_t(mask[1]) << 16) | (uint32_t(mask[2]) << 8) | mask[3];
  int ones = 0;
  while (ones < 32 && (m & (0x80000000u >> ones))) ++ones;
  uint32_t expect = ones == 0 ? 0 : ~uint32_t(0) << (32 - ones);
  return m == expect ? ones : -1;
}

}  // namespace

std::vector<LocalNetwork> SelectNetworks(const std::vector<Adapter>& adapters) {
  std::vector<LocalNetwork> physical, virt;
  std::set<std::pair<uint32_t, int>> taken;
  for (const auto& a : adapters) {
    if (!a.Up || a.Loopback) continue;
    for (const auto& n : a.Addrs) {
      const uint8_t* ip = nullptr;
      if (n.IP.size() == 4) {
        ip = n.IP.data();
      } else if (n.IP.size() == 16) {
        static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        // Only IPv4-mapped IPv6 addresses (::ffff:a.b.c.d) pass; their last four bytes are the
        // IPv4 address.
        if (!std::equal(kMapped, kMapped + 12, n.IP.begin())) continue;
        ip = n.IP.data() + 12;
      } else {
        continue;
      }
      if (ip[0] == 127 || (ip[0] == 169 && ip[1] == 254)) continue;
      int prefix = prefixOf(n.Mask);
      // Drops unusable masks as well as /31 and /32, which keeps Prefix within 0..30.
      if (prefix < 0 || prefix >= 31) continue;
      uint32_t addr = (uint32_t(ip[0]) << 24) | (uint32_t(ip[1]) << 16) | (uint32_t(ip[2]) << 8) | ip[3];
      // The same address and prefix on a second adapter is skipped, so the first adapter listed
      // decides the name and the Virtual flag.
      if (!taken.insert({addr, prefix}).second) continue;
      LocalNetwork ln{a.Name, addr, prefix, isVirtual(a)};
      (ln.Virtual ? virt : physical).push_back(std::move(ln));
    }
  }
  return physical.empty() ? virt : physical;
}

std::vector<uint32_t> hostsOf(const std::vector<LocalNetwork>& networks) {
  std::vector<uint32_t> out;
  std::set<uint32_t> seen;
  for (const auto& n : networks)
    for (uint32_t h : printer::ScanHosts(n.Address, n.Prefix))
      if (seen.insert(h).second) out.push_back(h);
  return out;
}

}  // namespace discovery
