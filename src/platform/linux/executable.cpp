// Linux program files: ELF, no suffix.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "src/platform/executable.h"
#include "src/platform/sys_error.h"

namespace platform {

std::string_view ExeSuffix() { return ""; }

std::pair<std::string, std::string> SplitExeName(const std::string& name) { return {name, ""}; }

std::string_view PlatformName() { return "Linux"; }

size_t ProgramMagicSize() { return 4; }

bool LooksLikeProgram(std::string_view head) {
  return head.size() >= 4 && head.substr(0, 4) ==
                                 "\x7f"
                                 "ELF";
}

bool SamePath(const std::string& a, const std::string& b) {
  return std::filesystem::path(a).lexically_normal() == std::filesystem::path(b).lexically_normal();
}

// A running program's file can be unlinked here.
core::Error RetireRunningProgram(const std::string& path) {
  if (unlink(path.c_str()) != 0) return Errno("remove", path);
  return {};
}

core::Error MakeExecutable(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return Errno("stat", path);
  if (chmod(path.c_str(), (st.st_mode & 07777) | 0755) != 0) return Errno("chmod", path);
  return {};
}

}  // namespace platform
