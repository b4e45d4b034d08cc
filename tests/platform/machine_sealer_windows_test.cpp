// DPAPI sealing under the machine's keys, through the real API.
// Windows only: the Linux build compiles it empty.
#ifdef _WIN32

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/core/base64.h"
#include "src/platform/sealer.h"

namespace platform {
namespace {

TEST(MachineSealerTest, RoundTripKeepsTheTokenAndHidesIt) {
  MachineSealer s;
  for (const std::string& token :
       {std::string("tok-123"), std::string("contraseña ñ"), std::string(3000, 'x')}) {
    std::string sealed = s.Seal(token);
    ASSERT_TRUE(sealed.starts_with("dpapi:")) << sealed;
    EXPECT_THAT(sealed, ::testing::Not(::testing::HasSubstr(token)));
    std::string blob;
    ASSERT_TRUE(core::Base64Decode(sealed.substr(6), blob));
    EXPECT_THAT(blob, ::testing::Not(::testing::HasSubstr(token)));
    Opened o = MachineSealer().Open(sealed);  // another instance: the same machine
    EXPECT_EQ(o.Kind, OpenedKind::Opened);
    EXPECT_EQ(o.Value, token);
  }
  EXPECT_EQ(s.Seal(""), "");
}

TEST(MachineSealerTest, OtherEntropyDoesNotOpen) {
  MachineSealerOptions other;
  other.Entropy = "another-program/station-token/v001";
  std::string sealed = MachineSealer(other).Seal("tok");
  ASSERT_FALSE(sealed.empty());
  EXPECT_EQ(MachineSealer().Open(sealed).Kind, OpenedKind::Lost);
  EXPECT_EQ(MachineSealer(other).Open(sealed).Value, "tok");
}

TEST(MachineSealerTest, DamagedOrForeignTextsAreLost) {
  std::string sealed = MachineSealer().Seal("tok-123");
  std::string blob;
  ASSERT_TRUE(core::Base64Decode(sealed.substr(6), blob));
  std::string cut = blob.substr(0, blob.size() / 2);
  std::string tail = blob;
  // The end of the blob carries the integrity check; a changed check never
  // passes (a single flipped bit elsewhere may still open under Wine).
  for (size_t i = tail.size() - 8; i < tail.size(); ++i) tail[i] = static_cast<char>(tail[i] ^ 0x5a);
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"no prefix", sealed.substr(6)},
      {"prefix alone", "dpapi:"},
      {"not base64", "dpapi:%%%"},
      {"cut short", "dpapi:" + core::Base64Encode(cut)},
      {"check changed", "dpapi:" + core::Base64Encode(tail)},
      {"not a blob", "dpapi:" + core::Base64Encode("just some bytes, not DPAPI's")},
  };
  for (const auto& c : cases) {
    Opened o = MachineSealer().Open(c.text);
    EXPECT_EQ(o.Kind, OpenedKind::Lost) << c.name;
    EXPECT_EQ(o.Value, "") << c.name;
  }
}

}  // namespace
}  // namespace platform

#endif  // _WIN32
