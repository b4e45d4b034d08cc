// Choosing the local networks to search and expanding them into hosts.
#include <gtest/gtest.h>

#include "src/discovery/networks.h"
#include "src/printer/records.h"

namespace discovery {
namespace {

// Checks how adapters become networks to search and how those networks become host addresses. Most
// tests build adapters by hand with the helpers here, pass them to SelectNetworks or isVirtual,
// and compare whole results, so order counts as well as content. Hosts are expanded from networks
// written out directly. The last tests go through SystemNetworks, first with a fake source and
// then with the machine's real adapters.
platform::IPNet v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, int prefix) {
  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. Prefix 20 gives
  // 0xFFFFF000, so 255.255.240.0.
  uint32_t m = prefix == 0 ? 0 : ~uint32_t(0) << (32 - prefix);
  return {{a, b, c, d}, {uint8_t(m >> 24), uint8_t(m >> 16), uint8_t(m >> 8), uint8_t(m)}};
}

// The defaults describe an adapter that qualifies: up, not loopback, and with a hardware address
// that does not count as virtual. A test then changes just the property it is about.
Adapter adapter(std::string name, std::vector<platform::IPNet> addrs,
                std::vector<uint8_t> mac = {1, 2, 3, 4, 5, 6}) {
  Adapter a;
  a.Name = std::move(name);
  a.Up = true;
  a.HardwareAddr = std::move(mac);
  a.Addrs = std::move(addrs);
  return a;
}

// Dereferences the parse result unchecked, so pass only valid IPv4 literals.
uint32_t ip(const char* s) { return *printer::ParseIPv4(s); }

TEST(SelectNetworksTest, SkipsWhatDoesNotQualify) {
  Adapter down = adapter("eth1", {v4(10, 1, 0, 5, 24)});
  down.Up = false;
  Adapter lo = adapter("lo", {v4(10, 2, 0, 5, 24)});
  lo.Loopback = true;
  platform::IPNet v6{std::vector<uint8_t>(16, 0x20), std::vector<uint8_t>(16, 0xFF)};
  platform::IPNet mapped{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 7, 9}, {255, 255, 255, 0}};
  platform::IPNet mapped16Mask{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 8, 9},
                               std::vector<uint8_t>(16, 0xFF)};
  // The ones in this mask are not contiguous, so no prefix length describes it and the address is
  // dropped.
  platform::IPNet gapMask{{192, 168, 9, 9}, {255, 0, 255, 0}};
  // Only the last two addresses qualify, and they keep their order. Loopback and link-local
  // ranges, IPv6 and prefixes 31 and 32 are left out even on an adapter that is itself fine.
  Adapter eth =
      adapter("Ethernet", {v4(127, 0, 0, 1, 8), v4(169, 254, 3, 4, 16), v6, v4(10, 3, 0, 1, 31),
                           v4(10, 4, 0, 1, 32), gapMask, mapped16Mask, mapped, v4(192, 168, 1, 10, 24)});
  auto got = SelectNetworks({down, lo, eth});
  EXPECT_EQ(got, (std::vector<LocalNetwork>{{"Ethernet", ip("192.168.7.9"), 24, false},
                                            {"Ethernet", ip("192.168.1.10"), 24, false}}));
}

TEST(SelectNetworksTest, PhysicalBeforeVirtual) {
  Adapter eth = adapter("Ethernet", {v4(192, 168, 1, 10, 24)});
  Adapter wsl = adapter("vEthernet (WSL)", {v4(172, 20, 0, 1, 20)});
  // The virtual adapter comes first in the input yet is dropped, as one physical network is enough
  // to exclude it. Alone, it is still used, with the virtual flag set.
  EXPECT_EQ(SelectNetworks({wsl, eth}),
            (std::vector<LocalNetwork>{{"Ethernet", ip("192.168.1.10"), 24, false}}));
  EXPECT_EQ(SelectNetworks({wsl}),
            (std::vector<LocalNetwork>{{"vEthernet (WSL)", ip("172.20.0.1"), 20, true}}));
  EXPECT_TRUE(SelectNetworks({}).empty());
}

TEST(SelectNetworksTest, DuplicatesKeepFirstAdapterAcrossKinds) {
  Adapter docker = adapter("docker0", {v4(192, 168, 1, 10, 24)});
  // Address and prefix together form the key, so the same address with /25 is a new network. Wi-Fi
  // then repeats that /25 and is skipped, while docker0's /24 falls away because a physical
  // network remains.
  Adapter eth = adapter("Ethernet", {v4(192, 168, 1, 10, 24), v4(192, 168, 1, 10, 25)});
  Adapter wifi = adapter("Wi-Fi", {v4(192, 168, 1, 10, 25)});
  // The pair first seen on the virtual adapter is not taken again from Ethernet.
  EXPECT_EQ(SelectNetworks({docker, eth, wifi}),
            (std::vector<LocalNetwork>{{"Ethernet", ip("192.168.1.10"), 25, false}}));
}

