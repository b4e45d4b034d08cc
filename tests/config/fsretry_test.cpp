#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "src/config/fsretry.h"
#include "src/platform/sys_error.h"
#include "tests/support/expect_ok.h"
#include "tests/support/temp_dir.h"

namespace {

struct Recorder {
  std::vector<core::Millis> waits;
  core::SleepFunc fn() {
    return [this](const core::Context&, core::Millis d) {
      waits.push_back(d);
      return core::Error();
    };
  }
};

TEST(FsRetry, TriesTwentyTimesWithWaitsBetween) {
  Recorder r;
  int calls = 0;
  core::Error denied = platform::ErrnoOf(EACCES, "open", "/x");
  core::Error err = fsretry::Do(
      [&] {
        ++calls;
        return denied;
      },
      r.fn());
  EXPECT_EQ(err, denied);
  EXPECT_EQ(calls, 20);
  ASSERT_EQ(r.waits.size(), 19u);
  core::Millis total{0};
  for (auto w : r.waits) total += w;
  EXPECT_EQ(total, core::Millis(4750));
}

TEST(FsRetry, StopsAtSuccessAndAtOnceForMissingFiles) {
  Recorder r;
  int calls = 0;
  EXPECT_OK(fsretry::Do([&] { return ++calls < 3 ? core::New("busy") : core::Error(); }, r.fn()));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(r.waits.size(), 2u);

  calls = 0;
  core::Error missing = core::Wrap("replace", platform::ErrnoOf(ENOENT, "open", "/gone"));
  EXPECT_EQ(fsretry::Do(
                [&] {
                  ++calls;
                  return missing;
                },
                r.fn()),
            missing);
  EXPECT_EQ(calls, 1);
}

TEST(FsRetry, RenameMovesAndReportsMissingSource) {
  namespace fs = std::filesystem;
  testsupport::TempDir tmp{"qr-retry"};
  const fs::path& dir = tmp.path;
  std::ofstream(dir / "a") << "x";
  Recorder r;
  EXPECT_OK(fsretry::Rename((dir / "a").string(), (dir / "b").string(), r.fn()));
  EXPECT_TRUE(fs::exists(dir / "b"));
  core::Error err = fsretry::Rename((dir / "a").string(), (dir / "c").string(), r.fn());
  EXPECT_TRUE(platform::IsNotExist(err)) << err.Text();
  EXPECT_TRUE(r.waits.empty());
}

}  // namespace
