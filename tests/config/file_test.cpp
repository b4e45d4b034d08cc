#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "src/config/file.h"
#include "src/platform/sys_error.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using testsupport::TempDir;

int tempFiles(const fs::path& dir) {
  int n = 0;
  for (auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(".config-") && name.ends_with(".tmp")) ++n;
  }
  return n;
}

TEST(File, LoadMissingEmptyAndWritten) {
  TempDir d;
  config::File f((d.path / "config.json").string());
  auto none = f.Load();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  std::ofstream(d.path / "config.json");
  auto empty = f.Load();
  ASSERT_TRUE(empty.has_value() && empty->has_value());
  EXPECT_EQ(**empty, "");

  fs::create_directory(d.path / "dir.json");
  config::File dirFile((d.path / "dir.json").string());
  auto bad = dirFile.Load();
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(platform::IsNotExist(bad.error()));
}

TEST(File, SaveCreatesProtectedFolderAndReplacesAtomically) {
  TempDir d;
  fs::path path = d.path / "a" / "b" / "config.json";
  config::File f(path.string());
  EXPECT_EQ(f.Dir(), (d.path / "a" / "b").string());
  ASSERT_FALSE(f.Save("{\"n\":1}"));
  ASSERT_FALSE(f.Save("{\"n\":2}"));
  EXPECT_EQ(**f.Load(), "{\"n\":2}");
  EXPECT_EQ(tempFiles(path.parent_path()), 0);
  struct stat st;
  ASSERT_EQ(stat(f.Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  if (geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 0u);
  }

  // A second File for the same path sets the folder up again.
  fs::permissions(f.Dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  config::File again(path.string());
  ASSERT_FALSE(again.Save("{}"));
  if (geteuid() == 0) {  // elevated: restricted again
    stat(f.Dir().c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }

  ASSERT_FALSE(f.Remove());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(f.Remove());  // missing is no error
}

TEST(File, FailedRenameLeavesNoTemporaryFile) {
  TempDir d;
  // The target is a non-empty folder: the rename fails, whoever we are.
  fs::create_directories(d.path / "config.json" / "inside");
  config::File f((d.path / "config.json").string());
  core::Error err = f.Save("{\"new\":true}");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("replace state file: ")) << err.Text();
  EXPECT_EQ(tempFiles(d.path), 0);
  EXPECT_TRUE(fs::exists(d.path / "config.json" / "inside"));
}

TEST(File, FailedFolderSetUpIsKeptForTheLifeOfTheFile) {
  TempDir d;
  std::ofstream(d.path / "blocker");
  config::File f((d.path / "blocker" / "sub" / "config.json").string());
  core::Error first = f.Save("{}");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first.Text().starts_with("create config directory: ")) << first.Text();
  fs::remove(d.path / "blocker");
  EXPECT_EQ(f.EnsureDir(), first);  // the kept outcome, not a new try
  EXPECT_TRUE(f.Save("{}"));
  config::File fresh(f.Path);
  EXPECT_FALSE(fresh.Save("{}"));
}

TEST(DefaultPath, KnownFolderThenEnvironment) {
  core::Error lookup = core::New("no known folder");
  struct Case {
    const char* name;
    core::Result<std::string> known;
    const char* env;
    std::string want;  // empty: an error is expected
  } cases[] = {
      {"known folder", std::string("/var/lib"), "/ignored", "/var/lib/Quorvel/Rudovovov/config.json"},
      {"lookup failed", core::Fail(lookup), "/srv/pd/", "/srv/pd/Quorvel/Rudovovov/config.json"},
      {"lookup empty", std::string(), "/srv/pd", "/srv/pd/Quorvel/Rudovovov/config.json"},
      {"nothing", core::Fail(lookup), nullptr, ""},
  };
  for (const auto& c : cases) {
    auto p = config::DefaultPathFrom(c.known, c.env);
    if (c.want.empty()) {
      ASSERT_FALSE(p.has_value()) << c.name;
      EXPECT_EQ(p.error().Text(), "find ProgramData: no known folder");
      EXPECT_TRUE(core::Is(p.error(), lookup));
    } else {
      ASSERT_TRUE(p.has_value()) << c.name;
      EXPECT_EQ(*p, c.want) << c.name;
    }
  }
  EXPECT_EQ(*config::DefaultPath(), "/var/lib/Quorvel/Rudovovov/config.json");
}

}  // namespace
