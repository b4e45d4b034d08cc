// Version grammar and ordering.
#include <gtest/gtest.h>

#include "src/update/version.h"

namespace {

using update::Newer;
using update::ParseVersion;

TEST(ParseVersion, Grammar) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    uint64_t major, minor, patch;
    std::vector<std::string> pre;
  };
  const Case cases[] = {
      {"plain", "1.2.3", true, 1, 2, 3, {}},
      {"leading v", "v1.2.3", true, 1, 2, 3, {}},
      {"build metadata", "1.2.3+build.5", true, 1, 2, 3, {}},
      {"padded", "  1.2.3\n", true, 1, 2, 3, {}},
      {"pre-release", "1.2.3-rc.1", true, 1, 2, 3, {"rc", "1"}},
      {"pre-release and build", "v0.0.0-alpha-2.x+exp-1", true, 0, 0, 0, {"alpha-2", "x"}},
      {"largest numbers", "18446744073709551615.0.0", true, UINT64_MAX, 0, 0, {}},
      {"leading zero pre-release kept", "1.2.3-rc.01", true, 1, 2, 3, {"rc", "01"}},
      {"two parts", "1.2", false, 0, 0, 0, {}},
      {"four parts", "1.2.3.4", false, 0, 0, 0, {}},
      {"leading zero", "1.02.3", false, 0, 0, 0, {}},
      {"empty pre-release", "1.2.3-", false, 0, 0, 0, {}},
      {"empty identifier", "1.2.3-alpha..1", false, 0, 0, 0, {}},
      {"trailing dot in pre-release", "1.2.3-rc.", false, 0, 0, 0, {}},
      {"overflow", "18446744073709551616.0.0", false, 0, 0, 0, {}},
      {"sign", "+1.2.3", false, 0, 0, 0, {}},
      {"two v", "vv1.2.3", false, 0, 0, 0, {}},
      {"empty part", "1..3", false, 0, 0, 0, {}},
      {"letters", "1.2.x", false, 0, 0, 0, {}},
      {"empty", "", false, 0, 0, 0, {}},
      {"only metadata", "+build", false, 0, 0, 0, {}},
      // Identifiers are ASCII letters, digits and hyphens only.
      {"escape in pre-release", "1.2.3-rc\x1b[31m", false, 0, 0, 0, {}},
      {"line break in pre-release", "1.2.3-rc\nforged", false, 0, 0, 0, {}},
      {"space in pre-release", "1.2.3-rc 1", false, 0, 0, 0, {}},
      {"accented pre-release", "1.2.3-versión", false, 0, 0, 0, {}},
      {"slash in pre-release", "1.2.3-rc/1", false, 0, 0, 0, {}},
      {"control in build metadata", "1.2.3+b\x07", false, 0, 0, 0, {}},
      {"empty build identifier", "1.2.3+build..5", false, 0, 0, 0, {}},
      {"empty build metadata", "1.2.3+", false, 0, 0, 0, {}},
  };
  for (const auto& c : cases) {
    auto v = ParseVersion(c.text);
    ASSERT_EQ(v.has_value(), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(v->Major, c.major) << c.name;
    EXPECT_EQ(v->Minor, c.minor) << c.name;
    EXPECT_EQ(v->Patch, c.patch) << c.name;
    EXPECT_EQ(v->Pre, c.pre) << c.name;
  }
}

TEST(ParseVersion, ErrorQuotesTheUntrimmedInput) {
  auto v = ParseVersion(" 1.2\t");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "version \" 1.2\\t\" is not semver");
}

TEST(Compare, Ordering) {
  struct Case {
    const char* name;
    const char* a;
    const char* b;
    int want;  // Compare of a with b
  };
  const Case cases[] = {
      {"major decides", "2.0.0", "1.9.9", 1},
      {"minor decides", "1.3.0", "1.2.9", 1},
      {"patch decides", "1.2.4", "1.2.3", 1},
      {"numbers, not text", "1.10.0", "1.9.0", 1},
      {"equal releases", "1.2.3", "v1.2.3+other", 0},
      {"release above pre-release", "1.2.3", "1.2.3-rc.1", 1},
      {"numeric identifiers numerically", "1.2.3-rc.10", "1.2.3-rc.9", 1},
      {"text above number", "1.2.3-rc", "1.2.3-9", 1},
      {"longer list above its prefix", "1.2.3-rc.1", "1.2.3-rc", 1},
      {"leading zeros equal", "1.2.3-rc.01", "1.2.3-rc.1", 0},
      {"text by bytes", "1.2.3-beta", "1.2.3-alpha", 1},
      {"upper case sorts first", "1.2.3-a", "1.2.3-B", 1},
      {"too large for a number is text", "1.2.3-99999999999999999999", "1.2.3-5", 1},
      {"core before pre-release", "1.2.4-alpha", "1.2.3", 1},
  };
  for (const auto& c : cases) {
    auto a = ParseVersion(c.a), b = ParseVersion(c.b);
    ASSERT_TRUE(a && b) << c.name;
    EXPECT_EQ(a->Compare(*b), c.want) << c.name;
    EXPECT_EQ(b->Compare(*a), -c.want) << c.name << " (reversed)";
    EXPECT_EQ(Newer(c.a, c.b), c.want == 1) << c.name;
    EXPECT_EQ(Newer(c.b, c.a), c.want == -1) << c.name << " (reversed)";
  }
}

TEST(Newer, UnparseableSideIsNeverNewer) {
  EXPECT_FALSE(Newer("1.2", "1.0.0"));
  EXPECT_FALSE(Newer("1.0.0", "1.2"));
  EXPECT_FALSE(Newer("", ""));
  EXPECT_FALSE(Newer("2.0.0", "garbage"));
}

}  // namespace
