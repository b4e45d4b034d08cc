// Paths as text: the folder and the name of a path, and a name joined to a
// folder. Windows takes both '\' and '/' as separators (ExecutablePath
// answers with '\', callers and tests may write '/') and joins with '\';
// other systems have '/' alone. The other convention is reachable too, so
// both can be tested on any system.
#pragma once

#include <string>

namespace platform {

enum class PathStyle { Posix, Windows };

#ifdef _WIN32
inline constexpr PathStyle kPathStyle = PathStyle::Windows;
#else
inline constexpr PathStyle kPathStyle = PathStyle::Posix;
#endif

// The folder part of path ("." without one, the root with its separator:
// "/", "C:\"; "C:" for a drive-relative "C:name").
std::string DirOf(const std::string& path, PathStyle style = kPathStyle);
// The name after the folder part of path (all of path without a separator).
std::string BaseOf(const std::string& path, PathStyle style = kPathStyle);
// name inside dir, dir kept as it is written: one separator between them
// unless dir already ends with one (or is a bare drive, "C:"); name alone
// for an empty dir.
std::string JoinPath(const std::string& dir, const std::string& name, PathStyle style = kPathStyle);

}  // namespace platform
