// A test update key: signs manifests the way the release tool does.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "src/core/base64.h"
#include "src/crypto/crypto.h"
#include "src/update/manifest.h"

namespace testsupport {

class Signer {
 public:
  Signer() : key_(*crypto::Ed25519Generate()) {}

  update::PublicKey Public() const { return key_.Public; }
  std::string PublicBase64() const {
    auto k = Public();
    return core::Base64Encode(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
  }

  // The raw 64-byte signature over message.
  std::string SignRaw(const std::string& message) const { return *crypto::Ed25519Sign(key_, message); }

  update::Envelope Sign(const std::string& manifest) const {
    return {manifest, core::Base64Encode(SignRaw(update::SignedMessage(manifest)))};
  }

  // The envelope's JSON text, as served.
  std::string EnvelopeJSON(const std::string& manifest) const {
    auto e = Sign(manifest);
    return nlohmann::json{{"manifest", e.Manifest}, {"signature", e.Signature}}.dump();
  }

 private:
  crypto::Ed25519Key key_;
};

// The manifest's JSON text.
inline std::string ManifestJSON(const update::Manifest& m) {
  return nlohmann::ordered_json{
      {"version", m.Version}, {"url", m.URL}, {"sha256", m.SHA256}, {"size", m.Size}}
      .dump();
}

}  // namespace testsupport
