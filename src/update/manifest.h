// The signed update manifest: its envelope, the Ed25519 signature check over
// our context prefix and the manifest text, and the strict field checks.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/core/error.h"

namespace update {

// Signed before the manifest text, so that a signature made with the update
// key for anything else can never pass as a manifest signature. Shared with
// tools/update-sign; changing it invalidates every published manifest.
inline constexpr std::string_view kContextPrefix = "quorvel-rudovovov-update-v1\n";
static_assert(kContextPrefix.size() == 28);

// Largest build a manifest may announce (64 MiB).
inline constexpr int64_t kMaxSize = 67108864;

using PublicKey = std::array<uint8_t, 32>;

// The document served at the manifest URL.
struct Envelope {
  std::string Manifest;   // the manifest JSON text, as carried
  std::string Signature;  // standard base64 of the 64-byte signature
};

struct Manifest {
  std::string Version;
  std::string URL;
  std::string SHA256;
  int64_t Size = 0;
};

// A base64 Ed25519 public key (44 characters, white space around it allowed).
core::Result<PublicKey> ParsePublicKey(std::string_view text);

// The envelope from a JSON object; unknown members are ignored.
core::Result<Envelope> readEnvelope(std::string_view text);
// The manifest from its JSON text: only the first JSON value is read, and a
// member other than version, url, sha256 and size is an error.
core::Result<Manifest> readManifest(std::string_view text);

// Verifies the signature, reads and validates the manifest.
core::Result<Manifest> Open(const Envelope& env, const PublicKey& key);

// The field checks; the first failure is the answer.
core::Error Validate(const Manifest& m);

// The bytes a signature covers: the context prefix, then the manifest text.
std::string SignedMessage(std::string_view manifest);

}  // namespace update
