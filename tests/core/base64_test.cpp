#include "src/core/base64.h"

#include <gtest/gtest.h>

namespace {

TEST(Base64, StrictStandardForm) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {std::string("\xff\xfe\x00\x01", 4), "//4AAQ=="}};
  for (const auto& c : cases) {
    EXPECT_EQ(core::Base64Encode(c.plain), c.encoded);
    std::string out;
    ASSERT_TRUE(core::Base64Decode(c.encoded, out)) << c.encoded;
    EXPECT_EQ(out, c.plain);
  }
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zm9v\n", "Zg==Zg==", "-_8="}) {
    std::string out;
    EXPECT_FALSE(core::Base64Decode(bad, out)) << bad;
  }
}

TEST(Base64, LenientReadsLineBreaksAndLooseTrailingBits) {
  std::string out;
  ASSERT_TRUE(core::Base64Decode("Zm9v\r\nYmFy\n", out, /*strict=*/false));
  EXPECT_EQ(out, "foobar");
  ASSERT_TRUE(core::Base64Decode("Zh==", out, /*strict=*/false));
  EXPECT_EQ(out, "f");
  for (const char* bad : {"Zg", "Zg=", "-_8=", "Zg==Zg==", "Z m9v"}) {
    EXPECT_FALSE(core::Base64Decode(bad, out, /*strict=*/false)) << bad;
  }
}

}  // namespace
