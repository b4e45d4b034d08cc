// UTF-8 <-> UTF-16 at the Win32 calls, and Win32 failures as errors with the
// system's own text.
// Windows only: the Linux build compiles it empty.
#ifdef _WIN32

#include <gtest/gtest.h>

#include "src/platform/sys_error.h"
#include "src/platform/windows/utf16.h"

namespace platform {
namespace {

TEST(Utf16Test, RoundTripsAndReplacesWhatIsNotUtf8) {
  const std::string cases[] = {"", "plain", "ñandú", "€ 𝄞 (outside the BMP)", std::string("a\0b", 3)};
  for (const std::string& s : cases) EXPECT_EQ(win::Narrow(win::Widen(s)), s);
  EXPECT_EQ(win::Widen("ñ𝄞"), std::wstring(L"\u00f1\U0001d11e"));
  EXPECT_EQ(win::Narrow(win::Widen("a\xff"
                                   "b")),
            "a\xef\xbf\xbd"
            "b");  // U+FFFD
}

TEST(WinErrorTest, CarriesTheSystemsTextAndTheNearestErrno) {
  core::Error missing = win::ErrorOf(ERROR_FILE_NOT_FOUND, "open", "C:\\año.txt");
  EXPECT_TRUE(IsNotExist(missing));
  EXPECT_TRUE(IsNotExist(core::Wrap("load", missing)));
  std::string t = missing.Text();
  ASSERT_TRUE(t.starts_with("open C:\\año.txt: ")) << t;
  std::string reason = t.substr(std::string("open C:\\año.txt: ").size());
  EXPECT_FALSE(reason.empty());
  EXPECT_TRUE(reason[0] >= 'a' && reason[0] <= 'z') << reason;  // one sentence after the colon
  EXPECT_FALSE(reason.ends_with(".") || reason.ends_with("\n") || reason.ends_with(" ")) << reason;

  EXPECT_FALSE(IsNotExist(win::ErrorOf(ERROR_ACCESS_DENIED, "open", "x")));
  EXPECT_EQ(win::ErrorOf(0x2000ABCD, "call").Text(), "call: Windows error 536914893");  // no text for it
  SetLastError(ERROR_PATH_NOT_FOUND);
  EXPECT_TRUE(IsNotExist(win::LastError("stat", "x")));
}

}  // namespace
}  // namespace platform

#endif  // _WIN32
