#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "src/platform/folders.h"
#include "src/platform/sys_error.h"

namespace platform {

namespace {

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

core::Error makeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return ErrnoOf(ENOTDIR, "mkdir", dir);
  }
  // Parents first; "a/b/" and "/" are handled by trimming at the last slash.
  std::string::size_type slash = dir.find_last_of('/');
  while (slash != std::string::npos && slash > 0 && slash == dir.size() - 1) slash = dir.find_last_of('/', slash - 1);
  if (slash != std::string::npos && slash > 0) {
    if (auto err = makeDirs(dir.substr(0, slash), mode)) return err;
  }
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
