/*
 * Resolves the program's system folders, creates and removes folders, and decides whether other
 * users could tamper with one. System paths go through SystemPath, which puts a root prefix from
 * the environment in front. CheckFolderTrusted makes the path absolute and has trustedChain test
 * each step from the root down, first as written and then with links resolved. The first entry
 * that fails ends the check with its error.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "src/platform/folders.h"
#include "src/platform/sys_error.h"

namespace platform {

namespace {

// Read from the environment on each call. An unset or relative value, or "/", means no prefix;
// "/tmp/r//" becomes "/tmp/r", so that "/var/lib" maps to "/tmp/r/var/lib".
std::string fakeRoot() {
  const char* r = std::getenv(kRootVariable);
  if (!r || r[0] != '/') return {};
  std::string root(r);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root == "/" ? std::string() : root;
}

}  // namespace

bool FakeRoot() { return !fakeRoot().empty(); }

std::string SystemPath(const std::string& path) { return fakeRoot() + path; }

core::Result<std::string> ProgramDataFolder() { return SystemPath("/var/lib"); }

core::Result<std::string> ProgramFilesFolder() { return SystemPath("/opt"); }

bool IsElevated() { return geteuid() == 0; }

core::Error ProtectFolder(const std::string& dir) {
  if (IsElevated() && chown(dir.c_str(), 0, 0) != 0) return Errno("chown", dir);
  if (chmod(dir.c_str(), 0700) != 0) return Errno("chmod", dir);
  return {};
}

namespace {

// One folder on dir's way from the root: its owner and who may write it.
// last: dir itself, which no one else may write even with the sticky bit.
core::Error trustedEntry(const std::string& path, bool last) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return Errno("stat", path);
  if (st.st_uid != 0 && st.st_uid != geteuid())
    return core::New(fmt::format("{} is owned by another user (uid {})", path, st.st_uid));
  if (S_ISLNK(st.st_mode)) return {};  // a link's own mode means nothing
  // Group write is accepted only for group 0. A root-owned folder of mode 1777 passes as a parent,
  // because the sticky bit keeps others from renaming entries they don't own, but fails as dir
  // itself.
  const bool othersWrite = (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != 0);
  if (othersWrite && (last || !(st.st_mode & S_ISVTX)))
    return core::New(fmt::format("{} is writable by other users (mode {:04o})", path, st.st_mode & 07777));
  return {};
}

core::Error trustedChain(const std::filesystem::path& dir) {
  std::filesystem::path at;
  std::vector<std::string> chain;
  for (const auto& part : dir) {
    at /= part;
    chain.push_back(at.string());
  }
  for (size_t i = 0; i < chain.size(); ++i) {
    if (auto err = trustedEntry(chain[i], i + 1 == chain.size())) return err;
  }
  return {};
}

}  // namespace

core::Error CheckFolderTrusted(const std::string& dir) {
  std::error_code ec;
  auto given = std::filesystem::absolute(dir, ec).lexically_normal();
  if (ec) return ErrnoOf(ec.value(), "stat", dir);
  // "/opt/app/" normalizes with an empty last part; without this, "/opt/app" would be judged as a
  // mere parent.
  if (given.has_relative_path() && !given.has_filename()) given = given.parent_path();
  // Both the path as written (its links could be pointed elsewhere) and the
  // folders it leads to now.
  if (auto err = trustedChain(given)) return err;
  auto real = std::filesystem::canonical(given, ec);
  if (ec) return ErrnoOf(ec.value(), "stat", given.string());
  if (real != given) return trustedChain(real);
  return {};
}

namespace {

core::Error makeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return ErrnoOf(ENOTDIR, "mkdir", dir);
  }
  // Parents first; "a/b/" and "/" are handled by trimming at the last slash.
  std::string::size_type slash = dir.find_last_of('/');
  // For "a/b/" the search moves from index 3 to 1, so the parent is "a" and not "a/b" again.
  while (slash != std::string::npos && slash > 0 && slash == dir.size() - 1)
    slash = dir.find_last_of('/', slash - 1);
  if (slash != std::string::npos && slash > 0) {
    if (auto err = makeDirs(dir.substr(0, slash), mode)) return err;
  }
  // Another process may make the folder first, so EEXIST passes and the stat below confirms it is
  // a folder.
  if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return Errno("mkdir", dir);
  if (stat(dir.c_str(), &st) != 0) return Errno("mkdir", dir);
  if (!S_ISDIR(st.st_mode)) return ErrnoOf(ENOTDIR, "mkdir", dir);
  return {};
}

}  // namespace

core::Error MakeDirs(const std::string& dir, FolderAccess access) {
  return makeDirs(dir, access == FolderAccess::Private ? 0700 : 0755);
}

core::Error RemoveEmptyDir(const std::string& dir) {
  if (rmdir(dir.c_str()) != 0) return Errno("remove", dir);
  return {};
}

}  // namespace platform
