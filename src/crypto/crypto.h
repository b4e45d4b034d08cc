// SHA-256, Ed25519 and random bytes: the few primitives the station needs,
// behind one small interface so each OS build links the library it has.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "src/core/error.h"

namespace crypto {

using Digest = std::array<uint8_t, 32>;

// A SHA-256 digest fed in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view data);
  // The digest of everything fed so far; call once.
  Digest Final();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

Digest Sha256Of(std::string_view data);

using PublicKey = std::array<uint8_t, 32>;

// Whether signature (64 bytes) is key's Ed25519 signature of message.
bool Ed25519Verify(const PublicKey& key, std::string_view message, std::string_view signature);

// An Ed25519 key pair: the 32-byte seed is the private key.
struct Ed25519Key {
  std::array<uint8_t, 32> Seed{};
  PublicKey Public{};
};
core::Result<Ed25519Key> Ed25519FromSeed(std::span<const uint8_t, 32> seed);
core::Result<Ed25519Key> Ed25519Generate();
// The 64-byte signature of message.
core::Result<std::string> Ed25519Sign(const Ed25519Key& key, std::string_view message);

// Fills out from the system's secure random source.
core::Error RandomBytes(std::span<uint8_t> out);

}  // namespace crypto
