// The primitives through OpenSSL's libcrypto.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "src/crypto/crypto.h"

namespace crypto {

namespace {

// These deleters let the functions below return early at any check without leaking an OpenSSL
// object.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Md = std::unique_ptr<EVP_MD_CTX, MdFree>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

// The header only declares State, so each backend defines its own. md is null when the context
// could not be allocated, which the constructor checks.
struct Sha256::State {
  Md md{EVP_MD_CTX_new()};
};

Sha256::Sha256() : s_(std::make_unique<State>()) {
  // Any failure to set up the digest is reported as bad_alloc. s_ is already built at this point,
  // so throwing still frees the context.
  if (!s_->md || EVP_DigestInit_ex(s_->md.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}
Sha256::~Sha256() = default;

void Sha256::Update(std::string_view data) { EVP_DigestUpdate(s_->md.get(), data.data(), data.size()); }

Digest Sha256::Final() {
  Digest d{};
  unsigned int n = 0;
  // This closes the context for further input, which is why Final may be called once and Update
  // not after it.
  EVP_DigestFinal_ex(s_->md.get(), d.data(), &n);
  return d;
}

Digest Sha256Of(std::string_view data) {
  Digest d{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

bool Ed25519Verify(const PublicKey& key, std::string_view message, std::string_view signature) {
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return false;
  Md md(EVP_MD_CTX_new());
  // No digest is named because Ed25519 does its own hashing; for the same reason the message goes
  // in whole, in one call, and not in pieces.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Compared with 1 because a failure may be reported as 0 or as a negative number, and a negative
  // number would read as true.
  return EVP_DigestVerify(md.get(), bytes(signature), signature.size(), bytes(message), message.size()) == 1;
}

core::Result<Ed25519Key> Ed25519FromSeed(std::span<const uint8_t, 32> seed) {
  Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  Ed25519Key k;
  // len goes in as the room in the buffer and comes back as the bytes written, so it is checked
  // again after the call.
  size_t len = k.Public.size();
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), k.Public.data(), &len) != 1 || len != k.Public.size())
    return core::Fail(core::New("ed25519: bad private key"));
  std::copy(seed.begin(), seed.end(), k.Seed.begin());
  return k;
}

core::Result<std::string> Ed25519Sign(const Ed25519Key& key, std::string_view message) {
  // The seed alone makes the signing key; key.Public is not read here.
  Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.Seed.data(), key.Seed.size()));
  Md md(EVP_MD_CTX_new());
  unsigned char sig[64];
  size_t len = sizeof sig;
  if (!pkey || !md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(md.get(), sig, &len, bytes(message), message.size()) != 1 || len != sizeof sig)
    return core::Fail(core::New("ed25519: signing failed"));
  return std::string(reinterpret_cast<const char*>(sig), len);
}

core::Error RandomBytes(std::span<uint8_t> out) {
  // RAND_bytes reports success as 1; on anything else the contents of out must not be used.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return core::New("random: no secure source");
  return {};
}

}  // namespace crypto
