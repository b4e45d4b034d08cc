// The Linux backend's process runner, elevation and systemd-output reading,
// against real child processes (/bin/sh scripts standing for pkexec, sudo
// and systemctl) under a fake root.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "src/platform/elevation.h"
#include "src/platform/folders.h"
#include "src/platform/linux/systemd.h"
#include "src/platform/process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Sets a variable for the life of the test and puts the old value back.
using Env = testsupport::ScopedEnv;

void script(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all);
}

TEST(RunProcess, AChildNeverTakesItselfForTheService) {
  Env inv("INVOCATION_ID", "0123456789abcdef");
  Env sock("NOTIFY_SOCKET", "/run/systemd/notify");
  Env other("QR_PASSED_ON", "yes");
  auto res =
      RunProcess(core::Context::Background(),
                 {"/bin/sh", "-c", "echo \"[$INVOCATION_ID][$NOTIFY_SOCKET][$QR_PASSED_ON][$QR_ADDED]\""},
                 {.Streams = ProcessOptions::Stdio::Capture, .MaxOutput = 4096, .Env = {"QR_ADDED=1"}});
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->Output, "[][][yes][1]\n");
}

TEST(RunProcess, CaptureErrKeepsOnlyStandardError) {
  testsupport::TempDir dir("qr-proc");
  const std::string out = (dir.path / "out").string();
  auto res = RunProcess(core::Context::Background(),
                        {"/bin/sh", "-c", "echo to-out > '" + out + "'; echo to-err >&2; exit 3"},
                        {.Streams = ProcessOptions::Stdio::CaptureErr, .MaxOutput = 4096, .Env = {}});
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->ExitCode, 3);
  EXPECT_EQ(res->Output, "to-err\n");
}

TEST(RunProcess, CaptureOutKeepsOnlyStandardOutputUpToTheLimit) {
  auto res = RunProcess(core::Context::Background(), {"/bin/sh", "-c", "echo to-err >&2; printf 0123456789"},
                        {.Streams = ProcessOptions::Stdio::CaptureOut, .MaxOutput = 4, .Env = {}});
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->ExitCode, 0);
  EXPECT_EQ(res->Output, "0123");
}

