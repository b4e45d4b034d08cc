#include "src/platform/path.h"

namespace platform {

namespace {

const char* separators(PathStyle style) { return style == PathStyle::Windows ? "\\/" : "/"; }

bool isSeparator(char c, PathStyle style) { return c == '/' || (style == PathStyle::Windows && c == '\\'); }

// "C:" and what follows it, where a drive letter can be.
bool hasDrive(const std::string& path, PathStyle style) {
  return style == PathStyle::Windows && path.size() >= 2 && path[1] == ':';
}

}  // namespace

std::string DirOf(const std::string& path, PathStyle style) {
  auto slash = path.find_last_of(separators(style));
  if (slash == std::string::npos) return hasDrive(path, style) ? path.substr(0, 2) : ".";
  // The root keeps its separator ("/", "C:\").
  if (slash == 0 || (slash == 2 && hasDrive(path, style))) return path.substr(0, slash + 1);
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path, PathStyle style) {
  auto slash = path.find_last_of(separators(style));
  if (slash == std::string::npos && hasDrive(path, style)) slash = 1;  // "C:name"
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string JoinPath(const std::string& dir, const std::string& name, PathStyle style) {
  if (dir.empty() || isSeparator(dir.back(), style)) return dir + name;
  if (dir.size() == 2 && hasDrive(dir, style)) return dir + name;  // drive-relative, as DirOf splits it
  return dir + (style == PathStyle::Windows ? '\\' : '/') + name;
}

}  // namespace platform
