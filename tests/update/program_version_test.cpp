// Asking program files for their version, and the bounded capture.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "build_settings.h"
#include "src/update/program_version.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

std::string script(const testsupport::TempDir& dir, const std::string& name, const std::string& body) {
  std::string path = (dir.path / name).string();
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  chmod(path.c_str(), 0755);
  return path;
}

TEST(ProgramVersion, AnswersOnlyOurBanner) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"our banner", R"sh(echo "Quorvel Rudovovov 2.1.0 (windows-2.1.0)")sh", "2.1.0"},
      {"padded", R"sh(printf '\n  Quorvel Rudovovov v3.0.0-rc.1\n')sh", "v3.0.0-rc.1"},
      {"prints nothing", "exit 0", ""},
      {"another product", R"sh(echo "Other Program 2.1.0")sh", ""},
      {"banner not first", R"sh(echo "hello"; echo "Quorvel Rudovovov 2.1.0")sh", ""},
      {"no version after the banner", R"sh(echo "Quorvel Rudovovov ")sh", ""},
      {"failure status", R"sh(echo "Quorvel Rudovovov 2.1.0"; exit 3)sh", ""},
      {"only stdout counts", R"sh(echo "Quorvel Rudovovov 2.1.0" >&2)sh", ""},
  };
  for (const auto& c : cases) {
    std::string path = script(dir, "p", c.body);
    EXPECT_EQ(update::ProgramVersion(core::Context::Background(), path, {}), c.want) << c.name;
  }
}

TEST(ProgramVersion, ArgumentsComeBeforeVersionWithoutAShell) {
  testsupport::TempDir dir;
  // Prints its arguments joined by "|" after the banner.
  std::string path = script(dir, "args", R"sh(IFS='|'; echo "Quorvel Rudovovov $*")sh");
  EXPECT_EQ(update::ProgramVersion(core::Context::Background(), path, {"--api", "a;b*$(id)`id`"}),
            "--api|a;b*$(id)`id`|version");
}

TEST(ProgramVersion, MissingOrNonProgramFileIsEmpty) {
  testsupport::TempDir dir;
  EXPECT_EQ(update::ProgramVersion(core::Context::Background(), (dir.path / "missing").string(), {}), "");
  std::string data = (dir.path / "data").string();
  std::ofstream(data) << "\x7f"
                         "ELF not really";
  chmod(data.c_str(), 0755);
  EXPECT_EQ(update::ProgramVersion(core::Context::Background(), data, {}), "");
}

TEST(ProgramVersion, HungProgramIsKilledWhenTheContextEnds) {
  testsupport::TempDir dir;
  // The child holds the output open as well: both must go.
  std::string path = script(dir, "hang", "echo 'Quorvel Rudovovov 1.0.0'; sleep 300 & sleep 300");
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(update::ProgramVersion(ctx, path, {}), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  cancel();
}

TEST(ProgramVersion, TheRealProgram) {
  std::string bin = QR_BIN_DIR "/QuorvelRudovovov";
  if (access(bin.c_str(), X_OK) != 0) GTEST_SKIP() << "build the QuorvelRudovovov target first";
  EXPECT_EQ(update::ProgramVersion(core::Context::Background(), bin, {}), build::kVersion);
}

TEST(Prefix, KeepsTheFirstBytesAndReportsAllWritten) {
  update::prefix p(5);
  EXPECT_EQ(p.Write("abc"), 3u);
  EXPECT_EQ(p.Write("defgh"), 5u);
  EXPECT_EQ(p.Write("ijk"), 3u);
  EXPECT_EQ(p.b, "abcde");
  update::prefix none(0);
  EXPECT_EQ(none.Write("xyz"), 3u);
  EXPECT_EQ(none.b, "");
}

}  // namespace
