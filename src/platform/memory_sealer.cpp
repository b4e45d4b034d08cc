#include <fmt/format.h>

#include "src/platform/sealer.h"

#include "src/core/base64.h"

namespace platform {

std::string MemorySealer::Seal(const std::string& token) {
  std::lock_guard lock(mu_);
  if (failSeals_ || token.empty()) return {};
  // An opaque handle, so the token never shows in a sealed text.
  std::string sealed =
      std::string(kSealedPrefix) +
      core::Base64Encode(fmt::format("mem-{}-{}", static_cast<const void*>(this), ++counter_));
  tokens_[sealed] = token;
  return sealed;
}

Opened MemorySealer::Open(const std::string& sealed) {
  std::lock_guard lock(mu_);
  ++opens_;
  if (auto f = forced_.find(sealed); f != forced_.end()) {
    if (f->second == OpenedKind::Opened) {
      if (auto it = tokens_.find(sealed); it != tokens_.end()) return {OpenedKind::Opened, it->second};
    }
    return {f->second, {}};
  }
  auto it = tokens_.find(sealed);
  if (it == tokens_.end()) return {OpenedKind::Lost, {}};
  return {OpenedKind::Opened, it->second};
}

void MemorySealer::FailSeals(bool fail) {
  std::lock_guard lock(mu_);
  failSeals_ = fail;
}

void MemorySealer::Force(const std::string& sealed, OpenedKind kind) {
  std::lock_guard lock(mu_);
  if (kind == OpenedKind::Opened)
    forced_.erase(sealed);
  else
    forced_[sealed] = kind;
}

int MemorySealer::Opens() const {
  std::lock_guard lock(mu_);
  return opens_;
}

}  // namespace platform
