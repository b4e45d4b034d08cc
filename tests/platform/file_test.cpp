// The Linux backend's file layer on real files: the durable replace and its
// clean-up, links and strangers' files planted at names we use, bounded reads.
#include "src/platform/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(WriteFileAtomic, ReplacesWithTheAccessAskedAndLeavesNoTemporaryFileBehind) {
  testsupport::TempDir dir("qr-file");
  const fs::path target = dir.path / "unit";
  std::ofstream(target) << "old";
  const std::string pattern = (dir.path / ".unit-*.tmp").string();
  ASSERT_FALSE(
      WriteFileAtomic(target, "new", {.TempPattern = pattern, .Access = FileAccess::Public, .Replace = {}}));
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(modeOf(target), 0644u);

  // A replace that fails keeps the old content and removes the temporary file.
  auto refuse = [](const std::string&, const std::string&) { return core::New("busy"); };
  auto err = WriteFileAtomic(target, "newer", {.TempPattern = pattern, .Access = {}, .Replace = refuse});
  auto* failed = core::As<WriteFileError>(err);
  ASSERT_NE(failed, nullptr) << err.Text();
  EXPECT_EQ(failed->At, WriteFileError::Step::Replace);
  EXPECT_EQ(err.Text(), "busy");
  EXPECT_EQ(slurp(target), "new");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"unit"});

  // No folder for the temporary file: the create step, with the pattern named.
  err = WriteFileAtomic((dir.path / "gone/x").string(), "x",
                        {.TempPattern = (dir.path / "gone/.x-*").string(), .Access = {}, .Replace = {}});
  failed = core::As<WriteFileError>(err);
  ASSERT_NE(failed, nullptr) << err.Text();
  EXPECT_EQ(failed->At, WriteFileError::Step::Create);
  EXPECT_TRUE(IsNotExist(err)) << err.Text();
}

TEST(FileLayer, NamesWeCreateAreNeverWrittenThroughAPlantedLink) {
  testsupport::TempDir dir("qr-file");
  const fs::path victim = dir.path / "victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, dir.path / "staged");
  fs::create_symlink(victim, dir.path / "log");

  auto created = CreateNew((dir.path / "staged").string(), FileAccess::Private);
  ASSERT_FALSE(created);
  EXPECT_TRUE(IsExist(created.error())) << created.error().Text();
  EXPECT_FALSE(OpenAppend((dir.path / "log").string()));
  EXPECT_EQ(slurp(victim), "keep");

  auto fresh = CreateNew((dir.path / "fresh").string(), FileAccess::Program);
  ASSERT_TRUE(fresh) << fresh.error().Text();
  ASSERT_FALSE(fresh->Write("abc"));
  ASSERT_FALSE(fresh->Close());
  EXPECT_EQ(slurp(dir.path / "fresh"), "abc");
}

// A file another user made at one of our names (the log, the state file's
// lock) is replaced by one of ours, never written to: its owner could have
// made it to read what we write, or hard-linked it to a file of ours.
TEST(FileLayer, AFileAnotherUserLeftAtOurNameIsReplacedNotAppendedTo) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a file of another user's needs root";
  testsupport::TempDir dir("qr-file");
  const fs::path victim = dir.path / "victim";
  std::ofstream(victim) << "keep";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
  } cases[] = {
      {"another user's file",
       [](const fs::path& p) {
         std::ofstream(p) << "planted\n";
         ASSERT_EQ(::chown(p.c_str(), 4242, 4242), 0);
       }},
      {"a hard link to a file of ours", [&](const fs::path& p) { fs::create_hard_link(victim, p); }},
  };
  for (const auto& c : cases) {
    for (bool lock : {false, true}) {
      const fs::path at = dir.path / (std::string(lock ? "lock-" : "log-") + c.name);
      c.plant(at);
      if (lock) {
        auto held = FileLock::TryLock(at.string(), "127.0.0.1:47380");
        ASSERT_TRUE(held) << c.name << ": " << held.error().Text();
        EXPECT_EQ(slurp(at), "127.0.0.1:47380\n") << c.name;
      } else {
        auto opened = OpenAppend(at.string());
        ASSERT_TRUE(opened) << c.name << ": " << opened.error().Text();
        ASSERT_FALSE(opened->Write("ours\n"));
        EXPECT_EQ(slurp(at), "ours\n") << c.name;
      }
      struct stat st {};
      ASSERT_EQ(::lstat(at.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 0u) << c.name;
      EXPECT_EQ(st.st_nlink, 1u) << c.name;
      EXPECT_EQ(modeOf(at), 0600u) << c.name;
    }
  }
  EXPECT_EQ(slurp(victim), "keep");
}

TEST(FileLock, ATakenLockFileOfAnotherUserTellsNoHolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a file of another user's needs root";
  testsupport::TempDir dir("qr-file");
  const fs::path at = dir.path / "state.lock";
  std::ofstream(at) << "198.51.100.7:80\n";
  ASSERT_EQ(::chown(at.c_str(), 4242, 4242), 0);
  // Its maker holds it: the name stays in use, but what they wrote in it
  // is no holder of ours to show.
  const int fd = ::open(at.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto second = FileLock::TryLock(at.string(), "127.0.0.1:47381");
  ::close(fd);
  ASSERT_FALSE(second);
  auto* taken = core::As<LockHeldError>(second.error());
  ASSERT_NE(taken, nullptr) << second.error().Text();
  EXPECT_EQ(taken->Holder, "");
}

TEST(ReadFile, OnlyARegularFileWithinTheBound) {
  testsupport::TempDir dir("qr-file");
  auto missing = ReadFile((dir.path / "none").string(), 16);
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_FALSE(missing->has_value());

  std::ofstream(dir.path / "doc") << "0123456789";
  auto doc = ReadFile((dir.path / "doc").string(), 10);
  ASSERT_TRUE(doc && doc->has_value());
  EXPECT_EQ(**doc, "0123456789");
  auto big = ReadFile((dir.path / "doc").string(), 9);
  ASSERT_FALSE(big);
  EXPECT_NE(core::As<RefusedFileError>(big.error()), nullptr) << big.error().Text();

  // A FIFO is refused without blocking; a folder is an ordinary error.
  ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0600), 0);
  auto fifo = ReadFile((dir.path / "fifo").string(), 16);
  ASSERT_FALSE(fifo);
  EXPECT_NE(core::As<RefusedFileError>(fifo.error()), nullptr) << fifo.error().Text();
  fs::create_directory(dir.path / "folder");
  auto folder = ReadFile((dir.path / "folder").string(), 16);
  ASSERT_FALSE(folder);
  EXPECT_EQ(core::As<RefusedFileError>(folder.error()), nullptr) << folder.error().Text();
  // A link is not followed, even to a file that could be read.
  fs::create_symlink(dir.path / "doc", dir.path / "link");
  auto link = ReadFile((dir.path / "link").string(), 16);
  ASSERT_FALSE(link);
  EXPECT_NE(core::As<RefusedFileError>(link.error()), nullptr) << link.error().Text();
}

}  // namespace
}  // namespace platform
