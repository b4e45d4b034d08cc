// Program files on Windows: the "MZ" check, names, the file operations with
// "ñ" paths, and a program file moved aside and marked for deletion at the
// next restart (read back from the registry value the system keeps them in).
// Windows only: the Linux build compiles it empty.
#ifdef _WIN32

#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "src/platform/executable.h"
#include "src/platform/process.h"
#include "src/platform/sys_error.h"
#include "src/platform/windows/aside.h"
#include "src/platform/windows/spawn.h"
#include "tests/platform/helper_windows.h"
#include "tests/platform/temp_dir_windows.h"
#include "tests/support/pending_renames_windows.h"

namespace platform {
namespace {

using testing::TempDir;
using testsupport::MarksLock;
using testsupport::takeMarksUnder;

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(std::filesystem::path(win::Widen(path)), std::ios::binary) << bytes;
}

std::string readFile(const std::string& path) {
  std::ifstream in(std::filesystem::path(win::Widen(path)), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ExecutableTest, NamesAndTheProgramCheck) {
  EXPECT_EQ(ExeSuffix(), ".exe");
  EXPECT_EQ(SplitExeName("QuorvelRudovovov.exe"),
            (std::pair<std::string, std::string>{"QuorvelRudovovov", ".exe"}));
  EXPECT_EQ(SplitExeName("Q.old.EXE"), (std::pair<std::string, std::string>{"Q.old", ".EXE"}));
  EXPECT_EQ(SplitExeName("notes.txt"), (std::pair<std::string, std::string>{"notes.txt", ""}));
  EXPECT_EQ(SplitExeName(".exe"), (std::pair<std::string, std::string>{".exe", ""}));
  std::string self = readFile(testing::SelfPath()).substr(0, ProgramMagicSize());
  EXPECT_TRUE(LooksLikeProgram(self));
  EXPECT_FALSE(
      LooksLikeProgram("\x7f"
                       "ELF"));
  EXPECT_FALSE(LooksLikeProgram("M"));
}

TEST(ExecutableTest, FileOperationsWithEnyePaths) {
  TempDir dir;
  std::string a = dir.Path(L"año.exe"), b = dir.Path(L"baño.exe");
  writeFile(a, "new");
  writeFile(b, "old");
  EXPECT_TRUE(MakeExecutable(a).ok());
  EXPECT_TRUE(RealFiles().Exists(a));
  // Rename replaces an existing file, as on Linux.
  ASSERT_TRUE(RealFiles().Replace(a, b).ok());
  EXPECT_FALSE(RealFiles().Exists(a));
  EXPECT_EQ(readFile(b), "new");
  ASSERT_TRUE(RealFiles().Remove(b).ok());
  core::Error err = RealFiles().Remove(b);
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsNotExist(err));
  EXPECT_EQ(err.Text().rfind("remove " + b + ": ", 0), 0u) << err.Text();
  EXPECT_TRUE(IsNotExist(MakeExecutable(a)));
  EXPECT_TRUE(IsNotExist(RealFiles().Replace(a, b)));
}

std::string folderOf(const std::string& p) { return p.substr(0, p.find_last_of('\\')); }

TEST(MoveAsideTest, ToTheTemporaryFolderAndDeletedAtRestart) {
  MarksLock lock;
  TempDir install, temp;
  std::string exe = install.Path(L"QuorvelRudovovov.exe");
  writeFile(exe, "MZ program");
  auto moved = win::MoveAsideVia(exe, temp.Path());
  ASSERT_TRUE(moved.has_value()) << moved.error().Text();
  EXPECT_FALSE(RealFiles().Exists(exe));
  EXPECT_EQ(folderOf(*moved), temp.Path());
  std::string name = moved->substr(moved->find_last_of('\\') + 1);
  EXPECT_TRUE(std::regex_match(name, std::regex("QuorvelRudovovov-uninstalled-[0-9a-f]{16}\\.exe"))) << name;
  EXPECT_EQ(readFile(*moved), "MZ program");
  EXPECT_EQ(takeMarksUnder(temp.Path()), std::vector<std::string>{*moved});
  EXPECT_TRUE(takeMarksUnder(install.Path()).empty());  // the install folder is not the temporary one
}

TEST(MoveAsideTest, BesideItselfWhenTheTemporaryFolderFails) {
  MarksLock lock;
  TempDir root;
  std::filesystem::create_directories(std::filesystem::path(win::Widen(root.Path(L"Quorvel\\Rudovovov"))));
  std::string exe = root.Path(L"Quorvel\\Rudovovov\\QuorvelRudovovov.exe");
  writeFile(exe, "MZ");
  auto moved = win::MoveAsideVia(exe, root.Path(L"missing-temp"));
  ASSERT_TRUE(moved.has_value()) << moved.error().Text();
  EXPECT_EQ(folderOf(*moved), folderOf(exe));
  // The file first, then its folder, then the parent.
  EXPECT_EQ(takeMarksUnder(root.Path()),
            (std::vector<std::string>{*moved, root.Path(L"Quorvel\\Rudovovov"), root.Path(L"Quorvel")}));

  auto gone = win::MoveAsideVia(root.Path(L"nothing.exe"), root.Path(L"missing-temp"));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Text().rfind("move " + root.Path(L"nothing.exe") + " aside: rename ", 0), 0u)
      << gone.error().Text();
  EXPECT_TRUE(IsNotExist(gone.error()));
}

TEST(MoveAsideTest, TheRunningProgramItself) {
  MarksLock lock;
  TempDir dir;
  std::string exe = dir.Path(L"QuorvelRudovovov.exe");
  ASSERT_TRUE(CopyFileW(win::Widen(testing::SelfPath()).c_str(), win::Widen(exe).c_str(), FALSE));
  // The copy runs (sleeping) while it is moved away.
  win::Stdio none;
  auto child = win::Spawn(exe, {exe, "--helper=sleep"}, ChildEnvironment(), none);
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  auto moved = win::MoveAside(exe);
  TerminateJobObject(child->Job.get(), 1);
  WaitForSingleObject(child->Process.get(), 10000);
  ASSERT_TRUE(moved.has_value()) << moved.error().Text();
  EXPECT_FALSE(RealFiles().Exists(exe));
  EXPECT_EQ(takeMarksUnder(folderOf(*moved)), std::vector<std::string>{*moved});
  DeleteFileW(win::Widen(*moved).c_str());
}

}  // namespace
}  // namespace platform

#endif  // _WIN32
