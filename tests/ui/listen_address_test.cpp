// The setup page's address rule, as --listen and the Host check use it.
#include "src/ui/listen_address.h"

#include <gtest/gtest.h>

namespace {

TEST(AllowedHosts, Rules) {
  auto d = ui::AllowedHosts("127.0.0.1:47380");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (std::vector<std::string>{"127.0.0.1:47380", "localhost:47380"}));
  auto mapped = ui::AllowedHosts("[::ffff:127.0.0.1]:47380");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(*mapped, (std::vector<std::string>{"[::ffff:127.0.0.1]:47380", "localhost:47380"}));
  auto v6 = ui::AllowedHosts("[::1]:47380");
  ASSERT_TRUE(v6);
  EXPECT_EQ(*v6, std::vector<std::string>{"[::1]:47380"});
  auto other = ui::AllowedHosts("127.0.0.2:80");
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, std::vector<std::string>{"127.0.0.2:80"});
  auto top = ui::AllowedHosts("127.0.0.1:65535");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->front(), "127.0.0.1:65535");
  for (auto bad : {"localhost:47380", "0.0.0.0:47380", "192.168.1.10:47380", "127.0.0.1:0", "127.0.0.1:",
                   // the port: decimal 1-65535, written as a browser writes it
                   "127.0.0.1:65536", "127.0.0.1:99999999999999999999", "127.0.0.1:-1", "127.0.0.1:+80",
                   "127.0.0.1:0x50", "127.0.0.1:http", "127.0.0.1:8 0", "127.0.0.1:00", "127.0.0.1:047380",
                   // brackets only around an IPv6 host
                   "[127.0.0.1]:47380"}) {
    auto r = ui::AllowedHosts(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "the UI must listen on a fixed loopback address");
  }
  // Malformed addresses fail with the split error.
  for (auto bad : {"127.0.0.1", "[127.0.0.1:47380]", "[::1]]:47380", "[[::1]:47380", "127.0.0.1:[47380]"})
    EXPECT_FALSE(ui::AllowedHosts(bad)) << bad;
}

}  // namespace
