// The system's adapters through GetAdaptersAddresses (under Wine: the host's
// interfaces, as Wine maps them).
// Windows only: the Linux build compiles it empty.
#ifdef _WIN32

#include <gtest/gtest.h>

#include <bit>

#include "src/platform/networks.h"

namespace platform {
namespace {

// Whether the mask is a run of ones followed by zeros.
bool contiguous(const std::vector<uint8_t>& mask) {
  bool zero = false;
  for (uint8_t b : mask) {
    for (int i = 7; i >= 0; --i) {
      bool one = (b >> i) & 1;
      if (one && zero) return false;
      if (!one) zero = true;
    }
  }
  return true;
}

TEST(SystemNetworksTest, ListsAdaptersWithMasksAndTheLoopback) {
  auto adapters = SystemNetworkSource()->Adapters();
  ASSERT_TRUE(adapters.has_value()) << adapters.error().Text();
  ASSERT_FALSE(adapters->empty());
  bool loopback = false;
  for (const Adapter& a : *adapters) {
    SCOPED_TRACE(a.Name);
    EXPECT_FALSE(a.Name.empty());
    EXPECT_LE(a.HardwareAddr.size(), 8u);
    for (const IPNet& n : a.Addrs) {
      ASSERT_TRUE(n.IP.size() == 4 || n.IP.size() == 16);
      ASSERT_EQ(n.Mask.size(), n.IP.size());
      EXPECT_TRUE(contiguous(n.Mask));
      if (n.IP == std::vector<uint8_t>{127, 0, 0, 1}) {
        loopback = true;
        EXPECT_TRUE(a.Loopback);
        EXPECT_TRUE(a.Up);
        EXPECT_EQ(n.Mask, (std::vector<uint8_t>{255, 0, 0, 0}));
        EXPECT_TRUE(a.HardwareAddr.empty());
      }
    }
  }
  EXPECT_TRUE(loopback) << "no adapter holds 127.0.0.1";
}

}  // namespace
}  // namespace platform

#endif  // _WIN32
