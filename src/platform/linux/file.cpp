#include "src/platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "src/core/json.h"
#include "src/core/text.h"
#include "src/platform/file_backend.h"
#include "src/platform/sys_error.h"

namespace platform {

class FileOpener {
 public:
  static FileHandle Make(int fd, std::string path) { return FileHandle(fd, std::move(path)); }
  static int Fd(const FileHandle& f) { return static_cast<int>(f.native_); }
};

namespace {

mode_t modeOf(FileAccess access) {
  switch (access) {
    case FileAccess::Program:
      return 0755;
    case FileAccess::Public:
      return 0644;
    case FileAccess::Private:
      break;
  }
  return 0600;
}

}  // namespace

FileHandle::~FileHandle() {
  if (native_ >= 0) ::close(static_cast<int>(native_));
}

FileHandle::FileHandle(FileHandle&& o) noexcept
    : native_(std::exchange(o.native_, -1)), path_(std::move(o.path_)) {}

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  if (this != &o) {
    if (native_ >= 0) ::close(static_cast<int>(native_));
    native_ = std::exchange(o.native_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

core::Result<size_t> FileHandle::Read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(static_cast<int>(native_), buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return core::Fail(Errno("read", path_));
  }
}

core::Error FileHandle::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(static_cast<int>(native_), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("write", path_);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

core::Result<uint64_t> FileHandle::Size() {
  struct stat st;
  if (::fstat(static_cast<int>(native_), &st) != 0) return core::Fail(Errno("stat", path_));
  return static_cast<uint64_t>(st.st_size);
}

core::Error FileHandle::Sync() {
  if (::fsync(static_cast<int>(native_)) != 0) return Errno("sync", path_);
  return {};
}

core::Error FileHandle::SetAccess(FileAccess access) {
  if (::fchmod(static_cast<int>(native_), modeOf(access)) != 0) return Errno("chmod", path_);
  return {};
}

core::Error FileHandle::Close() {
  if (native_ < 0) return {};
  int rc = ::close(static_cast<int>(std::exchange(native_, -1)));
  if (rc != 0) return Errno("close", path_);
  return {};
}

namespace {

// fd as a FileHandle when it is a regular file; closed otherwise.
core::Result<FileHandle> regular(int fd, const std::string& path, const char* op) {
  FileHandle f = FileOpener::Make(fd, path);
  struct stat st;
  if (::fstat(fd, &st) != 0) return core::Fail(Errno("stat", path));
  if (!S_ISREG(st.st_mode)) return core::Fail(core::New(fmt::format("{} {}: not a regular file", op, path)));
  return f;
}

// Whether this process made the file: its owner is this user and it has no
// other name (a hard link another user made to a file of ours could point
// elsewhere later). Anything else at one of our names was left by someone
// else and is replaced, never written to or believed.
bool madeByUs(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

// How often a file that is not ours is replaced before giving up: only a
// planter racing us replaces it again.
constexpr int kReplaceTries = 3;

core::Error keepsBeingReplaced(const std::string& path) {
  return core::New(fmt::format("open {}: another user keeps putting a file there", path));
}

}  // namespace

core::Result<FileHandle> OpenRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return core::Fail(Errno("open", path));
  return regular(fd, path, "open");
}

core::Result<FileHandle> CreateNew(const std::string& path, FileAccess access) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, modeOf(access));
  if (fd < 0) return core::Fail(Errno("open", path));
  return FileOpener::Make(fd, path);
}

core::Result<FileHandle> OpenAppend(const std::string& path) {
  // The folder may be writable by others: never follow a link planted at
  // the name, never block on a FIFO there, and never append to a file
  // someone else made (it is replaced by one of ours).
  for (int tries = 0; tries < kReplaceTries; ++tries) {
    int fd = ::open(path.c_str(),
                    O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) return core::Fail(Errno("open", path));
    auto file = regular(fd, path, "open");
    if (!file || madeByUs(fd)) return file;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return core::Fail(Errno("remove", path));
  }
  return core::Fail(keepsBeingReplaced(path));
}

core::Result<std::optional<std::string>> ReadFile(const std::string& path, size_t maxBytes) {
  // Only a regular file is opened; O_NONBLOCK covers the moment between the
  // look and the open, so a FIFO put there never blocks. A link is never
  // followed: it could lead an elevated program to a file its planter may
  // not read.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return core::Fail(Errno("open", path));
  }
  auto notRegular = [&] { return core::Fail(core::Make<RefusedFileError>(path + " is not a regular file")); };
  // A folder is no damaged document: someone put it there.
  if (S_ISDIR(st.st_mode)) return core::Fail(ErrnoOf(EISDIR, "read", path));
  if (S_ISLNK(st.st_mode)) return core::Fail(core::Make<RefusedFileError>(path + " is a link"));
  if (!S_ISREG(st.st_mode)) return notRegular();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) return core::Fail(core::Make<RefusedFileError>(path + " is a link"));
    return core::Fail(Errno("open", path));
  }
  FileHandle f = FileOpener::Make(fd, path);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return notRegular();
  return readBounded(f, static_cast<uint64_t>(st.st_size), maxBytes);
}

