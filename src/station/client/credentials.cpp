#include "src/station/client/credentials.h"

#include "src/core/text.h"
#include "src/crypto/crypto.h"

namespace station {

std::string TokenIDOf(const std::string& token) {
  const crypto::Digest digest = crypto::Sha256Of(token);
  return core::Hex(std::span<const uint8_t>(digest.data(), 16));
}

}  // namespace station
