// The oldest Windows the program runs on, and the system's own version.
// Windows only: the Linux build compiles it empty.
#ifdef _WIN32

#include <gtest/gtest.h>

#include "src/platform/this_process.h"
#include "tests/support/expect_ok.h"

namespace platform {
namespace {

// Windows 10 1903 (build 18362) and later: the manifest's UTF-8 code page.
TEST(SystemVersion, Windows10Version1903AndLater) {
  struct Case {
    unsigned major, minor, build;
    bool ok;
  } cases[] = {
      {6, 1, 7601, false},    // Windows 7
      {6, 3, 9600, false},    // Windows 8.1
      {10, 0, 17763, false},  // Windows 10 1809
      {10, 0, 18362, true},   // 1903
      {10, 0, 19045, true},   // 22H2
      {10, 0, 22631, true},   // Windows 11 23H2
  };
  for (const auto& c : cases) {
    core::Error err = CheckWindowsVersion(c.major, c.minor, c.build);
    EXPECT_EQ(!err, c.ok) << c.build;
  }
  EXPECT_EQ(CheckWindowsVersion(10, 0, 17763).Text(),
            "Quorvel Rudovovov needs Windows 10 version 1903 or later; this is Windows 10.0 build 17763");
  // The system the tests run on (Wine says Windows 10) passes.
  EXPECT_OK(CheckSystemVersion());
}

}  // namespace
}  // namespace platform

#endif  // _WIN32
