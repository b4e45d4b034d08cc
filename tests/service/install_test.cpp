// Install, setup, uninstall and the rollback unit against an in-memory
// systemd, a fake elevation and a temporary folder standing for / .
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "src/core/clock.h"
#include "src/core/json.h"
#include "src/core/text.h"
#include "src/service/install.h"
#include "src/service/linux/units.h"
#include "tests/support/expect_ok.h"
#include "tests/support/temp_dir.h"

namespace service {
namespace {

namespace fs = std::filesystem;
using platform::FakeServiceManager;
using platform::ServiceState;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void writeAll(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

class InstallTest : public ::testing::Test {
 protected:
  InstallTest() : units(root.path / "etc/systemd/system"), manager(units.string()) {
    fs::create_directories(units);
    download = root.path / "home/ana/Descargas/QuorvelRudovovov-ABCD2345";
    writeAll(download, "build 1.0.0");
    in.Manager = &manager;
    in.Elevation = &elevation;
    in.ProgramDir = (root.path / "opt/Quorvel/Rudovovov").string();
    in.ProgramPath = [this] { return core::Result<std::string>(download.string()); };
    in.ProgramVersion = [this](const core::Context&, const std::string& path,
                               const std::vector<std::string>&) {
      versionAsked.push_back(path);
      return installedVersion;
    };
    in.LogDir = "/var/lib/Quorvel/Rudovovov";
    in.Mono = clock.MonoFn();
    in.Sleep = clock.SleepFn();
    elevation.Elevated = true;
  }

  fs::path installed() const { return root.path / "opt/Quorvel/Rudovovov/QuorvelRudovovov"; }
  fs::path unitFile() const { return units / std::string(kUnit); }

  testsupport::TempDir root{"qr-install"};
  fs::path units;
  fs::path download;
  FakeServiceManager manager;
  platform::FakeElevation elevation;
  core::FakeClock clock;
  Installer in;
  std::string installedVersion = "1.0.0";
  std::vector<std::string> versionAsked;
};

TEST_F(InstallTest, FreshInstallCopiesWritesEnablesAndStarts) {
  const std::vector<std::string> args{"--listen=127.0.0.1:47381"};
  ASSERT_OK(in.Install(args, "1.0.0"));
  EXPECT_EQ(readAll(installed()), "build 1.0.0");
  struct stat st;
  ASSERT_EQ(stat(installed().c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_EQ(readAll(unitFile()), ServiceUnit(installed().string(), args));
  EXPECT_TRUE(manager.Enabled(std::string(kUnit)));
  auto status = manager.Status(kUnit);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->State, ServiceState::Running);
  EXPECT_FALSE(fs::exists(installed().string() + ".new"));
}

// The copy goes through "<installed>.new": a link planted there is replaced,
// never written through.
TEST_F(InstallTest, APlantedLinkAtTheTemporaryCopyIsNeverWrittenThrough) {
  const fs::path victim = root.path / "etc/shadow-like";
  writeAll(victim, "precious");
  fs::create_directories(installed().parent_path());
  fs::create_symlink(victim, installed().string() + ".new");
  ASSERT_OK(in.Install({}, "1.0.0"));
  EXPECT_EQ(readAll(victim), "precious");
  EXPECT_EQ(readAll(installed()), "build 1.0.0");
  EXPECT_FALSE(fs::is_symlink(installed()));
}

TEST_F(InstallTest, SecondSetupWithTheSameFileAndArgumentsDoesNothing) {
  const std::vector<std::string> args{"--listen=127.0.0.1:47381"};
  ASSERT_OK(in.Setup(args, "1.0.0"));  // elevated: installs
  auto calls = manager.Calls().size();
  elevation.Elevated = false;
  ASSERT_OK(in.Setup(args, "1.0.0"));
  EXPECT_EQ(manager.Calls().size(), calls) << "nothing changed in systemd";
  EXPECT_TRUE(elevation.Runs.empty()) << "no prompt";
}

TEST_F(InstallTest, SetupWithoutRightsRelaunchesElevated) {
  elevation.Elevated = false;
  struct Case {
    const char* name;
    core::Result<platform::ElevatedRun> answer;
    core::Error want;  // empty: success
  } cases[] = {
      {"accepted", platform::ElevatedRun{false, 0, {}}, {}},
      {"declined", platform::ElevatedRun{true, 0, {}}, ErrDeclined},
      {"elevated step failed", platform::ElevatedRun{false, 1, {}}, ErrElevatedFailed},
      {"could not ask",
       core::Fail(core::WrapText("no pkexec, and no terminal for sudo to ask on", platform::ErrNoPrompt)),
       platform::ErrNoPrompt},
  };
  for (const auto& c : cases) {
    elevation.Runs.clear();
    elevation.OnRun = [&](const std::string& program, const std::vector<std::string>&) {
      EXPECT_EQ(program, download.string());
      return c.answer;
    };
    core::Error err = in.Setup({"--listen=127.0.0.1:47381"}, "1.0.0");
    if (c.want) {
      EXPECT_TRUE(core::Is(err, c.want)) << c.name << ": " << err.Text();
    } else {
      EXPECT_OK(err) << c.name;
    }
    ASSERT_EQ(elevation.Runs.size(), 1u) << c.name;
    EXPECT_EQ(elevation.Runs[0], (std::vector<std::string>{"install", "--listen=127.0.0.1:47381"})) << c.name;
  }
}

// The elevated copy cannot reach the person's display: what it wrote on
// standard error travels back in the error, for the dialog of the parent.
TEST_F(InstallTest, AFailedElevatedStepCarriesWhatTheCopySaid) {
  elevation.Elevated = false;
  struct Case {
    const char* name;
    std::string output;
    std::string text;
  } cases[] = {
      {"said why", "  open the service: permission denied\n",
       "the elevated step failed: open the service: permission denied"},
      {"said nothing", "", "the elevated step failed"},
  };
  for (const auto& c : cases) {
    elevation.OnRun = [&](const std::string&, const std::vector<std::string>&) {
      return core::Result<platform::ElevatedRun>(platform::ElevatedRun{false, 1, c.output});
    };
    for (core::Error err : {in.Setup({}, "1.0.0"), in.Uninstall({"uninstall"}, nullptr)}) {
      EXPECT_TRUE(core::Is(err, ErrElevatedFailed)) << c.name;
      EXPECT_EQ(err.Text(), c.text) << c.name;
      auto* f = core::As<ElevatedFailure>(err);
      ASSERT_NE(f, nullptr) << c.name;
      EXPECT_EQ(f->Output, std::string(core::TrimSpace(c.output))) << c.name;
    }
  }
}

TEST_F(InstallTest, InstallNeedsAdministratorRights) {
  elevation.Elevated = false;
  core::Error err = in.Install({}, "1.0.0");
  EXPECT_TRUE(core::Is(err, ErrNeedsAdmin));
  EXPECT_EQ(err.Text(), "installing needs administrator rights");
  EXPECT_FALSE(fs::exists(installed()));
}

TEST_F(InstallTest, AnOlderDownloadNeverReplacesANewerInstalledCopy) {
  ASSERT_OK(in.Install({}, "1.0.0"));
  writeAll(installed(), "build 1.1.0 (self-updated)");
  installedVersion = "1.1.0";
  ASSERT_OK(manager.Stop(kUnit));
  ASSERT_OK(in.Setup({"--listen=127.0.0.1:47382"}, "1.0.0"));
  EXPECT_EQ(readAll(installed()), "build 1.1.0 (self-updated)");
  EXPECT_EQ(readAll(unitFile()), ServiceUnit(installed().string(), {"--listen=127.0.0.1:47382"}));
  EXPECT_EQ(manager.Status(kUnit)->State, ServiceState::Running);
  EXPECT_FALSE(versionAsked.empty());
}

TEST_F(InstallTest, AChangedListenStopsRewritesAndStartsAgain) {
  ASSERT_OK(in.Install({"--listen=127.0.0.1:47381"}, "1.0.0"));
  auto before = manager.Calls().size();
  ASSERT_OK(in.Install({"--listen=127.0.0.1:47390"}, "1.0.0"));
  auto calls = manager.Calls();
  std::vector<std::string> after(calls.begin() + static_cast<long>(before), calls.end());
  EXPECT_EQ(after,
            (std::vector<std::string>{"stop QuorvelRudovovov.service", "reload",
                                      "enable QuorvelRudovovov.service", "start QuorvelRudovovov.service"}));
  EXPECT_NE(readAll(unitFile()).find("--listen=127.0.0.1:47390"), std::string::npos);
}

TEST_F(InstallTest, AServiceThatStopsRightAfterStartingIsReported) {
  manager.SetOnStart(std::string(kUnit), FakeServiceManager::OnStart::StopsAtOnce);
  core::Error err = in.Install({}, "1.0.0");
  EXPECT_EQ(err.Text(),
            "the service stopped right after it started; see the log in /var/lib/Quorvel/Rudovovov");
}

TEST_F(InstallTest, AServiceThatNeverComesUpTimesOutOnTheInjectedClock) {
  manager.SetOnStart(std::string(kUnit), FakeServiceManager::OnStart::Hangs);
  core::Error err = in.Install({}, "1.0.0");
  EXPECT_EQ(err.Text(), "the service did not reach state 4 within 30s");
  auto sleeps = clock.Sleeps();
  ASSERT_FALSE(sleeps.empty());
  EXPECT_EQ(sleeps.front(), kStatePoll);
}

TEST_F(InstallTest, StartClearsAFailedStateFirst) {
  ASSERT_OK(in.Install({}, "1.0.0"));
  manager.SetState(std::string(kUnit), ServiceState::Stopped, /*failed=*/true);
  auto stopped = in.Stopped();
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(*stopped);
  ASSERT_OK(in.Start());
  auto calls = manager.Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "reset-failed QuorvelRudovovov.service");
  EXPECT_EQ(calls.back(), "start QuorvelRudovovov.service");
  EXPECT_FALSE(*in.Stopped());
}

TEST_F(InstallTest, UninstallRemovesUnitsFilesAndEmptiedFoldersThenPurges) {
  ASSERT_OK(in.Install({"--listen=127.0.0.1:47381"}, "1.0.0"));
  ASSERT_OK(in.EnsureRollbackUnit({"--listen=127.0.0.1:47381"}));
  for (const char* sib : {".update", ".old", ".bad"}) writeAll(installed().string() + sib, "x");
  bool purged = false;
  ASSERT_OK(in.Uninstall({"uninstall", "--purge"}, [&] {
    purged = true;
    return core::Error();
  }));
  EXPECT_TRUE(purged);
  EXPECT_FALSE(fs::exists(unitFile()));
  EXPECT_FALSE(fs::exists(units / std::string(kRollbackUnit)));
  EXPECT_FALSE(fs::exists(root.path / "opt/Quorvel")) << "emptied folders go";
  EXPECT_TRUE(fs::exists(root.path / "opt"));
  EXPECT_FALSE(manager.Enabled(std::string(kUnit)));
  EXPECT_FALSE(manager.Status(kUnit)->Exists);
}

TEST_F(InstallTest, UninstallWithoutAServiceStillRemovesProgramFilesAndKeepsOthers) {
  writeAll(installed(), "build");
  writeAll(root.path / "opt/Quorvel/Rudovovov/notes.txt", "mine");
  ASSERT_OK(in.Uninstall({"uninstall"}, nullptr));
  EXPECT_FALSE(fs::exists(installed()));
  EXPECT_TRUE(fs::exists(root.path / "opt/Quorvel/Rudovovov/notes.txt"));
}

TEST_F(InstallTest, UninstallWithoutRightsRunsElevatedWithTheSameArguments) {
  elevation.Elevated = false;
  elevation.OnRun = [](const std::string&, const std::vector<std::string>&) {
    return core::Result<platform::ElevatedRun>(platform::ElevatedRun{false, 1, {}});
  };
  core::Error err = in.Uninstall({"uninstall", "--config=/x/config.json", "--purge"}, nullptr);
  EXPECT_TRUE(core::Is(err, ErrElevatedFailed));
  ASSERT_EQ(elevation.Runs.size(), 1u);
  EXPECT_EQ(elevation.Runs[0], (std::vector<std::string>{"uninstall", "--config=/x/config.json", "--purge"}));
}

TEST_F(InstallTest, RollbackUnitIsWrittenOnceAndQuotesArguments) {
  const std::vector<std::string> args{"--config=/srv/mi tienda/config.json"};
  ASSERT_OK(in.EnsureRollbackUnit(args));
  ASSERT_OK(in.EnsureRollbackUnit(args));
  std::string text = readAll(units / std::string(kRollbackUnit));
  EXPECT_NE(text.find("ExecStart=-" + installed().string() +
                      ".old recover-update \"--config=/srv/mi "
                      "tienda/config.json\"\n"),
            std::string::npos)
      << text;
  int reloads = 0;
  for (const auto& c : manager.Calls()) reloads += c == "reload";
  EXPECT_EQ(reloads, 1) << "an unchanged unit is not written or loaded again";
  int units_ = 0;
  for (const auto& e : fs::directory_iterator(units))
    units_ += e.path().filename() == std::string(kRollbackUnit);
  EXPECT_EQ(units_, 1);
  // Deleting twice (or when never made) is no error.
  EXPECT_OK(in.DeleteRollbackUnit());
  EXPECT_OK(in.DeleteRollbackUnit());
}

}  // namespace
}  // namespace service
