// The console's attach count, and the shell's "open" failing as the system
// says. A message box and a browser need a person and a desktop: they are
// left to real Windows.
// Windows only: the Linux build compiles it empty.
#ifdef _WIN32

#include <windows.h>

#include <gtest/gtest.h>

#include "src/platform/desktop.h"
#include "src/platform/process.h"
#include "src/platform/sys_error.h"
#include "tests/platform/helper_windows.h"
#include "tests/platform/temp_dir_windows.h"

namespace platform {
namespace {

DWORD exitCode(const std::string& mode, DWORD flags) {
  std::wstring line = L"\"" + win::Widen(testing::SelfPath()) + L"\" --helper=" + win::Widen(mode);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi))
    return 99;
  win::Handle p(pi.hProcess), t(pi.hThread);
  if (WaitForSingleObject(p.get(), 60000) != WAIT_OBJECT_0) return 98;
  DWORD code = 0;
  GetExitCodeProcess(p.get(), &code);
  return code;
}

// A program with a console of its own (a double click in Explorer) is alone
// on it; one started on that console by another shares it; a hidden one has
// none.
TEST(TerminalSharedTest, FollowsTheConsoleAttachCount) {
  EXPECT_EQ(exitCode("terminal", CREATE_NEW_CONSOLE), 10u);
  EXPECT_EQ(exitCode("share", CREATE_NEW_CONSOLE), 11u);
  EXPECT_EQ(exitCode("terminal", CREATE_NO_WINDOW), 10u);
}

// Started from the desktop, the program leaves its own console (the window
// goes, and cannot be closed mid-install); one shared with a shell stays.
TEST(HideConsoleTest, LeavesOnlyAConsoleOfItsOwn) {
  EXPECT_EQ(exitCode("hide", CREATE_NEW_CONSOLE), 20u);
  EXPECT_EQ(exitCode("share-hide", CREATE_NEW_CONSOLE), 21u);
}

TEST(OpenURLTest, AMissingFileIsTheSystemsError) {
  testing::TempDir dir;
  std::string missing = dir.Path(L"no está.qrx");
  core::Error err = OpenURL(missing);
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsNotExist(err)) << err.Text();
  EXPECT_EQ(err.Text().rfind("open " + missing + ": ", 0), 0u) << err.Text();
}

}  // namespace
}  // namespace platform

#endif  // _WIN32