TEST(IsVirtualTest, Rules) {
  struct Case {
    const char* name;
    std::vector<uint8_t> mac;
    bool p2p;
    bool want;
  };
  // Bluetooth shares its hardware address with the plain Ethernet row, so its name alone must
  // decide. Rows named eth0 or Wi-Fi work the other way round, through the hardware address. An
  // empty one is no sign of a virtual adapter, as "Ethernet 2" shows.
  const Case cases[] = {
      {"Ethernet", {0x3c, 0x52, 0x82, 1, 2, 3}, false, false},
      {"Conexión de red Bluetooth", {0x3c, 0x52, 0x82, 1, 2, 3}, false, true},
      {"VMware Network Adapter VMnet8", {}, false, true},
      {"Tailscale", {}, false, true},
      {"vboxnet0", {}, false, true},
      {"br-1a2b", {}, false, true},
      {"virbr0", {}, false, true},
      {"tun0", {}, false, true},
      {"Wi-Fi", {0x00, 0x15, 0x5d, 1, 2, 3}, false, true},
      {"eth0", {0x02, 0x42, 0xac, 0x11, 0, 2}, false, true},
      {"eth0", {0x08, 0x00, 0x27, 9, 9, 9}, false, true},
      {"ppp0", {}, true, true},
      {"Ethernet 2", {}, false, false},
      {"my-tunnel", {}, false, false},  // "tun" counts only at the start
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Adapter a = adapter(c.name, {}, c.mac);
    a.PointToPoint = c.p2p;
    EXPECT_EQ(isVirtual(a), c.want);
  }
}

TEST(HostsOfTest, NarrowsAndDeduplicates) {
  // The /16 is narrowed to the /24 around the address: 254 hosts, less the machine's own .7,
  // leaves 253.
  auto one = hostsOf({{"eth", ip("10.0.5.7"), 16, false}});
  ASSERT_EQ(one.size(), 253u);
  EXPECT_EQ(one.front(), ip("10.0.5.1"));
  EXPECT_EQ(one.back(), ip("10.0.5.254"));
  EXPECT_EQ(std::count(one.begin(), one.end(), ip("10.0.5.7")), 0);

  auto two = hostsOf({{"eth", ip("10.0.5.7"), 16, false}, {"wifi", ip("10.0.5.9"), 24, false}});
  ASSERT_EQ(two.size(), 254u);
  EXPECT_EQ(std::vector<uint32_t>(two.begin(), two.end() - 1), one);
  EXPECT_EQ(two.back(), ip("10.0.5.7"));

  // A /30 has two hosts, .1 and .2, and .1 is the machine itself, so one is added.
  auto pair = hostsOf({{"a", ip("10.9.0.1"), 24, false}, {"b", ip("10.8.0.1"), 30, false}});
  EXPECT_EQ(pair.size(), 253u + 1u);
  EXPECT_EQ(pair.back(), ip("10.8.0.2"));
}

TEST(SystemNetworksTest, SourceErrorsGiveNothing) {
  platform::FakeNetworks broken(core::New("no adapters"));
  EXPECT_TRUE(SystemNetworks(broken).empty());
  platform::FakeNetworks one({adapter("Ethernet", {v4(192, 168, 1, 10, 24)})});
  EXPECT_EQ(SystemNetworks(one).size(), 1u);
}

TEST(SystemNetworksTest, RealAdaptersIncludeLoopback) {
  // The backend itself: every Linux machine has a loopback adapter.
  auto adapters = platform::SystemNetworkSource()->Adapters();
  ASSERT_TRUE(adapters) << adapters.error().Text();
  // Makes the test fail if no loopback adapter is listed, as the checks in the loop would then
  // never run.
  bool loopback = false;
  for (const auto& a : *adapters) {
    if (!a.Loopback) continue;
    loopback = true;
    EXPECT_TRUE(a.Up);
    bool has127 = false;
    for (const auto& n : a.Addrs)
      if (n.IP.size() == 4 && n.IP[0] == 127) has127 = n.Mask == std::vector<uint8_t>{255, 0, 0, 0};
    EXPECT_TRUE(has127) << a.Name;
  }
  EXPECT_TRUE(loopback);
  // Nothing loopback survives the selection.
  for (const auto& n : SystemNetworks()) EXPECT_NE(n.Address >> 24, 127u) << n.Interface;
}

}  // namespace
}  // namespace discovery
