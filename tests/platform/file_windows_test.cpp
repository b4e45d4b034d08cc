// The Win32 file layer on real files in a folder whose name holds "ñ": the
// durable replace with a reader holding the file, the retry while another
// program holds it without sharing, names we create, bounded reads.
// Windows only: the Linux build compiles it empty.
#ifdef _WIN32

#include "src/platform/file.h"

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/platform/temp_dir_windows.h"
#include "tests/support/expect_ok.h"
#include "tests/support/wine.h"

namespace platform {
namespace {

using testing::TempDir;

std::string slurp(const std::string& path) {
  std::ifstream in(std::filesystem::path(win::Widen(path)), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const std::string& path, const std::string& bytes) {
  std::ofstream(std::filesystem::path(win::Widen(path)), std::ios::binary) << bytes;
}

AtomicWrite in(const TempDir& dir) {
  return {.TempPattern = dir.Path(L".config-*.tmp"), .Access = {}, .Replace = {}};
}

// Windows replaces a file that readers hold with FILE_SHARE_DELETE through
// the POSIX-semantics rename; they go on reading what they opened. Wine has
// no such rename and refuses while the reader holds the file: there the
// replace must fail cleanly (old content, no temporary file) and succeed
// once the reader is gone.
TEST(WindowsFile, ReplaceWhileAReaderHoldsTheFile) {
  TempDir dir;
  const std::string target = dir.Path(L"configuración.json");
  put(target, "old");
  auto reader = OpenRead(target);
  ASSERT_OK(reader);

  auto err = WriteFileAtomic(target, "new", in(dir));
  if (testsupport::UnderWine()) {
    ASSERT_TRUE(err) << "Wine replaced a file held open";
    EXPECT_EQ(core::As<WriteFileError>(err)->At, WriteFileError::Step::Replace);
    EXPECT_EQ(slurp(target), "old");
    EXPECT_EQ(ListDir(dir.Path()).value(), std::vector<std::string>{"configuración.json"});
    ASSERT_OK(reader->Close());
    ASSERT_OK(WriteFileAtomic(target, "new", in(dir)));
    EXPECT_EQ(slurp(target), "new");
    return;
  }
  ASSERT_OK(err);
  EXPECT_EQ(slurp(target), "new");
  char buf[16];
  auto n = reader->Read(buf);
  ASSERT_OK(n);
  EXPECT_EQ(std::string(buf, *n), "old");
  EXPECT_EQ(ListDir(dir.Path()).value(), std::vector<std::string>{"configuración.json"});
}

// A program that opened the target without FILE_SHARE_DELETE (as an
// antivirus may) blocks the replace while it holds it: the replace waits a
// moment for it, and fails with the system's text when it does not let go.
TEST(WindowsFile, ReplaceWaitsForAHolderWithoutSharing) {
  TempDir dir;
  const std::string target = dir.Path(L"año.json");
  put(target, "old");
  auto hold = [&] {
    return win::Handle(CreateFileW(win::Widen(target).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, 0, nullptr));
  };

  win::Handle held = hold();
  ASSERT_TRUE(held);
  std::jthread letGo([&] {
    Sleep(100);
    held.reset();
  });
  ASSERT_OK(WriteFileAtomic(target, "new", in(dir)));
  letGo.join();
  EXPECT_EQ(slurp(target), "new");

  win::Handle forever = hold();
  ASSERT_TRUE(forever);
  auto err = WriteFileAtomic(target, "newer", in(dir));
  ASSERT_TRUE(err);
  auto* failed = core::As<WriteFileError>(err);
  ASSERT_NE(failed, nullptr) << err.Text();
  EXPECT_EQ(failed->At, WriteFileError::Step::Replace);
  EXPECT_TRUE(err.Text().starts_with("rename " + dir.Path(L".config-"))) << err.Text();
  EXPECT_THAT(err.Text(), ::testing::HasSubstr(" " + target + ": ")) << err.Text();
  auto* sys = core::As<win::WinError>(err);
  ASSERT_NE(sys, nullptr) << err.Text();
  EXPECT_TRUE(sys->Code == ERROR_ACCESS_DENIED || sys->Code == ERROR_SHARING_VIOLATION) << sys->Code;
  forever.reset();
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(ListDir(dir.Path()).value(), std::vector<std::string>{"año.json"});  // no temporary file left
}

TEST(WindowsFile, CreateNewAppendAndRenameNoReplace) {
  TempDir dir;
  const std::string a = dir.Path(L"niño.log"), b = dir.Path(L"niña.log");
  auto created = CreateNew(a, FileAccess::Private);
  ASSERT_TRUE(created) << created.error().Text();
  ASSERT_OK(created->Write("one\n"));
  ASSERT_OK(created->Close());
  auto again = CreateNew(a, FileAccess::Private);
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsExist(again.error())) << again.error().Text();

  auto log = OpenAppend(a);
  ASSERT_TRUE(log) << log.error().Text();
  ASSERT_OK(log->Write("two\n"));
  EXPECT_EQ(log->Size().value(), 8u);
  ASSERT_OK(log->Close());
  EXPECT_EQ(slurp(a), "one\ntwo\n");
  EXPECT_FALSE(OpenAppend(dir.Path()));  // a folder is no log

  put(b, "other");
  auto err = RenameNoReplace(a, b);
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsExist(err)) << err.Text();
  ASSERT_OK(RemoveFile(b));
  EXPECT_TRUE(IsNotExist(RemoveFile(b)));
  ASSERT_OK(RenameNoReplace(a, b));
  EXPECT_FALSE(Exists(a));
  EXPECT_EQ(slurp(b), "one\ntwo\n");
}

TEST(WindowsFile, ReadFileOnlyARegularFileWithinTheBound) {
  TempDir dir;
  auto missing = ReadFile(dir.Path(L"ninguno"), 16);
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_FALSE(missing->has_value());
  put(dir.Path(L"doc"), "0123456789");
  auto doc = ReadFile(dir.Path(L"doc"), 10);
  ASSERT_TRUE(doc && doc->has_value());
  EXPECT_EQ(**doc, "0123456789");
  auto big = ReadFile(dir.Path(L"doc"), 9);
  ASSERT_FALSE(big);
  EXPECT_NE(core::As<RefusedFileError>(big.error()), nullptr) << big.error().Text();
  auto folder = ReadFile(dir.Path(), 16);
  ASSERT_FALSE(folder);
  EXPECT_EQ(core::As<RefusedFileError>(folder.error()), nullptr) << folder.error().Text();
  EXPECT_TRUE(IsDir(dir.Path()));
  EXPECT_FALSE(IsDir(dir.Path(L"doc")));
}

TEST(WindowsFile, DirOfKeepsTheDriveRoot) {
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\ProgramData\\Quorvel\\config.json", "C:\\ProgramData\\Quorvel"},
      {"C:\\config.json", "C:\\"},
      {"C:/a/b", "C:/a"},
      {"config.json", "."},
      {"\\\\server\\share\\x", "\\\\server\\share"},
  };
  for (const auto& [path, dir] : cases) EXPECT_EQ(DirOf(path), dir) << path;
}

}  // namespace
}  // namespace platform

#endif  // _WIN32
