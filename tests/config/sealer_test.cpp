#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_settings.h"
#include "src/core/base64.h"
#include "src/platform/sealer.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using platform::MachineSealer;
using platform::MachineSealerOptions;
using platform::OpenedKind;

namespace {

using testsupport::TempDir;

void writeFile(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

class MachineSealerTest : public ::testing::Test {
 protected:
  MachineSealerOptions opts(const std::string& machine = "machine-a") {
    writeFile(dir.path / ("id-" + machine), machine + "\n");
    return {(dir.path / "keys" / "seal.key").string(), (dir.path / ("id-" + machine)).string(), ""};
  }
  TempDir dir;
};

TEST(SealEntropy, Is34AsciiBytes) {
  std::string e = build::kSealEntropy;
  ASSERT_EQ(e.size(), 34u);
  for (char c : e) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << e;
}

TEST_F(MachineSealerTest, SealThenOpenGivesTheExactTokenAndNeverShowsIt) {
  MachineSealer s(opts());
  for (std::string token :
       {std::string("tok-1"), std::string("ñandú ✓ token with spaces "), std::string(3000, 'x')}) {
    std::string sealed = s.Seal(token);
    ASSERT_TRUE(sealed.starts_with("dpapi:")) << sealed;
    EXPECT_THAT(sealed, ::testing::Not(::testing::HasSubstr(token)));
    auto o = s.Open(sealed);
    EXPECT_EQ(o.Kind, OpenedKind::Opened);
    EXPECT_EQ(o.Value, token);
  }
  // Two seals of one token differ (fresh nonce) and both open.
  std::string a = s.Seal("same"), b = s.Seal("same");
  EXPECT_NE(a, b);
  EXPECT_EQ(s.Open(b).Value, "same");
  // A second sealer over the same files is the same machine.
  EXPECT_EQ(MachineSealer(opts()).Open(a).Value, "same");
}

TEST_F(MachineSealerTest, SecretIsMadeOnceRootOnly) {
  auto o = opts();
  MachineSealer s(o);
  ASSERT_FALSE(s.Seal("t").empty());
  struct stat st;
  ASSERT_EQ(stat(o.KeyPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_uid, geteuid());
  ASSERT_EQ(stat((dir.path / "keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ino_t ino = 0;
  stat(o.KeyPath.c_str(), &st);
  ino = st.st_ino;
  s.Seal("again");
  stat(o.KeyPath.c_str(), &st);
  EXPECT_EQ(st.st_ino, ino);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path / "keys"), {}), 1);
}

TEST_F(MachineSealerTest, TextsThatWillNeverOpenAreLost) {
  MachineSealer s(opts());
  std::string sealed = s.Seal("the-token");
  ASSERT_FALSE(sealed.empty());
  std::string blob;
  ASSERT_TRUE(core::Base64Decode(sealed.substr(6), blob));
  std::string flipped = blob;
  flipped[flipped.size() / 2] ^= 0x01;
  std::string truncated = blob.substr(0, 20);

  // Another machine: same secret file, other machine id.
  MachineSealer other(opts("machine-b"));
  EXPECT_EQ(other.Open(sealed).Kind, OpenedKind::Lost);
  // Another program: other entropy.
  auto o = opts();
  o.Entropy = std::string(34, 'z');
  EXPECT_EQ(MachineSealer(o).Open(sealed).Kind, OpenedKind::Lost);

  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"no prefix", sealed.substr(6)},
      {"prefix alone", "dpapi:"},
      {"not base64", "dpapi:!!!!"},
      {"base64 with white space", "dpapi: " + sealed.substr(6)},
      {"bad padding", "dpapi:QUJD="},
      {"flipped byte", "dpapi:" + core::Base64Encode(flipped)},
      {"truncated blob", "dpapi:" + core::Base64Encode(truncated)},
      {"plain token", "the-token"},
      {"empty", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(s.Open(c.text).Kind, OpenedKind::Lost) << c.name;
}

TEST_F(MachineSealerTest, MissingSecretMeansSealedElsewhere) {
  auto o = opts();
  std::string sealed = MachineSealer(o).Seal("t");
  fs::remove(o.KeyPath);
  EXPECT_EQ(MachineSealer(o).Open(sealed).Kind, OpenedKind::Lost);
  // A new secret is made by the next seal; the old text still never opens.
  MachineSealer fresh(o);
  EXPECT_EQ(fresh.Open(fresh.Seal("u")).Value, "u");
  EXPECT_EQ(fresh.Open(sealed).Kind, OpenedKind::Lost);
}

TEST_F(MachineSealerTest, UnreadableKeyOrMachineIdIsUnavailable) {
  auto o = opts();
  std::string sealed = MachineSealer(o).Seal("t");
  ASSERT_FALSE(sealed.empty());

  // The secret's path is a folder: reading fails with EISDIR even for root.
  auto asDir = o;
  asDir.KeyPath = (dir.path / "dir-key").string();
  fs::create_directory(asDir.KeyPath);
  EXPECT_EQ(MachineSealer(asDir).Open(sealed).Kind, OpenedKind::Unavailable);
  EXPECT_EQ(MachineSealer(asDir).Seal("t"), "");

  // No machine id right now.
  auto noID = o;
  noID.MachineIDPath = (dir.path / "missing-id").string();
  EXPECT_EQ(MachineSealer(noID).Open(sealed).Kind, OpenedKind::Unavailable);
  EXPECT_EQ(MachineSealer(noID).Seal("t"), "");

  // Still opens once the inputs are back.
  EXPECT_EQ(MachineSealer(o).Open(sealed).Kind, OpenedKind::Opened);
}

TEST_F(MachineSealerTest, EmptyTokenIsNotSealed) { EXPECT_EQ(MachineSealer(opts()).Seal(""), ""); }

TEST(MemorySealer, OpensOnlyItsOwnTextsAndCanBeForced) {
  platform::MemorySealer a, b;
  std::string sealed = a.Seal("secret");
  ASSERT_THAT(sealed, ::testing::StartsWith("dpapi:"));
  EXPECT_THAT(sealed, ::testing::Not(::testing::HasSubstr("secret")));
  EXPECT_EQ(a.Open(sealed).Value, "secret");
  EXPECT_EQ(b.Open(sealed).Kind, OpenedKind::Lost);
  a.Force(sealed, OpenedKind::Unavailable);
  EXPECT_EQ(a.Open(sealed).Kind, OpenedKind::Unavailable);
  a.Force(sealed, OpenedKind::Opened);
  EXPECT_EQ(a.Open(sealed).Value, "secret");
  a.FailSeals(true);
  EXPECT_EQ(a.Seal("x"), "");
}

}  // namespace
