#include "src/update/manifest.h"

#include <memory>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/core/base64.h"
#include "src/core/json.h"
#include "src/core/text.h"
#include "src/crypto/crypto.h"
#include "src/net/address.h"
#include "src/update/version.h"

namespace update {

namespace {

using Json = nlohmann::json;

core::Result<Json> parseJson(std::string_view text, bool firstValueOnly) {
  try {
    if (!firstValueOnly) return Json::parse(text);
    // operator>> reads one value and leaves what follows it.
    std::istringstream in{std::string(text)};
    Json j;
    in >> j;
    return j;
  } catch (const Json::exception& e) {
    return core::Fail(core::New(e.what()));
  }
}

core::Error readString(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return core::New(fmt::format("member \"{}\" is not a string", key));
  out = it->get<std::string>();
  return {};
}

bool verify(const PublicKey& key, std::string_view msg, std::string_view sig) {
  return crypto::Ed25519Verify(key, msg, sig);
}

// A URL with an authority that has a host and no user information; spaces
// and backslashes, which some clients would mend, are refused outright.
std::optional<net::URL> downloadURL(std::string_view url) {
  for (char c : url) {
    if (c == ' ' || c == '\\') return std::nullopt;
  }
  auto u = net::ParseURL(url);
  if (!u || !u->Authority || u->User || u->Hostname.empty() || !net::PlainHost(u->Host)) return std::nullopt;
  return u;
}

}  // namespace

core::Result<PublicKey> ParsePublicKey(std::string_view text) {
  std::string raw;
  if (!core::Base64Decode(core::TrimSpace(text), raw) || raw.size() != 32)
    return core::Fail(core::New("update key must be a base64 Ed25519 public key"));
  PublicKey k{};
  std::copy(raw.begin(), raw.end(), k.begin());
  return k;
}

core::Result<Envelope> readEnvelope(std::string_view text) {
  auto j = parseJson(text, false);
  if (!j) return core::Fail(j.error());
  if (!j->is_object()) return core::Fail(core::New("the envelope is not a JSON object"));
  Envelope env;
  if (auto err = readString(*j, "manifest", env.Manifest)) return core::Fail(err);
  if (auto err = readString(*j, "signature", env.Signature)) return core::Fail(err);
  return env;
}

core::Result<Manifest> readManifest(std::string_view text) {
  auto j = parseJson(text, true);
  if (!j) return core::Fail(j.error());
  if (!j->is_object()) return core::Fail(core::New("the manifest is not a JSON object"));
  Manifest m;
  for (auto it = j->begin(); it != j->end(); ++it) {
    const std::string& k = it.key();
    if (k != "version" && k != "url" && k != "sha256" && k != "size")
      return core::Fail(core::New(fmt::format("unknown member \"{}\"", k)));
  }
  if (auto err = readString(*j, "version", m.Version)) return core::Fail(err);
  if (auto err = readString(*j, "url", m.URL)) return core::Fail(err);
  if (auto err = readString(*j, "sha256", m.SHA256)) return core::Fail(err);
  if (auto it = j->find("size"); it != j->end() && !it->is_null()) {
    if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
      m.Size = static_cast<int64_t>(it->get<uint64_t>());
    else if (it->is_number_integer() && !it->is_number_unsigned())
      m.Size = it->get<int64_t>();
    else
      return core::Fail(core::New("member \"size\" is not a 64-bit integer"));
  }
  return m;
}

std::string SignedMessage(std::string_view manifest) {
  std::string msg(kContextPrefix);
  msg.append(manifest);
  return msg;
}

core::Result<Manifest> Open(const Envelope& env, const PublicKey& key) {
  std::string sig;
  if (!core::Base64Decode(env.Signature, sig) || sig.size() != 64)
    return core::Fail(core::New("manifest signature is malformed"));
  if (!verify(key, SignedMessage(env.Manifest), sig))
    return core::Fail(core::New("manifest signature does not match the update key"));
  auto m = readManifest(env.Manifest);
  if (!m) return core::Fail(core::Wrap("read manifest", m.error()));
  if (auto err = Validate(*m)) return core::Fail(err);
  return m;
}

core::Error Validate(const Manifest& m) {
  if (auto v = ParseVersion(m.Version); !v) return v.error();
  auto u = downloadURL(m.URL);
  if (!u) return core::New("manifest url is invalid");
  const std::string &scheme = u->Scheme, &host = u->Hostname;
  bool loopback = host == "localhost" || host == "127.0.0.1" || host == "::1";
  if (scheme != "https" && !(scheme == "http" && loopback)) return core::New("manifest url must use https");
  bool hex = m.SHA256.size() == 64;
  for (char c : m.SHA256)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) hex = false;
  if (!hex) return core::New("manifest sha256 must be 64 lower-case hex digits");
  if (m.Size < 1 || m.Size > kMaxSize)
    return core::New(fmt::format("manifest size must be between 1 and {} bytes", kMaxSize));
  return {};
}

}  // namespace update
