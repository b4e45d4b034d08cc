// The log in a folder that others may write to (a --config folder): a link
// or a FIFO planted at the log's name is never followed or blocked on.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "src/logging/logger.h"
#include "src/logging/rotating.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The open itself has to fail, before any line is written. Opening a FIFO for writing normally
// waits for a reader, and none exists here, so a blocking open would hang the test.
TEST(Rotating, APlantedLinkOrFifoIsNeverWrittenThrough) {
  testsupport::TempDir d;
  const fs::path victim = d.path / "victim";
  std::ofstream(victim) << "precious";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
  } cases[] = {
      {"symlink", [&](const fs::path& p) { fs::create_symlink(victim, p); }},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    // Each case gets its own name, symlink.log or fifo.log, so the plants don't collide.
    const fs::path live = d.path / (std::string(c.name) + ".log");
    c.plant(live);
    auto r = logging::OpenRotating(live.string(), logging::kMaxBytes, 3);
    EXPECT_FALSE(r.has_value()) << c.name;
  }
  std::ifstream in(victim);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "precious");
}

TEST(Logger, ALinkAtTheLogsNameLeavesItsTargetAlone) {
  testsupport::TempDir d;
  const fs::path victim = d.path / "elsewhere";
  std::ofstream(victim) << "precious";
  // The link's target exists and is writable, so an open that followed the link would succeed and
  // append to it.
  fs::create_symlink(victim, d.path / "quorvel-rudovovov.log");
  auto made = logging::New(d.path.string(), nullptr);
  EXPECT_TRUE(made.Err) << "the log file is not usable";
  // Log can be used although Err is set; the line must not reach the link's target.
  made.Log->Line("a line");
  (void)made.Log->Close();
  std::ifstream in(victim);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "precious");
}

}  // namespace