// Whether pid has ended (gone, or a zombie waiting for its new parent).
bool ended(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(RunProcess, TheEndOfTheContextEndsTheChildAndWhatItStarted) {
  testsupport::TempDir dir("qr-proc");
  for (bool tree : {true, false}) {
    const std::string pidFile = (dir.path / (tree ? "tree" : "child")).string();
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(300));
    // The grandchild's output is not the pipe, so the run ends when the
    // child is killed even if the grandchild lives on.
    auto res = RunProcess(
        ctx, {"/bin/sh", "-c", "sleep 30 >/dev/null 2>&1 & echo $! > '" + pidFile + "'; echo started; wait"},
        {.Streams = ProcessOptions::Stdio::Capture, .MaxOutput = 4096, .Env = {}, .KillTree = tree});
    ASSERT_FALSE(res) << "tree=" << tree;
    EXPECT_TRUE(core::Is(res.error(), ctx.Err())) << res.error().Text();
    EXPECT_TRUE(res.error().Text().starts_with("/bin/sh: ")) << res.error().Text();
    std::string pid;
    std::ifstream(pidFile) >> pid;
    ASSERT_FALSE(pid.empty());
    if (!tree) {
      EXPECT_FALSE(ended(pid)) << "without KillTree only the child is killed";
      ::kill(std::stoi(pid), SIGKILL);
      continue;
    }
    // SIGKILL lands at once; the bound only covers a loaded machine.
    bool gone = false;
    for (int i = 0; i < 500 && !(gone = ended(pid)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(gone) << "the grandchild outlived the run";
  }
}

class ElevationTest : public ::testing::Test {
 protected:
  fs::path bin() const { return dir.path / "usr/bin"; }
  testsupport::TempDir dir{"qr-root"};
  Env root{kRootVariable, dir.path.string()};
  SystemElevation elevation;
};

TEST_F(ElevationTest, PkexecOutcomes) {
  struct Case {
    const char* name;
    std::string pkexec;
    bool declined;
    int code;
    std::string output;
    bool noPrompt;
  } cases[] = {
      // The elevated copy's failure text comes back for the asking process.
      {"the copy failed", "\"$@\"; echo 'install: open the service: boom' >&2; exit 1\n", false, 1,
       "install: open the service: boom\n", false},
      {"the copy worked", "exit 0\n", false, 0, "", false},
      {"dismissed", "exit 126\n", true, 0, "", false},
      {"not authorised", "echo 'Error executing command as another user: Not authorized' >&2; exit 127\n",
       true, 0, "", false},
      {"no agent to ask",
       "echo 'Error executing command as another user: No authentication agent found.' >&2; exit 127\n",
       false, 0, "", true},
  };
  for (const auto& c : cases) {
    script(bin() / "pkexec", c.pkexec);
    auto run = elevation.Run("/bin/true", {"install"});
    if (c.noPrompt) {
      ASSERT_FALSE(run) << c.name;
      EXPECT_TRUE(core::Is(run.error(), ErrNoPrompt)) << c.name << ": " << run.error().Text();
      continue;
    }
    ASSERT_TRUE(run) << c.name << ": " << run.error().Text();
    EXPECT_EQ(run->Declined, c.declined) << c.name;
    EXPECT_EQ(run->ExitCode, c.code) << c.name;
    EXPECT_EQ(run->Output, c.output) << c.name;
  }
}

TEST_F(ElevationTest, WithoutPkexecAndWithoutATerminalTheRightsCannotBeAskedFor) {
  script(bin() / "sudo", "exit 0\n");
  elevation.HasTerminal = [] { return false; };
  auto run = elevation.Run("/bin/true", {"install"});
  ASSERT_FALSE(run);
  EXPECT_TRUE(core::Is(run.error(), ErrNoPrompt)) << run.error().Text();

  fs::remove(bin() / "sudo");
  run = elevation.Run("/bin/true", {"install"});
  ASSERT_FALSE(run);
  EXPECT_TRUE(core::Is(run.error(), ErrNoPrompt)) << run.error().Text();
}

TEST_F(ElevationTest, SudoOnATerminalAsksFirstThenRunsWithoutPrompting) {
  const std::string log = (dir.path / "sudo.log").string();
  script(bin() / "sudo",
         "echo \"$*\" >> '" + log + "'\n[ \"$1\" = -v ] && exit ${QR_SUDO_V:-0}\nshift 2; \"$@\"\n");
  elevation.HasTerminal = [] { return true; };
  auto run = elevation.Run("/bin/sh", {"-c", "echo nope >&2; exit 4"});
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_FALSE(run->Declined);
  EXPECT_EQ(run->ExitCode, 4);
  EXPECT_EQ(run->Output, "nope\n");
  std::ifstream in(log);
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_EQ(first, "-v");
  EXPECT_EQ(second, "-n -- /bin/sh -c echo nope >&2; exit 4");

  Env refused("QR_SUDO_V", "1");
  run = elevation.Run("/bin/true", {});
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->Declined);
}

TEST(FakeRoot, SystemPathsAndSystemctlAreTheFakeSystems) {
  testsupport::TempDir dir("qr-root");
  {
    Env root(kRootVariable, dir.path.string() + "/");
    EXPECT_TRUE(FakeRoot());
    EXPECT_EQ(SystemPath("/etc/systemd/system"), dir.path.string() + "/etc/systemd/system");
    EXPECT_EQ(*ProgramDataFolder(), dir.path.string() + "/var/lib");
    Systemd sd;
    EXPECT_EQ(sd.UnitDir(), dir.path.string() + "/etc/systemd/system");
    // No systemctl in the fake system: an error, never the machine's own.
    EXPECT_FALSE(sd.Status("QuorvelRudovovov"));
    script(
        dir.path / "usr/bin/systemctl",
        "printf 'LoadState=loaded\\nActiveState=activating\\nSubState=auto-restart\\nInvocationID=x\\n'\n");
    auto st = sd.Status("QuorvelRudovovov");
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_TRUE(st->Exists);
    EXPECT_EQ(st->State, ServiceState::Stopped) << "waiting to be restarted counts as stopped";
  }
  EXPECT_FALSE(FakeRoot());
  EXPECT_EQ(SystemPath("/etc/systemd/system"), "/etc/systemd/system");
}

TEST(ParseUnitStatus, ReadsSystemctlShow) {
  struct Case {
    const char* name;
    const char* show;
    bool exists;
    ServiceState state;
    bool failed;
  } cases[] = {
      {"running", "LoadState=loaded\nActiveState=active\nSubState=running\nInvocationID=a\n", true,
       ServiceState::Running, false},
      {"failed", "LoadState=loaded\nActiveState=failed\nSubState=failed\n", true, ServiceState::Stopped,
       true},
      {"starting", "LoadState=loaded\nActiveState=activating\nSubState=start\n", true,
       ServiceState::StartPending, false},
      {"stopping", "LoadState=loaded\nActiveState=deactivating\nSubState=stop-sigterm\n", true,
       ServiceState::StopPending, false},
      {"unknown unit", "LoadState=not-found\nActiveState=inactive\nSubState=dead\n", false,
       ServiceState::Stopped, false},
  };
  for (const auto& c : cases) {
    UnitStatus st = ParseUnitStatus(c.show);
    EXPECT_EQ(st.Exists, c.exists) << c.name;
    EXPECT_EQ(st.State, c.state) << c.name;
    EXPECT_EQ(st.Failed, c.failed) << c.name;
  }
}

}  // namespace
}  // namespace platform
