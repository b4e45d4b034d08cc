/*
 * Checks the size-limited log writer on its own and then through the logger that uses it, judging
 * both by the bytes left in a temporary folder. The writer's tests fill a live file past a chosen
 * limit and compare it with its numbered backups. The logger's tests build a log with
 * logging::New, which returns the log and an error side by side, and compare a captured console
 * string with the file. The last test gives up exact content, because thread order is open, and
 * checks the shape of each surviving line instead.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/core/regex.h"
#include "src/logging/logger.h"
#include "src/logging/rotating.h"
#include "tests/support/expect_ok.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using testsupport::TempDir;

// Binary mode keeps the bytes as they are on disk. A file that can't be opened gives an empty
// string, so absence has to be tested with fs::exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Rotating, RotatesBeforeALineThatWouldPassTheLimit) {
  TempDir d;
  std::string live = (d.path / "x.log").string();
  // The temporary stream is closed at the end of this statement, so the 1,048,076 bytes are on
  // disk before the writer opens the file and has to count them.
  std::ofstream(live) << std::string(1024 * 1024 - 500, 'o');
  auto r = logging::OpenRotating(live, logging::kMaxBytes, 3);
  ASSERT_TRUE(r.has_value());
  // With its newline the line has 1000 bytes: 1,048,076 + 1000 is 500 past 1 MiB. It has to move
  // to the new file whole, not be split at the limit.
  std::string line(999, 'n');
  line += '\n';
  // value_or(0) lets one assertion catch both an error and a short count.
  ASSERT_EQ((*r)->Write(line).value_or(0), 1000u);
  EXPECT_EQ(slurp(live), line);
  EXPECT_EQ(fs::file_size(live + ".1"), 1024u * 1024 - 500);
}

TEST(Rotating, OversizedLineGoesWholeIntoAnEmptyFile) {
  TempDir d;
  std::string live = (d.path / "x.log").string();
  auto r = logging::OpenRotating(live, logging::kMaxBytes, 3);
  ASSERT_TRUE(r.has_value());
  std::string big(2 * 1024 * 1024, 'b');
  ASSERT_EQ((*r)->Write(big).value_or(0), big.size());
  // Rotating a still empty live file would only make an empty backup, so the large line is written
  // in place. The next write then moves it to .1.
  EXPECT_FALSE(fs::exists(live + ".1"));
  EXPECT_EQ(fs::file_size(live), big.size());
  ASSERT_TRUE((*r)->Write("next\n").has_value());
  EXPECT_EQ(slurp(live), "next\n");
  EXPECT_EQ(fs::file_size(live + ".1"), big.size());
}

TEST(Rotating, KeepsAtMostFilesMinusOneBackups) {
  struct Case {
    // The count includes the live file: 3 means live, .1 and .2. A count of 0 gives the same
    // result as 1, a live file with no backups.
    int files;
    std::vector<std::string> want;  // live, .1, .2 contents after four fills
  } cases[] = {
      {0, {"4444\n", "", ""}},
      {1, {"4444\n", "", ""}},
      {3, {"4444\n", "3333\n", "2222\n"}},
  };
  for (const auto& c : cases) {
    TempDir d;
    std::string live = (d.path / "x.log").string();
    // Each line has 5 bytes, so one fits the limit of 6 and a second would make 10: every write
    // after the first rotates. With three files, the fourth write pushes 1111 off the end.
    auto r = logging::OpenRotating(live, 6, c.files);
    ASSERT_TRUE(r.has_value());
    for (char ch : {'1', '2', '3', '4'}) ASSERT_TRUE((*r)->Write(std::string(4, ch) + "\n").has_value());
    EXPECT_EQ(slurp(live), c.want[0]) << c.files;
    for (int n = 1; n <= 2; ++n) {
      fs::path b = live + "." + std::to_string(n);
      // An empty entry means the backup must not exist; comparing contents would also accept an
      // empty file.
      if (c.want[n].empty())
        EXPECT_FALSE(fs::exists(b)) << c.files << " " << b;
      else
        EXPECT_EQ(slurp(b), c.want[n]) << c.files;
    }
    EXPECT_FALSE(fs::exists(live + ".3"));
  }
}

TEST(Rotating, FailedReopenWritesNothingAndIsRetried) {
  TempDir d;
  fs::path sub = d.path / "sub";
  fs::create_directory(sub);
  std::string live = (sub / "x.log").string();
  auto r = logging::OpenRotating(live, 1024, 2);
  ASSERT_TRUE(r.has_value());
  // Closing first makes the next Write open the file again, and with its folder removed that has
  // to fail.
  ASSERT_OK((*r)->Close());
  fs::remove_all(sub);
  auto w = (*r)->Write("lost\n");
  ASSERT_FALSE(w.has_value());
  EXPECT_THAT(w.error().Text(), ::testing::HasSubstr("x.log")) << w.error().Text();
  fs::create_directory(sub);
  // The same object is used again without a new OpenRotating. The file then holds only this line,
  // so the failed one was not kept for later.
  ASSERT_TRUE((*r)->Write("back\n").has_value());
  EXPECT_EQ(slurp(live), "back\n");
}

TEST(Logger, PrefixIsUtcWithMicroseconds) {
  // The milliseconds end in .120 and the added 34 microseconds make .120034. The expected text
  // ends in a space, which separates the prefix from the message.
  auto t = core::FromUnixMs(1741356309120) + std::chrono::microseconds(34);
  EXPECT_EQ(logging::Prefix(t), "2025/03/07 14:05:09.120034 ");
  EXPECT_EQ(logging::Prefix(core::FromUnixMs(0)), "1970/01/01 00:00:00.000000 ");
}

TEST(Logger, WritesEachLineToConsoleAndFile) {
  TempDir d;
  std::string console;
  core::FakeClock clock(core::FromUnixMs(1741356309120));
  // Neither a nor b exists yet, so New has to create both levels. The sink refers to console,
  // which is declared earlier and so outlives the log.
  auto [log, err] =
      logging::New((d.path / "a" / "b").string(), [&](std::string_view s) { console += s; }, clock.WallFn());
  ASSERT_OK(err);
  ASSERT_NE(log->File(), nullptr);
  log->Logf("pairing: code {} ok", "ABCD");
  auto f = log->Func();
  // This text brings its own newline and must not get a second one, while the Logf line above gets
  // one added.
  f("already ended\n");
  std::string want =
      "2025/03/07 14:05:09.120000 pairing: code ABCD ok\n2025/03/07 14:05:09.120000 already ended\n";
  EXPECT_EQ(console, want);
  fs::path file = d.path / "a" / "b" / "quorvel-rudovovov.log";
  EXPECT_EQ(slurp(file), want);
#ifndef _WIN32  // Windows has no such modes: the folder's DACL decides (platform WindowsFolders)
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(d.path / "a" / "b").permissions() & fs::perms::all, fs::perms::owner_all);
#endif
  EXPECT_OK(log->Close());
}

TEST(Logger, WithoutOutputsDiscardsAndUnusableFolderKeepsConsole) {
  auto [none, err] = logging::New("", nullptr);
  EXPECT_OK(err);
  EXPECT_EQ(none->File(), nullptr);
  none->Logf("nowhere {}", 1);  // must simply do nothing

  TempDir d;
  // A regular file stands where a parent folder is needed, so creating logs below it fails
  // whatever rights the user has.
  std::ofstream(d.path / "file");
  std::string console;
  auto [log, err2] =
      logging::New((d.path / "file" / "logs").string(), [&](std::string_view s) { console += s; });
  // The error and a usable log come together: only the file output is lost.
  ASSERT_TRUE(err2);
  EXPECT_EQ(log->File(), nullptr);
  log->Logf("still here");
  EXPECT_THAT(console, ::testing::HasSubstr("still here\n"));
}

TEST(Logger, LinesFromManyThreadsNeverInterleaveAcrossRotation) {
  TempDir d;
  auto [log, err] = logging::New(d.path.string());
  ASSERT_OK(err);
  auto f = log->Func();
  const int threads = 4, lines = 3000;
  std::string pad(200, '.');
  {
    // The inner block ends the jthreads' lives, which joins them, so all writes are done before
    // the files are read.
    std::vector<std::jthread> ts;
    for (int t = 0; t < threads; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i < lines; ++i) f(fmt::format("t{} line {} {} end", t, i, pad));
      });
  }
  // The full match on each line would fail on a torn or merged one.
  core::Regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} t\d line \d+ \.{200} end)");
  int seen = 0;
  for (auto name : {"quorvel-rudovovov.log", "quorvel-rudovovov.log.1", "quorvel-rudovovov.log.2"}) {
    fs::path p = d.path / name;
    if (!fs::exists(p)) continue;
    EXPECT_LE(fs::file_size(p), static_cast<uintmax_t>(logging::kMaxBytes));
    std::istringstream in(slurp(p));
    for (std::string l; std::getline(in, l); ++seen) ASSERT_TRUE(line.FullMatch(l)) << l;
  }
  EXPECT_TRUE(fs::exists(d.path / "quorvel-rudovovov.log.1"));  // ~2.6 MB were written
  EXPECT_FALSE(fs::exists(d.path / "quorvel-rudovovov.log.3"));
  // Guards against a pass with nothing read. The 12,000 lines written are no measure here, since
  // rotation may have dropped the oldest.
  EXPECT_GT(seen, 0);
}

}  // namespace
