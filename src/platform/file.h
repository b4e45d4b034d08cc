// Files: an owning handle, whole small files read with a bound, and the
// durable replace (a temporary file beside the target, flushed, renamed
// over it, the folder flushed). Failures are SysErrors (sys_error.h), so
// IsNotExist works through any wrapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/error.h"
#include "src/platform/path.h"
#include "src/platform/sys_error.h"

namespace platform {

// Who may use a file this program creates.
enum class FileAccess {
  Private,  // the owner alone (state, log, a download before it is tried)
  Program,  // everyone may read and run it, the owner alone write (an installed program)
  Public,   // everyone may read it, the owner alone write (a service definition)
};

// An open file, closed with this object. Not shared between threads.
class FileHandle {
 public:
  FileHandle() = default;
  ~FileHandle();
  FileHandle(FileHandle&& o) noexcept;
  FileHandle& operator=(FileHandle&& o) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  bool IsOpen() const { return native_ >= 0; }
  const std::string& Path() const { return path_; }
  // One read of at most buf.size() bytes; 0 at the end.
  core::Result<size_t> Read(std::span<char> buf);
  // Hands the rest of the file to take, piece by piece, until the end or
  // take's error.
  core::Error ReadAll(const std::function<core::Error(std::string_view)>& take);
  // Writes every byte (at the end for a file opened to append).
  core::Error Write(std::string_view bytes);
  // The file's size now.
  core::Result<uint64_t> Size();
  // Flushes the file's data to the disk.
  core::Error Sync();
  core::Error SetAccess(FileAccess access);
  // Closes and reports the close's error (data the system failed to write).
  core::Error Close();

 private:
  friend class FileOpener;
  FileHandle(intptr_t native, std::string path) : native_(native), path_(std::move(path)) {}
  intptr_t native_ = -1;  // the descriptor; a HANDLE's value elsewhere
  std::string path_;
};

// Opens an existing regular file to read; a missing one is an error that
// IsNotExist recognises. Never blocks on a FIFO.
core::Result<FileHandle> OpenRead(const std::string& path);
// Creates path anew to write: fails when anything is at the name, so a file
// or link planted there is never written through.
core::Result<FileHandle> CreateNew(const std::string& path, FileAccess access);
// Opens path to append, creating it (Private) when missing; never through
// a link, never blocking on a FIFO, and only a regular file.
core::Result<FileHandle> OpenAppend(const std::string& path);

// ReadFile's error when path holds something other than a readable
// document: not a regular file (a FIFO, a device), or more than the bound.
// A folder at the path is an ordinary read error (EISDIR), not this.
class RefusedFileError final : public core::ErrorNode {
 public:
  explicit RefusedFileError(std::string text) : ErrorNode(std::move(text), nullptr) {}
};

// The whole file, or nullopt when there is none. Only a regular file is
// read, and at most maxBytes of it: past either a RefusedFileError. On
// Linux a link at the name is not followed: a RefusedFileError too.
core::Result<std::optional<std::string>> ReadFile(const std::string& path, size_t maxBytes);

// How WriteFileAtomic names its temporary file and replaces the target.
struct AtomicWrite {
  // The temporary file's path with one '*' where a unique part goes
  // ("<dir>/.config-*.tmp"); it must lie in the target's folder.
  std::string TempPattern;
  FileAccess Access = FileAccess::Private;
  // Puts the temporary file in the target's place; ReplaceFile when empty.
  std::function<core::Error(const std::string& from, const std::string& to)> Replace;
};

// The step of WriteFileAtomic that failed, around that step's SysError.
// With FlushFolder the target already holds the new bytes: only their
// survival of a power cut is in doubt.
class WriteFileError final : public core::ErrorNode {
 public:
  enum class Step { Create, Write, Flush, Close, Replace, FlushFolder };
  WriteFileError(Step step, const core::Error& cause) : ErrorNode(cause.Text(), cause.shared()), At(step) {}
  Step At;
};

// Writes bytes to a new temporary file, flushes it, replaces path with it
// and flushes the folder: after a successful return a power cut cannot
// bring the previous content back. The temporary file never outlives a
// failure. Errors are WriteFileErrors.
core::Error WriteFileAtomic(const std::string& path, std::string_view bytes, const AtomicWrite& how);

// Renames from over to, replacing it (retried while another program holds
// the target open, where the system refuses that).
core::Error ReplaceFile(const std::string& from, const std::string& to);
// Flushes a folder's entries (renames, new files) to the disk; a no-op
// success where the system cannot flush folders.
core::Error SyncDir(const std::string& dir);
// Removes a file; a missing one is an error IsNotExist recognises.
core::Error RemoveFile(const std::string& path);
// Renames from to to unless something is at to already: that is an error
// IsExist recognises (tried again under another name by callers).
core::Error RenameNoReplace(const std::string& from, const std::string& to);
// Whether err is, or wraps, a failure because something is at the name.
bool IsExist(const core::Error& err);
// The names in a folder, without "." and "..".
core::Result<std::vector<std::string>> ListDir(const std::string& dir);
// Whether a folder is at path.
bool IsDir(const std::string& path);
// Whether anything (a link too) is at path.
bool Exists(const std::string& path);

// TryLock's error when another holder has the lock. Holder is what that
// holder wrote into the file (trimmed, at most 256 bytes), empty when none.
class LockHeldError final : public core::ErrorNode {
 public:
  LockHeldError(std::string path, std::string holder)
      : ErrorNode(path + " is locked", nullptr), Holder(std::move(holder)) {}
  std::string Holder;
};

// An exclusive lock on a file for as long as the object lives, or the
// process: it ends with either, however the process ends. Children never
// inherit it.
class FileLock {
 public:
  // Takes the lock on path (created Private when missing; never through a
  // link, only a regular file) without waiting, and writes holder into the
  // file, when it is this user's, for whoever finds the lock taken.
  static core::Result<std::unique_ptr<FileLock>> TryLock(const std::string& path, std::string_view holder);
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  explicit FileLock(FileHandle file) : file_(std::move(file)) {}
  FileHandle file_;
};

}  // namespace platform
