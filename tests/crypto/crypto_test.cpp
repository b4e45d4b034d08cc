// Known answers for the crypto primitives; the same vectors run against
// every backend (OpenSSL on Linux, libgcrypt on Windows).
#include "src/crypto/crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "src/core/text.h"

namespace {

// Turns two hex digits at a time into a byte. There must be no spaces, since pairs are taken by
// position; a leftover single digit is ignored.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string hex(const crypto::Digest& d) { return core::Hex(std::span<const uint8_t>(d)); }

TEST(Sha256, KnownAnswersOneShotAndInPieces) {
  // At a million bytes this input spans many blocks; the 56-byte case above it in size needs a
  // second block only for the padding, as 56 bytes plus the 9 bytes of marker and length exceed
  // 64.
  const std::string million(1000000, 'a');
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // Failures print the length, not the input, which may be a million bytes long.
    EXPECT_EQ(hex(crypto::Sha256Of(c.in)), c.want) << c.in.size();
    // Uneven pieces cross the 64-byte block boundaries.
    crypto::Sha256 h;
    // Steps run 1, 4, 13, 40, 24 and so on, so pieces start at 0, 1, 5, 18 and 58, and the one at
    // 58 spans byte 64. The modulo and the + 1 keep every step between 1 and 97, so the loop
    // advances. The empty input makes no Update call and tests Final on a fresh hash.
    for (size_t at = 0, step = 1; at < c.in.size(); at += step, step = step * 3 % 97 + 1)
      h.Update(std::string_view(c.in).substr(at, step));
    EXPECT_EQ(hex(h.Final()), c.want) << c.in.size();
  }
}

struct Vector {
  // All fields are hex: a 32-byte seed, the public key derived from it, the message and the
  // 64-byte signature.
  const char *seed, *pub, *msg, *sig;
};
// RFC 8032, section 7.1, tests 1 to 3.
const Vector kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f"
     "0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2ea"
     "eb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e"
     "9716ed28dc027beceea1ec40a"},
};

// The copy has no bounds check, so raw must not be longer than the key; a shorter one leaves zeros
// at the end.
crypto::PublicKey keyOf(const std::string& raw) {
  crypto::PublicKey k{};
  std::copy(raw.begin(), raw.end(), k.begin());
  return k;
}

TEST(Ed25519, KnownAnswers) {
  for (const auto& v : kVectors) {
    std::string seed = unhex(v.seed), msg = unhex(v.msg), sig = unhex(v.sig);
    std::array<uint8_t, 32> s{};
    std::copy(seed.begin(), seed.end(), s.begin());
    auto key = crypto::Ed25519FromSeed(s);
    ASSERT_TRUE(key.has_value()) << key.error().Text();
    // Only the seed goes in, so this checks the derivation of the public key before any signing.
    EXPECT_EQ(core::Hex(std::span<const uint8_t>(key->Public)), v.pub);
    auto made = crypto::Ed25519Sign(*key, msg);
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    EXPECT_EQ(core::Hex(*made), v.sig);
    // Verifies the published signature under the published key, so an error shared by deriving and
    // signing cannot hide here.
    EXPECT_TRUE(crypto::Ed25519Verify(keyOf(unhex(v.pub)), msg, sig));
  }
}

TEST(Ed25519, AnyChangedBitOrLengthFails) {
  // This vector has a two-byte message; the first has an empty one, which would leave no byte to
  // change below.
  const auto& v = kVectors[2];
  const std::string pub = unhex(v.pub), msg = unhex(v.msg), sig = unhex(v.sig);
  // A step of 37 tries 14 of the 512 bits, seven in each 32-byte half, and reaches every bit
  // position within a byte. Bit 37, for example, is bit 5 of byte 4.
  for (size_t bit = 0; bit < sig.size() * 8; bit += 37) {
    std::string bad = sig;
    bad[bit / 8] = static_cast<char>(bad[bit / 8] ^ (1 << (bit % 8)));
    EXPECT_FALSE(crypto::Ed25519Verify(keyOf(pub), msg, bad)) << "signature bit " << bit;
  }
  std::string otherMsg = msg;
  otherMsg[0] ^= 1;
  EXPECT_FALSE(crypto::Ed25519Verify(keyOf(pub), otherMsg, sig));
  std::string otherPub = pub;
  otherPub[5] ^= 4;
  EXPECT_FALSE(crypto::Ed25519Verify(keyOf(otherPub), msg, sig));
  // A signature must be exactly 64 bytes: one byte less fails, and so does a trailing zero byte.
  EXPECT_FALSE(crypto::Ed25519Verify(keyOf(pub), msg, sig.substr(0, 63)));
  EXPECT_FALSE(crypto::Ed25519Verify(keyOf(pub), msg, sig + '\0'));
}

TEST(Ed25519, GeneratedKeysSignAndDiffer) {
  auto a = crypto::Ed25519Generate(), b = crypto::Ed25519Generate();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->Public, b->Public);
  auto sig = crypto::Ed25519Sign(*a, "manifest");
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE(crypto::Ed25519Verify(a->Public, "manifest", *sig));
  // A signature by one generated key must not pass under the other, which also shows that the keys
  // differ in effect.
  EXPECT_FALSE(crypto::Ed25519Verify(b->Public, "manifest", *sig));
}

TEST(RandomBytes, FillsTheWholeBuffer) {
  // 64 zero bytes after a fill would mean the call did nothing (odds 2^-512).
  std::array<uint8_t, 64> a{}, b{};
  // The result tests true on failure, so ASSERT_FALSE demands success.
  ASSERT_FALSE(crypto::RandomBytes(a));
  ASSERT_FALSE(crypto::RandomBytes(b));
  EXPECT_NE(a, (std::array<uint8_t, 64>{}));
  EXPECT_NE(a, b);
}

}  // namespace
