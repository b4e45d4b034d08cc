// The state file: one small JSON document read whole and replaced atomically
// and durably, in a folder set up once and protected when elevated.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/error.h"
#include "src/platform/sealer.h"

namespace config {

// The sealer the store uses; see src/platform/sealer.h.
using platform::Opened;
using platform::OpenedKind;
using platform::Sealer;

// What the store needs of the file: load and save bytes.
class Disk {
 public:
  virtual ~Disk() = default;
  // The bytes, or nullopt when there is no file yet.
  virtual core::Result<std::optional<std::string>> Load() = 0;
  virtual core::Error Save(std::string_view bytes) = 0;
};

// Save's error when the new document already replaced the file but the
// folder could not be flushed: the document on disk is the new one, only its
// survival of a power cut is in doubt. Text: "flush config directory: %w".
class NotFlushedError final : public core::ErrorNode {
 public:
  explicit NotFlushedError(const core::Error& cause)
      : ErrorNode("flush config directory: " + cause.Text(), cause.shared()) {}
};

// Whether a Save error is (or wraps) NotFlushedError: the bytes were written.
bool WrittenNotFlushed(const core::Error& err);

class File final : public Disk {
 public:
  explicit File(std::string path);

  // A missing file gives nullopt and no error; any other failure is returned.
  core::Result<std::optional<std::string>> Load() override;
  // Writes a temporary ".config-*.tmp" beside Path, flushes it, renames it
  // over Path and flushes the folder: after a successful return a power cut
  // cannot bring the previous document back. A failure after the rename is
  // a NotFlushedError.
  core::Error Save(std::string_view bytes) override;
  // The one-time folder set-up; the same outcome on every call.
  core::Error EnsureDir();
  // Deletes the state file; a missing file is no error.
  core::Error Remove();
  // The folder part of Path.
  std::string Dir() const;

  const std::string Path;

 private:
  std::once_flag once_;
  core::Error dirErr_;  // the set-up's outcome, written once under once_
  std::mutex writeMu_;  // serialises saves
};

// ProgramData/Quorvel/Rudovovov/config.json.
core::Result<std::string> DefaultPath();
// The same from a known-folder lookup result and the ProgramData environment
// value (used only when the lookup fails or is empty).
core::Result<std::string> DefaultPathFrom(const core::Result<std::string>& known, const char* env);

// Creates the folder (0700) and, when elevated, restricts it.
core::Error secureDir(const std::string& dir);

}  // namespace config
