// A process saving the state file is killed at random moments; what is left
// must always be one whole document and at most the one temporary file that
// was in flight.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "src/config/file.h"
#include "src/core/json.h"
#include "tests/support/temp_dir.h"

extern char** environ;
namespace fs = std::filesystem;

namespace {

TEST(StateFileCrash, KilledWriterLeavesOneWholeDocument) {
  std::string tool = std::string(QR_BIN_DIR) + "/state-crash-writer";
  ASSERT_TRUE(fs::exists(tool)) << "build the state-crash-writer target first: " << tool;
  testsupport::TempDir tmp{"qr-crash"};
  const fs::path& dir = tmp.path;
  fs::path path = dir / "state" / "config.json";
  const size_t pad = 48 * 1024;
  std::mt19937 rng(20261215);
  std::uniform_int_distribution<int> delayUs(200, 15000);
  std::string padArg = std::to_string(pad);
  std::string p = path.string();
  char* argv[] = {tool.data(), p.data(), padArg.data(), nullptr};
  auto spawn = [&] {
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv, environ), 0);
    return pid;
  };

  // A first document, so that every kill below has one to lose.
  pid_t first = spawn();
  ASSERT_GT(first, 0);
  for (int i = 0; i < 1000 && !fs::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ::kill(first, SIGKILL);
  waitpid(first, nullptr, 0);
  ASSERT_TRUE(fs::exists(path)) << "the writer saved nothing";

  for (int kill = 0; kill < 50; ++kill) {
    pid_t pid = spawn();
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended on its own, status " << status;

    config::File f(p);
    auto loaded = f.Load();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
    ASSERT_TRUE(loaded->has_value()) << "the document vanished after kill " << kill;
    {
      auto doc = core::DecodeObject(**loaded);
      ASSERT_TRUE(doc.has_value()) << "torn document after kill " << kill;
      auto seq = core::Integer(*doc, "seq");
      ASSERT_TRUE(seq && *seq > 0);
      std::string want(pad, static_cast<char>('a' + *seq % 26));
      ASSERT_EQ(core::String(*doc, "pad"), want) << "after kill " << kill;
    }
    int temps = 0;
    for (auto& e : fs::directory_iterator(path.parent_path())) {
      std::string name = e.path().filename().string();
      if (name.starts_with(".config-") && name.ends_with(".tmp")) {
        ++temps;
        fs::remove(e.path());  // as the purge would; the next kill is counted alone
      } else {
        EXPECT_EQ(name, "config.json");
      }
    }
    EXPECT_LE(temps, 1) << "after kill " << kill;
  }
}

}  // namespace
