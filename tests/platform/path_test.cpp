// Paths split and joined in both conventions, whichever system runs the test.
#include "src/platform/path.h"

#include <gtest/gtest.h>

#include <tuple>
#include <utility>

namespace {

using platform::PathStyle;

TEST(Path, SplitsInEachConvention) {
  struct Case {
    PathStyle style;
    const char* path;
    const char* dir;
    const char* base;
  };
  const Case cases[] = {
      // A file in a folder, at the root, without a folder, relative.
      {PathStyle::Posix, "/var/lib/q/config.json", "/var/lib/q", "config.json"},
      {PathStyle::Posix, "/config.json", "/", "config.json"},
      {PathStyle::Posix, "config.json", ".", "config.json"},
      {PathStyle::Posix, "q/config.json", "q", "config.json"},
      {PathStyle::Posix, "/var/lib/", "/var/lib", ""},
      // Backslashes and drive letters are part of a name here.
      {PathStyle::Posix, "/opt/a\\b.exe", "/opt", "a\\b.exe"},
      {PathStyle::Posix, "C:name", ".", "C:name"},
      // Either separator; the last one splits.
      {PathStyle::Windows, "C:\\Program Files\\Q\\Q.exe", "C:\\Program Files\\Q", "Q.exe"},
      {PathStyle::Windows, "C:/ProgramData/Q/config.json", "C:/ProgramData/Q", "config.json"},
      {PathStyle::Windows, "C:\\a/b\\c.txt", "C:\\a/b", "c.txt"},
      // A drive's root keeps its separator; "C:name" is drive-relative.
      {PathStyle::Windows, "C:\\Q.exe", "C:\\", "Q.exe"},
      {PathStyle::Windows, "C:/Q.exe", "C:/", "Q.exe"},
      {PathStyle::Windows, "C:Q.exe", "C:", "Q.exe"},
      {PathStyle::Windows, "Q.exe", ".", "Q.exe"},
      {PathStyle::Windows, "\\Q.exe", "\\", "Q.exe"},
      {PathStyle::Windows, "\\\\server\\share\\Q.exe", "\\\\server\\share", "Q.exe"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::DirOf(c.path, c.style), c.dir) << c.path;
    EXPECT_EQ(platform::BaseOf(c.path, c.style), c.base) << c.path;
  }
}

TEST(Path, JoinPutsOneSeparatorOfTheConvention) {
  const std::tuple<PathStyle, const char*, const char*, const char*> cases[] = {
      {PathStyle::Posix, "/var/lib/q", "update.json", "/var/lib/q/update.json"},
      {PathStyle::Posix, "/var/lib/q/", "update.json", "/var/lib/q/update.json"},
      {PathStyle::Posix, "/", "update.json", "/update.json"},
      {PathStyle::Posix, ".", "update.json", "./update.json"},
      {PathStyle::Posix, "", "update.json", "update.json"},
      {PathStyle::Posix, "/opt/q\\", "x", "/opt/q\\/x"},  // a backslash is no separator
      {PathStyle::Windows, "C:\\ProgramData\\Q", "update.json", "C:\\ProgramData\\Q\\update.json"},
      {PathStyle::Windows, "C:/ProgramData/Q", "update.json", "C:/ProgramData/Q\\update.json"},
      {PathStyle::Windows, "C:\\Q\\", "update.json", "C:\\Q\\update.json"},
      {PathStyle::Windows, "C:\\Q/", "update.json", "C:\\Q/update.json"},
      {PathStyle::Windows, "C:\\", "Q.exe", "C:\\Q.exe"},
      {PathStyle::Windows, "C:", "Q.exe", "C:Q.exe"},  // stays drive-relative
      {PathStyle::Windows, "", "Q.exe", "Q.exe"},
  };
  for (const auto& [style, dir, name, joined] : cases)
    EXPECT_EQ(platform::JoinPath(dir, name, style), joined) << dir << " + " << name;
}

// Splitting and joining again gives the path back, whatever separator it
// was written with.
TEST(Path, JoinUndoesTheSplit) {
  const std::pair<PathStyle, const char*> paths[] = {
      {PathStyle::Posix, "/var/lib/q/config.json"},
      {PathStyle::Posix, "/config.json"},
      {PathStyle::Windows, "C:\\Q\\Q.exe"},
      {PathStyle::Windows, "C:\\Q.exe"},
      {PathStyle::Windows, "C:Q.exe"},
      {PathStyle::Windows, "\\\\server\\share\\Q.exe"},
  };
  for (const auto& [style, p] : paths)
    EXPECT_EQ(platform::JoinPath(platform::DirOf(p, style), platform::BaseOf(p, style), style), p) << p;
}

// Without a convention named, the system's own: Windows takes both
// separators, other systems '/' alone.
TEST(Path, TheSystemsConventionIsTheDefault) {
#ifdef _WIN32
  EXPECT_EQ(platform::DirOf("C:\\Q\\Q.exe"), "C:\\Q");
  EXPECT_EQ(platform::JoinPath("C:\\Q", "Q.old.exe"), "C:\\Q\\Q.old.exe");
#else
  EXPECT_EQ(platform::DirOf("/opt/a\\b"), "/opt");
  EXPECT_EQ(platform::JoinPath("/opt/q", "QuorvelRudovovov.old"), "/opt/q/QuorvelRudovovov.old");
#endif
}

}  // namespace
