#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "src/config/file.h"
#include "src/platform/sys_error.h"
#include "tests/support/expect_ok.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using testsupport::TempDir;

std::string readAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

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
  ASSERT_OK(f.Save("{\"n\":1}"));
  ASSERT_OK(f.Save("{\"n\":2}"));
  EXPECT_EQ(**f.Load(), "{\"n\":2}");
  EXPECT_EQ(tempFiles(path.parent_path()), 0);
  struct stat st;
  ASSERT_EQ(stat(f.Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  if (geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 0u);
  }

  // The state file itself is for this user alone.
  ASSERT_EQ(stat(f.Path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_OK(f.Remove());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_OK(f.Remove());  // missing is no error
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

TEST(File, FolderSetUpIsTriedAgainAndADeletedFolderComesBackProtected) {
  TempDir d;
  std::ofstream(d.path / "blocker");
  config::File f((d.path / "blocker" / "sub" / "config.json").string());
  core::Error first = f.Save("{}");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first.Text().starts_with("create config directory: ")) << first.Text();
  fs::remove(d.path / "blocker");
  EXPECT_OK(f.Save("{}")) << "the cause went away: the next save works";

  // The folder deleted while running: the next save makes it again, with
  // its protection, as a folder of ours.
  config::File g((d.path / "state" / "config.json").string());
  ASSERT_OK(g.Save("{\"n\":1}"));
  fs::remove_all(d.path / "state");
  ASSERT_OK(g.Save("{\"n\":2}"));
  EXPECT_EQ(**g.Load(), "{\"n\":2}");
  struct stat st;
  ASSERT_EQ(stat(g.Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(File, AnExistingFolderOfOursKeepsItsOwnerAndMode) {
  TempDir d;
  // Root's own folder that everyone may read, made before the program.
  fs::path existing = d.path / "existing";
  fs::create_directory(existing);
  ASSERT_EQ(chmod(existing.c_str(), 0755), 0);
  config::File f((existing / "config.json").string());
  ASSERT_OK(f.Save("{}"));
  struct stat st;
  ASSERT_EQ(stat(existing.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  if (geteuid() == 0) {
    EXPECT_EQ(f.DirNote(), "state folder " + existing.string() +
                               " already existed; its owner and mode are left as they are");
  }
  ASSERT_EQ(stat(f.Path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the state file stays private in any folder";

  // A folder it creates (parents included) is its own to protect.
  config::File mine((d.path / "new" / "config.json").string());
  ASSERT_OK(mine.Save("{}"));
  EXPECT_EQ(mine.DirNote(), "");
  ASSERT_EQ(stat(mine.Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Elevated, a --config folder that another user can change is refused
// before anything in it is read or written: its owner could plant the
// state, the lock's holder or the log that the program would trust.
TEST(File, ElevatedRefusesAFolderAnotherUserCanChange) {
  if (geteuid() != 0)
    GTEST_SKIP() << "only an elevated program refuses; making another user's folder needs root";
  const uid_t other = 4242;
  struct Case {
    const char* name;
    const char* folder;   // the state folder, under the temp folder
    const char* culprit;  // the folder the error names; empty: the folder is accepted
    std::function<void(const fs::path& root)> setUp;
  } cases[] = {
      {"owned by another user", "theirs", "theirs",
       [&](const fs::path& r) {
         fs::create_directory(r / "theirs");
         ASSERT_EQ(chown((r / "theirs").c_str(), other, other), 0);
         ASSERT_EQ(chmod((r / "theirs").c_str(), 0700), 0);
       }},
      {"shared with everyone, sticky", "shared", "shared",
       [](const fs::path& r) {
         fs::create_directory(r / "shared");
         ASSERT_EQ(chmod((r / "shared").c_str(), 01777), 0);
       }},
      {"writable by its group", "group", "group",
       [&](const fs::path& r) {
         fs::create_directory(r / "group");
         ASSERT_EQ(chown((r / "group").c_str(), 0, other), 0);
         ASSERT_EQ(chmod((r / "group").c_str(), 0770), 0);
       }},
      {"ours, inside another user's folder", "parent/state", "parent",
       [&](const fs::path& r) {
         fs::create_directories(r / "parent" / "state");
         ASSERT_EQ(chown((r / "parent").c_str(), other, other), 0);
       }},
      {"made anew inside a folder others may write", "open/state", "open",
       [](const fs::path& r) {
         fs::create_directory(r / "open");
         ASSERT_EQ(chmod((r / "open").c_str(), 0777), 0);
       }},
      {"reached through another user's link", "link/state", "link",
       [&](const fs::path& r) {
         fs::create_directories(r / "real" / "state");
         fs::create_directory_symlink(r / "real", r / "link");
         ASSERT_EQ(lchown((r / "link").c_str(), other, other), 0);
       }},
      {"ours, inside a sticky folder everyone may write", "tmp/state", "",
       [](const fs::path& r) {
         fs::create_directory(r / "tmp");
         ASSERT_EQ(chmod((r / "tmp").c_str(), 01777), 0);
       }},
      {"a link of ours to a folder of ours", "mine/state", "",
       [](const fs::path& r) {
         fs::create_directories(r / "real2" / "state");
         fs::create_directory_symlink(r / "real2", r / "mine");
       }},
  };
  for (const auto& c : cases) {
    TempDir d;
    c.setUp(d.path);
    const fs::path folder = d.path / c.folder;
    std::error_code ec;
    const bool existed = fs::is_directory(folder, ec);
    struct stat before {};
    if (existed) {
      ASSERT_EQ(stat(folder.c_str(), &before), 0) << c.name;
    }
    config::File f((folder / "config.json").string());
    core::Error err = f.EnsureDir();
    if (std::string(c.culprit).empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
      EXPECT_OK(f.Save("{}")) << c.name;
      continue;
    }
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(
        err.Text().rfind("config directory " + folder.string() +
                             " can be changed by another user, so the elevated program does not use it: " +
                             (d.path / c.culprit).string() + " is ",
                         0),
        0u)
        << c.name << ": " << err.Text();
    EXPECT_TRUE(f.Save("{}")) << c.name << ": every save is refused the same way";
    EXPECT_FALSE(fs::exists(folder / "config.json", ec)) << c.name;
    if (existed) {
      struct stat after {};
      ASSERT_EQ(stat(folder.c_str(), &after), 0) << c.name;
      EXPECT_EQ(after.st_uid, before.st_uid) << c.name << ": not taken over";
      EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
    }
  }
}

TEST(File, OnlyARegularFileUpToTheLimitIsRead) {
  TempDir d;
  auto at = [&](const char* name) { return (d.path / name).string(); };
  ASSERT_EQ(mkfifo(at("fifo.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", at("zero.json"));
  fs::create_directory(at("dir.json"));
  std::ofstream(at("big.json")) << "{}";
  fs::resize_file(at("big.json"), config::kMaxStateBytes + 1);
  std::ofstream(at("limit.json")) << "{}";
  fs::resize_file(at("limit.json"), config::kMaxStateBytes);
  std::ofstream(at("good.json")) << "{\"a\":1}";
  fs::create_symlink(at("good.json"), at("link.json"));

  enum Want { Read, Damaged, Failed };
  struct Case {
    const char* name;
    Want want;
  } cases[] = {
      {"fifo.json", Damaged}, {"zero.json", Damaged}, {"big.json", Damaged},  {"dir.json", Failed},
      {"limit.json", Read},   {"good.json", Read},    {"link.json", Damaged},
  };
  for (const auto& c : cases) {
    config::File f(at(c.name));
    // A FIFO that blocked would hang here: read on a thread with a bound,
    // and free it by opening the writing end when it does block.
    auto loaded = std::async(std::launch::async, [&] { return f.Load(); });
    if (loaded.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      int w = open(at("fifo.json").c_str(), O_WRONLY | O_NONBLOCK);
      loaded.wait();
      if (w >= 0) close(w);
      ADD_FAILURE() << c.name << ": Load blocked";
      continue;
    }
    auto r = loaded.get();
    if (c.want == Read) {
      ASSERT_TRUE(r.has_value() && r->has_value()) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(config::IsDamaged(r.error()), c.want == Damaged) << c.name << ": " << r.error().Text();
    }
  }
  EXPECT_EQ(config::File(at("good.json")).Load()->value(), "{\"a\":1}");
  EXPECT_EQ(config::File(at("limit.json")).Load()->value().size(), config::kMaxStateBytes);
}

TEST(File, SetAsideKeepsTheNewestFewDamagedFiles) {
  TempDir d;
  config::File f((d.path / "config.json").string());
  auto kept = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(d.path)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(*f.SetAside(), "") << "no file, nothing kept";
  std::vector<std::string> paths;
  for (int i = 0; i < config::kKeptDamaged + 2; ++i) {
    std::ofstream(f.Path) << "damaged " << i;
    auto p = f.SetAside();
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    EXPECT_TRUE(p->starts_with(f.Path + ".damaged-")) << *p;
    EXPECT_EQ(readAll(*p), "damaged " + std::to_string(i));
    paths.push_back(*p);
  }
  EXPECT_FALSE(fs::exists(f.Path));
  auto names = kept();
  ASSERT_EQ(names.size(), static_cast<size_t>(config::kKeptDamaged));
  // The oldest went; the newest are there with what they held.
  for (size_t i = 0; i < paths.size(); ++i) {
    bool newest = i + config::kKeptDamaged >= paths.size();
    EXPECT_EQ(fs::exists(paths[i]), newest) << paths[i];
  }
}

TEST(File, RemoveStaleTempsTakesOnlyTheSavesLeftovers) {
  TempDir d;
  config::File f((d.path / "config.json").string());
  for (const char* n :
       {".config-a1B2c3.tmp", ".config-x.tmp", "config.json", ".config-x.tmp.keep", "notes.tmp"})
    std::ofstream(d.path / n) << "x";
  auto removed = f.RemoveStaleTemps();
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, 2);
  EXPECT_EQ(tempFiles(d.path), 0);
  for (const char* n : {"config.json", ".config-x.tmp.keep", "notes.tmp"})
    EXPECT_TRUE(fs::exists(d.path / n)) << n;
}

TEST(StateLock, OneHolderAtATime) {
  TempDir d;
  const std::string path = (d.path / "config.json").string();
  {
    auto first = config::StateLock::Acquire(path, "127.0.0.1:47380");
    ASSERT_TRUE(first.has_value()) << first.error().Text();
    // Another open of the lock file, as another process would have.
    auto second = config::StateLock::Acquire(path, "127.0.0.1:5000");
    ASSERT_FALSE(second.has_value());
    auto* locked = core::As<config::LockedError>(second.error());
    ASSERT_NE(locked, nullptr) << second.error().Text();
    EXPECT_EQ(locked->Holder, "127.0.0.1:47380");
    EXPECT_EQ(locked->Path, path);
    EXPECT_EQ(second.error().Text(),
              "state file " + path + " is in use by the program serving 127.0.0.1:47380");
  }
  // Released with its holder; the next one takes it and says who it is.
  auto again = config::StateLock::Acquire(path, "127.0.0.1:5000");
  ASSERT_TRUE(again.has_value());
  auto blocked = config::StateLock::Acquire(path, "");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(core::As<config::LockedError>(blocked.error())->Holder, "127.0.0.1:5000");

  // The lock file is a plain file of ours or nothing.
  fs::create_symlink("/dev/null", d.path / "linked.json.lock");
  auto linked = config::StateLock::Acquire((d.path / "linked.json").string(), "x");
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(core::As<config::LockedError>(linked.error()), nullptr);
  EXPECT_TRUE(linked.error().Text().starts_with("lock state file: ")) << linked.error().Text();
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