core::Result<FileHandle> createTemp(const std::string& pattern, size_t star, FileAccess) {
  // Made 0600; WriteFileAtomic sets the access asked for once it is written.
  std::string tmp = pattern;
  const int suffix = static_cast<int>(tmp.size() - star - 1);
  tmp.replace(star, 1, "XXXXXX");
  int fd = ::mkostemps(tmp.data(), suffix, O_CLOEXEC);
  if (fd < 0) return core::Fail(Errno("open", pattern));
  return FileOpener::Make(fd, tmp);
}

core::Error ReplaceFile(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return Errno("rename " + from, to);
  return {};
}

core::Error SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Errno("open", dir);
  int rc = ::fsync(fd);
  auto err = rc != 0 ? Errno("sync", dir) : core::Error();
  ::close(fd);
  return err;
}

core::Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Errno("remove", path);
  return {};
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace platform

namespace platform {

core::Error RenameNoReplace(const std::string& from, const std::string& to) {
  int rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && errno == EINVAL) {
    // A file system without RENAME_NOREPLACE: look, then rename.
    if (::access(to.c_str(), F_OK) == 0) return ErrnoOf(EEXIST, "rename " + from, to);
    rc = std::rename(from.c_str(), to.c_str());
  }
  if (rc != 0) return Errno("rename " + from, to);
  return {};
}

bool IsExist(const core::Error& err) {
  auto* se = core::As<SysError>(err);
  return se && se->Errno == EEXIST;
}

core::Result<std::vector<std::string>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return core::Fail(Errno("read", dir));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

core::Result<std::unique_ptr<FileLock>> FileLock::TryLock(const std::string& path, std::string_view holder) {
  for (int tries = 0; tries < kReplaceTries; ++tries) {
    // Not following a link and not blocking on a FIFO: in a folder others
    // can write, the lock file is only ever a plain file of ours.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) return core::Fail(Errno("open", path));
    auto file = regular(fd, path, "open");
    if (!file) return core::Fail(file.error());
    const bool ours = madeByUs(fd);
    int rc;
    while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      if (errno != EWOULDBLOCK) return core::Fail(Errno("lock", path));
      // Who holds it, as its holder wrote it; a stranger's text is not
      // passed on.
      std::string text;
      if (ours) {
        char buf[256];
        ssize_t n = ::pread(fd, buf, sizeof buf, 0);
        text.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
      }
      return core::Fail(core::Make<LockHeldError>(path, std::string(core::TrimSpace(text))));
    }
    if (!ours) {
      // Someone else's file: removed while its lock is ours, so no program
      // of ours that holds the name's lock loses it; the next turn makes
      // our own.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return core::Fail(Errno("remove", path));
      continue;
    }
    // Who holds it, for whoever finds it taken.
    if (::ftruncate(fd, 0) == 0 && !holder.empty()) {
      std::string line = std::string(holder) + "\n";
      (void)!::pwrite(fd, line.data(), line.size(), 0);
    }
    return std::unique_ptr<FileLock>(new FileLock(std::move(*file)));
  }
  return core::Fail(keepsBeingReplaced(path));
}

}  // namespace platform
