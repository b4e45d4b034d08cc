// The state file under the whole program: one program per state file, and a
// state file that is damaged, or no file at all, neither stops the start nor
// is lost.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/app/program.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using apptest::Program;

std::string readyLine(const std::string& listen) {
  return "Quorvel Rudovovov: abrí http://" + listen + "/ en el navegador. Ctrl+C para salir.";
}

std::vector<std::string> namesStartingWith(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.starts_with(prefix)) out.push_back(n);
  }
  return out;
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class StateFileProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = dir.path / "state";
    fs::create_directories(folder);
    config = (folder / "config.json").string();
  }
  // Starts "run" on a fresh port; false when it does not serve its page.
  bool start(Program& prog, std::string* listen = nullptr) {
    std::string l = "127.0.0.1:" + std::to_string(apptest::freePort());
    if (listen) *listen = l;
    return prog.Start(apptest::programPath(),
                      {"run", "--api", "http://127.0.0.1:9", "--listen", l, "--config", config}) &&
           prog.WaitOut(readyLine(l));
  }

  testsupport::TempDir dir{"qr-statefile"};
  fs::path folder;
  std::string config;
};

TEST_F(StateFileProgramTest, ASecondProgramOnTheSameStateFileStopsBeforeTouchingIt) {
  const std::string saved = "{\n  \"version\": 1,\n  \"deviceInstallationId\": \"keep-me\"\n}";
  std::ofstream(config) << saved;
  // A save killed half-way before this run.
  std::ofstream(folder / ".config-killed.tmp") << "{\"half\":";

  Program first(dir.path, "first");
  std::string firstListen;
  ASSERT_TRUE(start(first, &firstListen)) << first.Out() << first.Err();
  EXPECT_FALSE(fs::exists(folder / ".config-killed.tmp")) << "stale temporary file removed at start";
  auto mtime = fs::last_write_time(config);

  // Another address, the same state file: the default command's service and
  // "run" both go through here.
  Program second(dir.path, "second");
  const std::string secondListen = "127.0.0.1:" + std::to_string(apptest::freePort());
  std::ofstream(folder / ".config-inflight.tmp") << "{";  // stands for a save of the first in flight
  ASSERT_TRUE(second.Start(apptest::programPath(), {"run", "--listen", secondListen, "--config", config}));
  EXPECT_EQ(second.Wait(30s), 1);
  EXPECT_EQ(second.Err(), "another Quorvel Rudovovov is already running on " + firstListen +
                              " with the state file " + config +
                              " (the QuorvelRudovovov service may hold it; stop it or pass --config)\n");
  EXPECT_EQ(second.Out(), "");
  EXPECT_EQ(apptest::readFile(config), saved);
  EXPECT_EQ(fs::last_write_time(config), mtime);
  EXPECT_TRUE(fs::exists(folder / ".config-inflight.tmp")) << "the second copy removed the first's file";
  EXPECT_EQ(count(apptest::readFile(folder / "quorvel-rudovovov.log"), "starting (config"), 1)
      << "only the first copy logs";

  // The lock goes with the first copy: a program started after it runs.
  first.Signal(SIGINT);
  ASSERT_EQ(first.Wait(30s), 0) << first.Err();
  Program third(dir.path, "third");
  ASSERT_TRUE(start(third)) << third.Out() << third.Err();
  third.Signal(SIGINT);
  EXPECT_EQ(third.Wait(30s), 0) << third.Err();
}

TEST_F(StateFileProgramTest, ADamagedStateFileIsKeptAsideAndTheProgramStartsEmpty) {
  std::mt19937 rng(17);
  std::string noise(4096, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"random bytes", [&](const std::string& p) { std::ofstream(p, std::ios::binary) << noise; }},
      {"half a document",
       [](const std::string& p) {
         std::ofstream(p) << "{\n  \"version\": 1,\n  \"stationId\": \"st-1\",\n  \"led";
       }},
      // Would block the start on open, then its read, for good.
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      // Endless bytes: read whole, it ends the process.
      {"a link to /dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }},
      {"past 64 MiB",
       [](const std::string& p) {
         std::ofstream(p) << "{}";
         fs::resize_file(p, (64u << 20) + 1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& n : namesStartingWith(folder, "config.json")) fs::remove(folder / n);
    c.make(config);
    Program prog(dir.path, "damaged");
    ASSERT_TRUE(start(prog)) << prog.Out() << prog.Err();
    std::string out = prog.Out();
    prog.Signal(SIGINT);
    EXPECT_EQ(prog.Wait(30s), 0) << prog.Err();
    EXPECT_THAT(out, ::testing::HasSubstr("state file is not valid JSON; starting empty: ")) << out;
    EXPECT_THAT(out,
                ::testing::HasSubstr("error: the damaged state file was kept as " + config + ".damaged-"))
        << out;
    auto kept = namesStartingWith(folder, "config.json.damaged-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(config))) << "the next save makes a new file";
    fs::remove(folder / kept[0]);
  }
}

TEST_F(StateFileProgramTest, AsRootAFolderOfAnotherUserIsRefusedUntouched) {
  if (geteuid() != 0) GTEST_SKIP() << "only a program run as root refuses such a folder";
  // A shared folder of another user's, as /tmp-like folders are, with what
  // its owner left there for the program to trust.
  ASSERT_EQ(chown(folder.c_str(), 4242, 4242), 0);
  ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
  std::ofstream(folder / "quorvel-rudovovov.log") << "planted\n";
  Program prog(dir.path, "shared");
  std::string listen = "127.0.0.1:" + std::to_string(apptest::freePort());
  ASSERT_TRUE(prog.Start(apptest::programPath(),
                         {"run", "--api", "http://127.0.0.1:9", "--listen", listen, "--config", config}));
  EXPECT_EQ(prog.Wait(30s), 1) << prog.Out() << prog.Err();
  EXPECT_THAT(prog.Err(), ::testing::HasSubstr(
                              "config directory " + folder.string() +
                              " can be changed by another user, so the elevated program does not use it: " +
                              folder.string() + " is owned by another user (uid 4242)"))
      << prog.Err();
  struct stat st;
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(apptest::readFile(folder / "quorvel-rudovovov.log"), "planted\n");
  EXPECT_FALSE(fs::exists(folder / "config.json.lock"));
  EXPECT_FALSE(fs::exists(folder / "config.json"));
}

}  // namespace
