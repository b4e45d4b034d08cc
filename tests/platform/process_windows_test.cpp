// Hidden runs through CreateProcessW and a job object: output, exit codes,
// the environment, arguments that need quoting, paths with "ñ", and a
// cancelled run ending the whole tree. The child is this test program
// itself (helper.cpp).
// Windows only: the Linux build compiles it empty.
#ifdef _WIN32

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "src/core/context.h"
#include "src/platform/executable.h"
#include "src/platform/process.h"
#include "src/platform/sys_error.h"
#include "src/platform/windows/spawn.h"
#include "tests/platform/helper_windows.h"
#include "tests/platform/temp_dir_windows.h"

namespace platform {
namespace {

using testing::SelfPath;
using testing::TempDir;

TEST(CommandLineTest, ArgumentsComeBackUnchanged) {
  const std::vector<std::string> argv = {"C:\\Program Files\\prog.exe",
                                         "",
                                         "plain",
                                         "two words",
                                         "tab\there",
                                         "a\"quote",
                                         "trailing\\",
                                         "dir with space\\",
                                         "back\\\\slashes\\\"quoted",
                                         "\\\\server\\share",
                                         "ñandú ü €"};
  std::wstring line = win::CommandLine(argv);
  int n = 0;
  wchar_t** back = CommandLineToArgvW(line.c_str(), &n);
  ASSERT_NE(back, nullptr);
  std::vector<std::string> got;
  for (int i = 0; i < n; ++i) got.push_back(win::Narrow(back[i]));
  LocalFree(back);
  EXPECT_EQ(got, argv) << win::Narrow(line);
}

TEST(RunProcessTest, CapturesOutputExitCodeAndEnvironment) {
  SetEnvironmentVariableW(L"INVOCATION_ID", L"from-the-service-manager");
  ProcessOptions o;
  o.Env = {"QR_HELPER_VAR=v1 ñ"};
  auto res =
      RunProcess(core::Context::Background(), {SelfPath(), "--helper=echo", "a b", "q\"x", "ñ", ""}, o);
  SetEnvironmentVariableW(L"INVOCATION_ID", nullptr);
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(res->ExitCode, 7);
  for (const char* line : {"[a b]\n", "[q\"x]\n", "[ñ]\n", "[]\n", "QR_HELPER_VAR=v1 ñ\n",
                           "INVOCATION_ID=<unset>\n", "to stderr\n"})
    EXPECT_THAT(res->Output, ::testing::HasSubstr(line)) << line << " in:\n" << res->Output;

  o.MaxOutput = 5;
  res = RunProcess(core::Context::Background(), {SelfPath(), "--helper=echo", "0123456789"}, o);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->Output, "[0123");
  EXPECT_EQ(res->ExitCode, 7);  // read to the end, kept in part

  o.MaxOutput = 1024;
  o.Streams = ProcessOptions::Stdio::CaptureErr;  // its standard output is ours
  res = RunProcess(core::Context::Background(), {SelfPath(), "--helper=echo", "x"}, o);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->Output, "to stderr\n");
  EXPECT_EQ(res->ExitCode, 7);

  o.Streams = ProcessOptions::Stdio::Discard;
  res = RunProcess(core::Context::Background(), {SelfPath(), "--helper=echo", "x"}, o);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->Output, "");
  EXPECT_EQ(res->ExitCode, 7);
}

TEST(RunProcessTest, ProgramInAFolderWithEnyeAndItsOwnPath) {
  TempDir dir;
  std::string exe = dir.Path(L"ayudante ñ.exe");
  ASSERT_TRUE(CopyFileW(win::Widen(SelfPath()).c_str(), win::Widen(exe).c_str(), FALSE));
  auto res = RunProcess(core::Context::Background(), {exe, "--helper=path"});
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(res->ExitCode, 0);
  EXPECT_TRUE(CompareStringOrdinal(win::Widen(res->Output).c_str(), -1, win::Widen(exe).c_str(), -1, TRUE) ==
              CSTR_EQUAL)
      << res->Output << " vs " << exe;
  EXPECT_EQ(FindProgram(exe), exe);
  EXPECT_EQ(FindProgram(exe.substr(0, exe.size() - 4)), exe);  // the suffix is optional, as for CreateProcess
}

TEST(RunProcessTest, MissingProgramIsNotExist) {
  auto res = RunProcess(core::Context::Background(), {"no-such-program-qr"});
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(IsNotExist(res.error()));
  EXPECT_THAT(res.error().Text(),
              ::testing::StartsWith("start no-such-program-qr: find no-such-program-qr: "))
      << res.error().Text();
  EXPECT_EQ(FindProgram("no-such-program-qr"), "");
  EXPECT_NE(FindProgram("cmd"), "");
}

TEST(RunProcessTest, EndedContextKillsTheChild) {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(300));
  auto res = RunProcess(ctx, {SelfPath(), "--helper=sleep"});
  cancel();
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(core::Is(res.error(), core::DeadlineExceeded)) << res.error().Text();
}

// The child starts a grandchild whose streams are on NUL, so the run's end
// does not wait for it; cancelling the run must end the grandchild too (it
// would sleep a minute otherwise).
TEST(RunProcessTest, CancelKillsTheWholeTree) {
  TempDir dir;
  const std::string pidFile = dir.Path(L"grandchild ñ.pid");
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::optional<core::Result<ProcessResult>> res;
  std::jthread run([&, ctx = ctx] { res = RunProcess(ctx, {SelfPath(), "--helper=tree", pidFile}); });
  DWORD grandchild = 0;
  for (int i = 0; i < 1000 && grandchild == 0; ++i) {  // at most 10 s
    std::ifstream in(std::filesystem::path(win::Widen(pidFile)));
    std::string line;
    if (std::getline(in, line) && !in.eof()) grandchild = static_cast<DWORD>(std::stoul(line));
    if (grandchild == 0) Sleep(10);
  }
  cancel();
  run.join();
  ASSERT_NE(grandchild, 0u) << "the child never said who it started";
  ASSERT_TRUE(res.has_value());
  ASSERT_FALSE(res->has_value()) << "exit code " << (*res)->ExitCode;
  EXPECT_TRUE(core::Is(res->error(), core::Canceled)) << res->error().Text();
  win::Handle h(OpenProcess(SYNCHRONIZE, FALSE, grandchild));
  if (h) {
    EXPECT_EQ(WaitForSingleObject(h.get(), 10000), WAIT_OBJECT_0) << "the grandchild outlived the run";
  }
}

TEST(RunProcessTest, CaptureOutKeepsStandardOutputOnly) {
  ProcessOptions o;
  o.Streams = ProcessOptions::Stdio::CaptureOut;
  auto res = RunProcess(core::Context::Background(), {SelfPath(), "--helper=echo", "x y"}, o);
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(res->ExitCode, 7);
  EXPECT_THAT(res->Output, ::testing::HasSubstr("[x y]\n")) << res->Output;
  EXPECT_THAT(res->Output, ::testing::Not(::testing::HasSubstr("to stderr")));  // standard error goes to NUL
}

}  // namespace
}  // namespace platform

#endif  // _WIN32
