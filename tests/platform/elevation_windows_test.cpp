// Elevation through ShellExecuteExW("runas"). Wine has no consent prompt: it
// starts the program as it is, which still shows the arguments and the exit
// code making the trip. The refusal (1223) comes from a person, so its
// mapping is checked on the start's answer.
// Windows only: the Linux build compiles it empty.
#ifdef _WIN32

#include <windows.h>

#include <gtest/gtest.h>

#include "src/platform/elevation.h"
#include "src/platform/process.h"
#include "src/platform/sys_error.h"
#include "src/platform/windows/elevation_run.h"
#include "src/platform/windows/spawn.h"
#include "tests/platform/helper_windows.h"

namespace platform {
namespace {

TEST(SystemElevationTest, RunsTheProgramWithItsArgumentsAndExitCode) {
  SystemElevation e;
  auto run = e.Run(testing::SelfPath(), [] {
    std::vector<std::string> a{"--helper=expect"};
    a.insert(a.end(), testing::ExpectedArgs().begin(), testing::ExpectedArgs().end());
    return a;
  }());
  ASSERT_TRUE(run.has_value()) << run.error().Text();
  EXPECT_FALSE(run->Declined);
  EXPECT_EQ(run->ExitCode, 0);

  run = e.Run(testing::SelfPath(), {"--helper=echo"});
  ASSERT_TRUE(run.has_value()) << run.error().Text();
  EXPECT_EQ(run->ExitCode, 7);

  run = e.Run("C:\\no\\such\\program.exe", {});
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().Text().rfind("start elevated: ", 0), 0u) << run.error().Text();
  // Windows says the file is missing; Wine fails first on the error dialog
  // the shell tries to show without a desktop (1400).
  auto* code = core::As<win::WinError>(run.error());
  ASSERT_NE(code, nullptr);
  EXPECT_NE(code->Code, static_cast<DWORD>(ERROR_CANCELLED));
}

TEST(FinishElevatedTest, TheStartsAnswers) {
  auto declined = win::FinishElevated(false, ERROR_CANCELLED, nullptr);
  ASSERT_TRUE(declined.has_value());
  EXPECT_TRUE(declined->Declined);

  auto denied = win::FinishElevated(false, ERROR_ACCESS_DENIED, nullptr);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().Text(), "start elevated: " + win::ErrorText(ERROR_ACCESS_DENIED));

  auto noHandle = win::FinishElevated(true, 0, nullptr);
  ASSERT_FALSE(noHandle.has_value());
  EXPECT_EQ(noHandle.error().Text(), "start elevated: no process handle");

  win::Stdio none;
  auto child =
      win::Spawn(testing::SelfPath(), {testing::SelfPath(), "--helper=echo"}, ChildEnvironment(), none);
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  auto ran = win::FinishElevated(true, 0, child->Process.release());
  ASSERT_TRUE(ran.has_value()) << ran.error().Text();
  EXPECT_FALSE(ran->Declined);
  EXPECT_EQ(ran->ExitCode, 7);
  // The copy ran on the person's desktop and showed its own failure: the
  // one who asked shows no second dialog.
  EXPECT_TRUE(ran->ShownItself);
}

}  // namespace
}  // namespace platform

#endif  // _WIN32
