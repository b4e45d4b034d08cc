#include "src/station/credentials.h"

#include <openssl/evp.h>

#include "src/core/text.h"

namespace station {

std::string TokenIDOf(const std::string& token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(token.data(), token.size(), digest, &n, EVP_sha256(), nullptr);
  return core::Hex(std::span<const uint8_t>(digest, 16));
}

}  // namespace station
