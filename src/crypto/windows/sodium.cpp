// The primitives through libsodium, linked into the program (no DLL to ship
// beside it), and random bytes from the system's generator.
#include <windows.h>
#include <bcrypt.h>
#include <sodium.h>

#include <algorithm>

#include "src/crypto/crypto.h"

namespace crypto {

namespace {

// sodium_init picks the implementations for this CPU; when it fails nothing
// is signed or verified.
bool ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// libsodium's secret key (the seed followed by the public key) made from the
// seed alone, as the Linux backend signs from the seed alone.
struct SecretKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  ~SecretKey() { sodium_memzero(sk, sizeof sk); }
};

bool fromSeed(const uint8_t* seed, SecretKey& k) {
  return ready() && crypto_sign_seed_keypair(k.pk, k.sk, seed) == 0;
}

}  // namespace

struct Sha256::State {
  crypto_hash_sha256_state st;
};

Sha256::Sha256() : s_(std::make_unique<State>()) { crypto_hash_sha256_init(&s_->st); }
Sha256::~Sha256() = default;

void Sha256::Update(std::string_view data) { crypto_hash_sha256_update(&s_->st, bytes(data), data.size()); }

Digest Sha256::Final() {
  Digest d{};
  crypto_hash_sha256_final(&s_->st, d.data());
  return d;
}

Digest Sha256Of(std::string_view data) {
  Digest d{};
  crypto_hash_sha256(d.data(), bytes(data), data.size());
  return d;
}

bool Ed25519Verify(const PublicKey& key, std::string_view message, std::string_view signature) {
  if (!ready() || signature.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(bytes(signature), bytes(message), message.size(), key.data()) == 0;
}

core::Result<Ed25519Key> Ed25519FromSeed(std::span<const uint8_t, 32> seed) {
  SecretKey sk;
  if (!fromSeed(seed.data(), sk)) return core::Fail(core::New("ed25519: bad private key"));
  Ed25519Key k;
  std::copy(seed.begin(), seed.end(), k.Seed.begin());
  std::copy_n(sk.pk, k.Public.size(), k.Public.begin());
  return k;
}

core::Result<std::string> Ed25519Sign(const Ed25519Key& key, std::string_view message) {
  SecretKey sk;
  std::string out(crypto_sign_BYTES, '\0');
  if (!fromSeed(key.Seed.data(), sk) ||
      crypto_sign_detached(reinterpret_cast<unsigned char*>(out.data()), nullptr, bytes(message),
                           message.size(), sk.sk) != 0)
    return core::Fail(core::New("ed25519: signing failed"));
  return out;
}

core::Error RandomBytes(std::span<uint8_t> out) {
  if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
    return core::New("random: no secure source");
  return {};
}

}  // namespace crypto
