// In-memory disk, a sealer with fixed texts and a log recorder for the
// station state tests.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/config/file.h"
#include "src/core/clock.h"
#include "src/platform/sealer.h"

namespace statetest {

class MemoryDisk : public config::Disk {
 public:
  explicit MemoryDisk(std::optional<std::string> bytes = std::nullopt) : bytes_(std::move(bytes)) {}
  core::Result<std::optional<std::string>> Load() override {
    std::lock_guard lock(mu_);
    if (loadErr_) return core::Fail(loadErr_);
    return bytes_;
  }
  core::Error Save(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    ++saves_;
    if (saveErr_ && !writeThenFail_) return saveErr_;
    bytes_ = std::string(bytes);
    return saveErr_;
  }
  // Saves fail with err; with written, the bytes are kept all the same (a
  // failure after the file was replaced).
  void FailSaves(core::Error err, bool written = false) {
    std::lock_guard lock(mu_);
    saveErr_ = std::move(err);
    writeThenFail_ = written;
  }
  void FailLoads(core::Error err) {
    std::lock_guard lock(mu_);
    loadErr_ = std::move(err);
  }
  int Saves() const {
    std::lock_guard lock(mu_);
    return saves_;
  }
  std::string Bytes() const {
    std::lock_guard lock(mu_);
    return bytes_.value_or("");
  }

 private:
  mutable std::mutex mu_;  // guards everything below
  std::optional<std::string> bytes_;
  core::Error saveErr_, loadErr_;
  bool writeThenFail_ = false;
  int saves_ = 0;
};

// Seals known tokens to fixed texts so written documents are predictable;
// kinds can be forced per sealed text.
class TableSealer : public platform::Sealer {
 public:
  explicit TableSealer(std::map<std::string, std::string> table) : table_(std::move(table)) {}
  std::string Seal(const std::string& token) override {
    std::lock_guard lock(mu_);
    ++seals_;
    auto it = table_.find(token);
    return it == table_.end() ? std::string() : it->second;
  }
  platform::Opened Open(const std::string& sealed) override {
    std::lock_guard lock(mu_);
    if (auto f = forced_.find(sealed); f != forced_.end()) return {f->second, {}};
    for (const auto& [token, s] : table_)
      if (s == sealed) return {platform::OpenedKind::Opened, token};
    return {platform::OpenedKind::Lost, {}};
  }
  void Force(const std::string& sealed, platform::OpenedKind kind) {
    std::lock_guard lock(mu_);
    if (kind == platform::OpenedKind::Opened)
      forced_.erase(sealed);
    else
      forced_[sealed] = kind;
  }
  int Seals() const {
    std::lock_guard lock(mu_);
    return seals_;
  }

 private:
  mutable std::mutex mu_;                     // guards everything below
  std::map<std::string, std::string> table_;  // token -> sealed text
  std::map<std::string, platform::OpenedKind> forced_;
  int seals_ = 0;
};

class LogRecorder {
 public:
  core::LogFunc Func() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int Count(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_)
      if (l.starts_with(prefix)) ++n;
    return n;
  }

 private:
  mutable std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

}  // namespace statetest
