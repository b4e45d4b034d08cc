// A test update key: signs manifests the way the release tool does.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "src/core/base64.h"
#include "src/update/manifest.h"

namespace testsupport {

class Signer {
 public:
  Signer() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {}

  update::PublicKey Public() const {
    update::PublicKey k{};
    size_t len = k.size();
    EVP_PKEY_get_raw_public_key(key_.get(), k.data(), &len);
    return k;
  }
  std::string PublicBase64() const {
    auto k = Public();
    return core::Base64Encode(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
  }

  // The raw 64-byte signature over message.
  std::string SignRaw(const std::string& message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(md.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    return std::string(reinterpret_cast<const char*>(sig), len);
  }

  update::Envelope Sign(const std::string& manifest) const {
    return {manifest, core::Base64Encode(SignRaw(update::SignedMessage(manifest)))};
  }

  // The envelope's JSON text, as served.
  std::string EnvelopeJSON(const std::string& manifest) const {
    auto e = Sign(manifest);
    return nlohmann::json{{"manifest", e.Manifest}, {"signature", e.Signature}}.dump();
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// The manifest's JSON text.
inline std::string ManifestJSON(const update::Manifest& m) {
  return nlohmann::ordered_json{
      {"version", m.Version}, {"url", m.URL}, {"sha256", m.SHA256}, {"size", m.Size}}
      .dump();
}

}  // namespace testsupport
