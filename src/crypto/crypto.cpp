// What both backends build the same way from their own primitives.
#include "src/crypto/crypto.h"

#include <array>

namespace crypto {

core::Result<Ed25519Key> Ed25519Generate() {
  std::array<uint8_t, 32> seed{};
  if (auto err = RandomBytes(seed)) return core::Fail(err);
  return Ed25519FromSeed(seed);
}

}  // namespace crypto
