// DPAPI backend of the sealer: machine scope, no prompt, the build's entropy.
#include <windows.h>
// After windows.h, which it needs.
#include <dpapi.h>

#include <string_view>

#include "build_settings.h"
#include "src/core/base64.h"
#include "src/platform/sealer.h"

namespace platform {

namespace {

static_assert(std::char_traits<char>::length(build::kSealEntropy) == 34, "the seal entropy must be 34 bytes");

DATA_BLOB blobOf(const std::string& s) {
  return {static_cast<DWORD>(s.size()), reinterpret_cast<BYTE*>(const_cast<char*>(s.data()))};
}

// The system allocates the output; it is copied (and the copy of a token
// wiped) before it is released.
std::string take(DATA_BLOB& out) {
  std::string s(reinterpret_cast<const char*>(out.pbData), out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  out.pbData = nullptr;
  return s;
}

// DPAPI's answers for a blob that can never open here: damaged, sealed on
// another machine or with other entropy. Anything else (no memory, the
// protection service unreachable) may pass.
bool neverOpens(DWORD err) {
  switch (err) {
    case ERROR_INVALID_DATA:
    case ERROR_INVALID_PARAMETER:
    case static_cast<DWORD>(NTE_BAD_DATA):
    case static_cast<DWORD>(NTE_BAD_KEY_STATE):
    case static_cast<DWORD>(NTE_BAD_KEY):
    case static_cast<DWORD>(NTE_BAD_SIGNATURE):
    case static_cast<DWORD>(NTE_BAD_VER):
      return true;
    default:
      return false;
  }
}

}  // namespace

// DPAPI keeps its keys itself: there is no secret file on Windows.
std::string MachineSealKeyPath() { return {}; }
std::string DefaultSealKeyPath() { return {}; }

MachineSealer::MachineSealer(MachineSealerOptions opts) : opts_(std::move(opts)) {
  if (opts_.Entropy.empty()) opts_.Entropy = build::kSealEntropy;
}

std::string MachineSealer::Seal(const std::string& token) {
  if (token.empty()) return {};
  DATA_BLOB in = blobOf(token), entropy = blobOf(opts_.Entropy), out{};
  if (!CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr,
                        CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE, &out))
    return {};
  return std::string(kSealedPrefix) + core::Base64Encode(take(out));
}

Opened MachineSealer::Open(const std::string& sealed) {
  if (!sealed.starts_with(kSealedPrefix)) return {OpenedKind::Lost, {}};
  std::string blob;
  if (!core::Base64Decode(std::string_view(sealed).substr(kSealedPrefix.size()), blob) || blob.empty())
    return {OpenedKind::Lost, {}};
  DATA_BLOB in = blobOf(blob), entropy = blobOf(opts_.Entropy), out{};
  if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return {neverOpens(GetLastError()) ? OpenedKind::Lost : OpenedKind::Unavailable, {}};
  std::string token = take(out);
  if (token.empty()) return {OpenedKind::Lost, {}};
  return {OpenedKind::Opened, std::move(token)};
}

}  // namespace platform
