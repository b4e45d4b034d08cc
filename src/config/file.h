// The state file: one small JSON document read whole and replaced atomically
// and durably, in a folder protected when elevated, and held by one program
// at a time (StateLock).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/error.h"
#include "src/platform/file.h"
#include "src/platform/sealer.h"

namespace config {

// The sealer the store uses; see src/platform/sealer.h.
using platform::Opened;
using platform::OpenedKind;
using platform::Sealer;

// The most a state file may hold; a larger one is damaged. Ours stays far
// below (the ledger is capped), so this bounds only what a wrong file costs.
inline constexpr size_t kMaxStateBytes = size_t{64} << 20;
// How many damaged state files are kept aside; older ones are removed.
inline constexpr int kKeptDamaged = 3;

// Load's error when the path holds no document that could be read: not a
// regular file (a FIFO, a device) or larger than kMaxStateBytes. A folder
// there is an ordinary read error.
// The store takes it like a document that is not valid JSON.
class DamagedError final : public core::ErrorNode {
 public:
  explicit DamagedError(std::string text) : ErrorNode(std::move(text), nullptr) {}
};

// Whether err is (or wraps) a DamagedError.
bool IsDamaged(const core::Error& err);

// What the store needs of the file: load and save bytes, and keep a damaged
// file for a person to look at.
class Disk {
 public:
  virtual ~Disk() = default;
  // The bytes, or nullopt when there is no file yet.
  virtual core::Result<std::optional<std::string>> Load() = 0;
  virtual core::Error Save(std::string_view bytes) = 0;
  // Moves the file aside because it holds no usable document; the next Load
  // finds none. Gives where it went, empty when nothing was kept.
  virtual core::Result<std::string> SetAside() { return std::string(); }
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

  // A missing file gives nullopt and no error. Only a regular file is read
  // (a FIFO never blocks the start), and at most kMaxStateBytes of it: past
  // either the error is a DamagedError. Any other failure is returned.
  core::Result<std::optional<std::string>> Load() override;
  // Writes a temporary ".config-*.tmp" beside Path, flushes it, renames it
  // over Path and flushes the folder: after a successful return a power cut
  // cannot bring the previous document back. A failure after the rename is
  // a NotFlushedError. A folder deleted since the last save is made again.
  core::Error Save(std::string_view bytes) override;
  // Renames Path to "<Path>.damaged-<UTC time>" and keeps the newest
  // kKeptDamaged of those. A missing file keeps nothing (empty path).
  core::Result<std::string> SetAside() override;
  // Sets the folder up (secureDir) unless it was set up and still exists,
  // so a folder deleted while running comes back with its protection. A
  // failure is tried again at the next call.
  core::Error EnsureDir();
  // What the last folder set-up has to say in the log (an existing folder
  // left as it was); empty when nothing.
  std::string DirNote();
  // Removes the ".config-*.tmp" files that saves killed half-way left; only
  // while holding the StateLock, as another program's save may be in flight
  // otherwise. Gives how many went.
  core::Result<int> RemoveStaleTemps();
  // Deletes the state file; a missing file is no error.
  core::Error Remove();
  // The folder part of Path.
  std::string Dir() const;

  const std::string Path;

 private:
  std::mutex dirMu_;  // guards dirReady_ and dirNote_
  bool dirReady_ = false;
  std::string dirNote_;
  std::mutex writeMu_;  // serialises saves; taken before dirMu_
};

// StateLock::Acquire's error when another program holds
// the state file. Holder is what that program wrote into the lock file (its
// setup page's address), empty when unknown.
class LockedError final : public core::ErrorNode {
 public:
  LockedError(std::string path, std::string holder);
  std::string Path;
  std::string Holder;
};

// The state file held by one program for the whole run: an exclusive flock
// on "<Path>.lock" beside it, taken without waiting. Two programs on one
// state file would each overwrite the other's ledger and print jobs twice.
// The lock ends with the object or with the process, however it ends; the
// descriptor is not inherited by children.
class StateLock {
 public:
  // holder is written into the lock file for whoever finds it taken. A lock
  // already held is a LockedError; other failures are "lock state file: %w".
  static core::Result<std::unique_ptr<StateLock>> Acquire(const std::string& statePath,
                                                          std::string_view holder);
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  explicit StateLock(std::unique_ptr<platform::FileLock> lock) : lock_(std::move(lock)) {}
  std::unique_ptr<platform::FileLock> lock_;
};

// ProgramData/Quorvel/Rudovovov/config.json.
core::Result<std::string> DefaultPath();
// The same from a known-folder lookup result and the ProgramData environment
// value (used only when the lookup fails or is empty).
core::Result<std::string> DefaultPathFrom(const core::Result<std::string>& known, const char* env);

// Creates the folder (0700) and, when elevated, restricts it, but only a
// folder it created or the default state folder: an existing folder keeps
// its owner and mode, and *note says so. Elevated, a folder that another
// user could change (its own, or writable by others, or below such a
// folder) is an error, before anything in it is read or written.
core::Error secureDir(const std::string& dir, std::string* note = nullptr);

}  // namespace config
