// Install, setup, uninstall and the rollback companion against an
// in-memory service manager, a fake elevation and a temporary folder
// standing for / .
#include <sys/stat.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "src/core/clock.h"
#include "src/core/json.h"
#include "src/core/text.h"
#include "src/platform/executable.h"
#include "src/platform/folders.h"
#include "src/platform/path.h"
#include "src/service/install.h"
#include "src/service/names.h"
#include "tests/support/expect_ok.h"
#include "tests/support/pending_renames_windows.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace service {
namespace {

namespace fs = std::filesystem;
using platform::FakeServiceManager;
using platform::ServiceState;

// Runs one Installer through install, setup, uninstall and rollback work and checks what it leaves
// behind. The fixture wires it to a fake service manager, a fake elevation and a fake clock, which
// a test scripts before the call, and to a program folder under a temporary root. Afterwards the
// test reads back the files on disk, the manager's log of calls and the recorded elevated runs.
// The fixture starts elevated, so a test about missing rights turns that off first. Each test gets
// a new fixture, but the cases looped over inside one test share its state.
const std::string kService(kName);

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Replaces whatever the file held. The stream is a temporary, so it is flushed and closed by the
// end of the statement and the next line can already read the file.
void writeAll(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

class InstallTest : public ::testing::Test {
 protected:
  // The callbacks capture the fixture and read its members when called, so a test may change the
  // download or the installed version after construction and the installer sees the new value.
  InstallTest() {
    download = root.path / "home/ana/Descargas/QuorvelRudovovov-ABCD2345";
    writeAll(download, "build 1.0.0");
    in.Manager = &manager;
    in.Elevation = &elevation;
    in.ProgramDir = (root.path / "opt/Quorvel/Rudovovov").string();
    in.ProgramPath = [this] { return core::Result<std::string>(download.string()); };
    // Stands in for asking a program file its version: it runs nothing, notes which path was asked
    // about and answers with the installedVersion of that moment.
    in.ProgramVersion = [this](const core::Context&, const std::string& path,
                               const std::vector<std::string>&) {
      versionAsked.push_back(path);
      return installedVersion;
    };
    in.LogDir = "/var/lib/Quorvel/Rudovovov";
    // Both time sources come from the same fake clock, so waiting for a service state is measured
    // against the pauses the installer itself asks for.
    in.Mono = clock.MonoFn();
    in.Sleep = clock.SleepFn();
    elevation.Elevated = true;
  }

  fs::path installed() const { return sibling(""); }
  // The installed program's file with a tag before its suffix
  // ("QuorvelRudovovov.old", "QuorvelRudovovov.old.exe" on Windows).
  // Joined to the folder as the program joins it (a backslash on Windows).
  fs::path sibling(const std::string& tag) const {
    // On Linux, sibling(".old") gives <root>/opt/Quorvel/Rudovovov/QuorvelRudovovov.old. Tests
    // compare this string exactly with the manager's definitions, so the separators matter too.
    return platform::JoinPath((root.path / "opt/Quorvel/Rudovovov").string(),
                              "QuorvelRudovovov" + tag + std::string(platform::ExeSuffix()));
  }
  // The service as installed for args.
  platform::ServiceDefinition defined(const std::vector<std::string>& args) const {
    // Definitions are compared whole, so changing the display name or the description in the
    // installer means changing it here as well.
    return {.Name = kService,
            .DisplayName = "Quorvel Rudovovov",
            .Description = "Imprime en la impresora de la cocina los pedidos que llegan a Quorvel.",
            .Program = installed().string(),
            .Args = args};
  }
  // The calls made since the given count.
  std::vector<std::string> callsSince(size_t before) const {
    // The log is copied once so that both iterators belong to the same vector. The count must come
    // from an earlier look at this manager: with 2 calls noted and 5 made since the start, the
    // last 3 are returned.
    auto calls = manager.Calls();
    return std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end());
  }

  // Declared first because the constructor builds its paths from it, and so destroyed last, after
  // everything that refers to files below it.
  testsupport::TempDir root{"qr-install"};
  fs::path download;
  FakeServiceManager manager;
  platform::FakeElevation elevation;
  core::FakeClock clock;
  // Holds pointers to the manager and the elevation, so it is declared after them and destroyed
  // before them.
  Installer in;
  std::string installedVersion = "1.0.0";
  std::vector<std::string> versionAsked;
};

TEST_F(InstallTest, FreshInstallCopiesDefinesAndStarts) {
  const std::vector<std::string> args{"--listen=127.0.0.1:47381"};
  ASSERT_OK(in.Install(args, "1.0.0"));
  EXPECT_EQ(readAll(installed()), "build 1.0.0");
  struct stat st;
  ASSERT_EQ(stat(installed().string().c_str(), &st), 0);
  // The download was written as a plain file, so on Linux the execute bit has to come from the
  // installer; without it the service could not be started.
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_EQ(manager.Definition(kService), defined(args));
  // The definition has to exist before the start, and a first install has nothing to stop.
  EXPECT_EQ(manager.Calls(),
            (std::vector<std::string>{"install QuorvelRudovovov", "start QuorvelRudovovov"}));
  auto status = manager.Status(kService);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->State, ServiceState::Running);
  // The temporary copy must have become the installed file, not stayed beside it.
  EXPECT_FALSE(fs::exists(installed().string() + ".new"));
}

// Without a folder given, the program goes where the system keeps programs,
// under the name programs have there.
TEST_F(InstallTest, WithoutAFolderTheProgramGoesToTheSystemsProgramFolder) {
  // Points the system's program folder below the temporary root for the length of this test, so
  // the real one is not touched.
  testsupport::ScopedEnv fakeRoot{platform::kRootVariable, root.path.string()};
  in.ProgramDir.clear();
#ifdef _WIN32
  const fs::path want = root.path / "Program Files/Quorvel/Rudovovov/QuorvelRudovovov.exe";
#else
  const fs::path want = root.path / "opt/Quorvel/Rudovovov/QuorvelRudovovov";
#endif
  auto exe = in.InstalledExe();
  ASSERT_OK(exe);
  // Both sides are normalized because the same path may be spelled with different separators on
  // Windows.
  EXPECT_EQ(fs::path(*exe).lexically_normal(), want.lexically_normal());
  ASSERT_OK(in.Install({}, "1.0.0"));
  EXPECT_EQ(readAll(want), "build 1.0.0");
}

// The copy goes through "<installed>.new": a link planted there is replaced,
// never written through.
TEST_F(InstallTest, APlantedLinkAtTheTemporaryCopyIsNeverWrittenThrough) {
  // Stands for a file outside the program folder. Writing through the link would turn "precious"
  // into "build 1.0.0".
  const fs::path victim = root.path / "etc/shadow-like";
  writeAll(victim, "precious");
  fs::create_directories(installed().parent_path());
#ifdef _WIN32
  // mingw's std::filesystem makes no links on Windows.
  const fs::path link = installed().string() + ".new";
  ASSERT_TRUE(CreateSymbolicLinkW(link.c_str(), victim.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
      << "error " << GetLastError();
#else
  fs::create_symlink(victim, installed().string() + ".new");
#endif
  ASSERT_OK(in.Install({}, "1.0.0"));
  EXPECT_EQ(readAll(victim), "precious");
  EXPECT_EQ(readAll(installed()), "build 1.0.0");
  // Reading follows links, so the content check alone would also pass if the link itself had been
  // moved into place.
  EXPECT_FALSE(fs::is_symlink(installed()));
}

TEST_F(InstallTest, SecondSetupWithTheSameFileAndArgumentsDoesNothing) {
  const std::vector<std::string> args{"--listen=127.0.0.1:47381"};
  ASSERT_OK(in.Setup(args, "1.0.0"));  // elevated: installs
  auto calls = manager.Calls().size();
  // With the rights gone, any remaining work would have to go through an elevated run, so an empty
  // list of runs shows that Setup found nothing to change.
  elevation.Elevated = false;
  ASSERT_OK(in.Setup(args, "1.0.0"));
  EXPECT_EQ(manager.Calls().size(), calls) << "nothing changed in the service manager";
  EXPECT_TRUE(elevation.Runs.empty()) << "no prompt";
}

TEST_F(InstallTest, SetupWithoutRightsRelaunchesElevated) {
  elevation.Elevated = false;
  // An ElevatedRun here gives whether the person declined, the exit code and the captured output.
  // The last case never gets that far: asking itself fails, and the error is wrapped in text, so
  // core::Is has to find the cause inside it.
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
    // The fake keeps adding to its runs, so they are cleared for the check of exactly one run per
    // case.
    elevation.Runs.clear();
    elevation.OnRun = [&](const std::string& program, const std::vector<std::string>&) {
      // The program relaunched is the one now running, not the installed copy, which does not
      // exist yet.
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
    // Setup turns into the install command for the elevated copy, with the caller's arguments
    // unchanged after it.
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
    // Setup and Uninstall must report a failed elevated step alike, so both errors go through the
    // same checks.
    for (core::Error err : {in.Setup({}, "1.0.0"), in.Uninstall({"uninstall"}, nullptr)}) {
      EXPECT_TRUE(core::Is(err, ErrElevatedFailed)) << c.name;
      EXPECT_EQ(err.Text(), c.text) << c.name;
      // The typed error keeps the output apart from the message. It is trimmed: two leading spaces
      // and the final newline go in the first case, and with no output the message has no colon or
      // tail.
      auto* f = core::As<ElevatedFailure>(err);
      ASSERT_NE(f, nullptr) << c.name;
      EXPECT_EQ(f->Output, std::string(core::TrimSpace(c.output))) << c.name;
    }
  }
}

// Install reports the missing rights as an error, where Setup would relaunch itself elevated.
TEST_F(InstallTest, InstallNeedsAdministratorRights) {
  elevation.Elevated = false;
  core::Error err = in.Install({}, "1.0.0");
  EXPECT_TRUE(core::Is(err, ErrNeedsAdmin));
  EXPECT_EQ(err.Text(), "installing needs administrator rights");
  // The rights are checked before anything is copied.
  EXPECT_FALSE(fs::exists(installed()));
}

TEST_F(InstallTest, AnOlderDownloadNeverReplacesANewerInstalledCopy) {
  ASSERT_OK(in.Install({}, "1.0.0"));
  // Makes the installed file differ from the download, so a wrong overwrite would show in the
  // content.
  writeAll(installed(), "build 1.1.0 (self-updated)");
  installedVersion = "1.1.0";
  // Stopped beforehand, so that finding it running at the end proves that Setup started it.
  ASSERT_OK(manager.Stop(kService));
  // Offers 1.0.0 over an installed 1.1.0 with a new port: the program file stays, yet the
  // definition takes the new arguments.
  ASSERT_OK(in.Setup({"--listen=127.0.0.1:47382"}, "1.0.0"));
  EXPECT_EQ(readAll(installed()), "build 1.1.0 (self-updated)");
  EXPECT_EQ(manager.Definition(kService), defined({"--listen=127.0.0.1:47382"}));
  EXPECT_EQ(manager.Status(kService)->State, ServiceState::Running);
  EXPECT_FALSE(versionAsked.empty());
}

TEST_F(InstallTest, ANewerDownloadReplacesTheInstalledCopy) {
  ASSERT_OK(in.Install({}, "1.0.0"));
  installedVersion = "1.0.0";
  writeAll(download, "build 1.1.0");
  // Now the download is ahead, 1.1.0 against 1.0.0, so the file is replaced even though the
  // arguments are the same.
  ASSERT_OK(in.Setup({}, "1.1.0"));
  EXPECT_EQ(readAll(installed()), "build 1.1.0");
  EXPECT_FALSE(fs::exists(installed().string() + ".new"));
  EXPECT_EQ(manager.Status(kService)->State, ServiceState::Running);
}

TEST_F(InstallTest, AChangedListenStopsRewritesAndStartsAgain) {
  ASSERT_OK(in.Install({"--listen=127.0.0.1:47381"}, "1.0.0"));
  auto before = manager.Calls().size();
  ASSERT_OK(in.Install({"--listen=127.0.0.1:47390"}, "1.0.0"));
  // The first install left the service running, so it is stopped before its definition is
  // rewritten and then started with the new arguments.
  EXPECT_EQ(callsSince(before), (std::vector<std::string>{"stop QuorvelRudovovov", "install QuorvelRudovovov",
                                                          "start QuorvelRudovovov"}));
  EXPECT_EQ(manager.Definition(kService), defined({"--listen=127.0.0.1:47390"}));
}

// The manager's own error names its step; the installer adds nothing to it.
TEST_F(InstallTest, AManagerThatCannotDefineTheServiceStopsTheInstall) {
  manager.FailNext("install", core::New("permission denied"));
  core::Error err = in.Install({}, "1.0.0");
  EXPECT_EQ(err.Text(), "create the service: permission denied");
  // The fake logs a call even when it fails, so the failed install appears here and a start would
  // too.
  EXPECT_EQ(manager.Calls(), std::vector<std::string>{"install QuorvelRudovovov"}) << "nothing started";
}

TEST_F(InstallTest, AServiceThatStopsRightAfterStartingIsReported) {
  // The start call itself succeeds; the installer only learns of the trouble by looking at the
  // state afterwards. The message names the LogDir set in the fixture.
  manager.SetOnStart(kService, FakeServiceManager::OnStart::StopsAtOnce);
  core::Error err = in.Install({}, "1.0.0");
  EXPECT_EQ(err.Text(),
            "the service stopped right after it started; see the log in /var/lib/Quorvel/Rudovovov");
}

TEST_F(InstallTest, AServiceThatNeverComesUpTimesOutOnTheInjectedClock) {
  manager.SetOnStart(kService, FakeServiceManager::OnStart::Hangs);
  core::Error err = in.Install({}, "1.0.0");
  EXPECT_EQ(err.Text(), "the service did not reach state 4 within 30s");
  auto sleeps = clock.Sleeps();
  ASSERT_FALSE(sleeps.empty());
  // Waiting is done by polling, with pauses of kStatePoll taken through the injected Sleep.
  EXPECT_EQ(sleeps.front(), kStatePoll);
}

// What recover-update uses: whether the service is stopped, and its start.
TEST_F(InstallTest, StoppedAndStartForTheRollback) {
  auto missing = in.Stopped();
  // The first check is that the question could be answered at all, the second is the answer: a
  // missing service gives a successful result holding false.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing) << "a missing service is not stopped";
  EXPECT_EQ(in.Start().Text(), "open the service: QuorvelRudovovov is not installed");

  ASSERT_OK(in.Install({}, "1.0.0"));
  // Changes the state directly, as if the service had ended by itself.
  manager.SetState(kService, ServiceState::Stopped);
  auto stopped = in.Stopped();
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(*stopped);
  ASSERT_OK(in.Start());
  EXPECT_EQ(manager.Calls().back(), "start QuorvelRudovovov");
  EXPECT_FALSE(*in.Stopped());
}

TEST_F(InstallTest, UninstallRemovesTheServiceFilesAndEmptiedFoldersThenPurges) {
  ASSERT_OK(in.Install({"--listen=127.0.0.1:47381"}, "1.0.0"));
  // Made here so that the uninstall has a rollback to take away.
  ASSERT_OK(in.EnsureRollback({"--listen=127.0.0.1:47381"}));
  const auto before = manager.Calls().size();
  // Leftovers of updates beside the program; any one left behind would keep the folder from being
  // emptied.
  for (const char* sib : {".update", ".old", ".bad"}) writeAll(sibling(sib), "x");
  bool purged = false;
  ASSERT_OK(in.Uninstall({"uninstall", "--purge"}, [&] {
    purged = true;
    return core::Error();
  }));
  EXPECT_TRUE(purged);
  // The service is stopped before it is removed, and the rollback goes last.
  EXPECT_EQ(callsSince(before), (std::vector<std::string>{"stop QuorvelRudovovov", "remove QuorvelRudovovov",
                                                          "remove-rollback QuorvelRudovovov"}));
  EXPECT_FALSE(manager.Definition(kService));
  EXPECT_FALSE(manager.Rollback(kService));
  EXPECT_FALSE(manager.Status(kService)->Exists);
  EXPECT_FALSE(fs::exists(root.path / "opt/Quorvel")) << "emptied folders go";
  // By now this folder is empty as well, yet it stays: clearing folders ends at the product's own.
  EXPECT_TRUE(fs::exists(root.path / "opt"));
}

// Each step's failure ends the uninstall there, with the program files
// still in place.
TEST_F(InstallTest, AFailedRemovalStopsTheUninstall) {
  struct Case {
    const char* verb;
    std::string text;
  } cases[] = {
      {"remove", "delete the service: access denied"},
      {"remove-rollback", "access denied"},
  };
  for (const auto& c : cases) {
    // The second pass starts from what the first left, a service whose removal failed, so Install
    // must also succeed over that.
    ASSERT_OK(in.Install({}, "1.0.0")) << c.verb;
    manager.FailNext(c.verb, core::New("access denied"));
    bool purged = false;
    core::Error err = in.Uninstall({"uninstall", "--purge"}, [&] {
      purged = true;
      return core::Error();
    });
    EXPECT_EQ(err.Text(), c.text) << c.verb;
    EXPECT_TRUE(fs::exists(installed())) << c.verb;
    // Purging comes after the removals, so a failed one leaves the person's data alone.
    EXPECT_FALSE(purged) << c.verb;
  }
}

TEST_F(InstallTest, UninstallWithoutAServiceStillRemovesProgramFilesAndKeepsOthers) {
  // Puts the program file there without installing, so the manager knows no service.
  writeAll(installed(), "build");
  writeAll(root.path / "opt/Quorvel/Rudovovov/notes.txt", "mine");
  ASSERT_OK(in.Uninstall({"uninstall"}, nullptr));
  EXPECT_FALSE(fs::exists(installed()));
  // A file the installer did not put there is kept, and its folder with it.
  EXPECT_TRUE(fs::exists(root.path / "opt/Quorvel/Rudovovov/notes.txt"));
}

// Uninstalling from the installed copy itself: that file is the running
// program, which Windows refuses to delete, so it is moved aside (to the
// temporary folder, deleted at the next restart) instead.
TEST_F(InstallTest, UninstallFromTheInstalledCopyRetiresTheRunningFile) {
  ASSERT_OK(in.Install({}, "1.0.0"));
  std::string running = installed().string();
#ifdef _WIN32
  // As the system may spell the same file: other letter case, other separators.
  for (char& c : running)
    c = c == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
#endif
  // Makes the installed copy the running program, as when the person starts the uninstall from it.
  in.ProgramPath = [&] { return core::Result<std::string>(running); };
#ifdef _WIN32
  // The move is marked for deletion at restart; the mark is taken back.
  testsupport::MarksLock lock;
#endif
  // The temporary folder is shared with other programs and earlier runs, so files are listed
  // before and after and only new ones count.
  auto asideNow = [] {
    std::set<fs::path> found;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
      if (e.path().filename().string().starts_with("QuorvelRudovovov-uninstalled-")) found.insert(e.path());
    return found;
  };
  const auto before = asideNow();
  ASSERT_OK(in.Uninstall({"uninstall"}, nullptr));
  EXPECT_FALSE(fs::exists(installed()));
  EXPECT_FALSE(fs::exists(root.path / "opt/Quorvel")) << "emptied folders go";
  std::vector<fs::path> moved;
  for (const auto& p : asideNow())
    if (!before.contains(p)) moved.push_back(p);
#ifdef _WIN32
  ASSERT_EQ(moved.size(), 1u) << "the running file is moved to the temporary folder";
  EXPECT_EQ(readAll(moved[0]), "build 1.0.0");
  EXPECT_EQ(testsupport::takeMarksUnder(moved[0].string()), std::vector<std::string>{moved[0].string()})
      << "deleted at the next restart";
  // With the mark taken back, nothing else would delete the moved file.
  fs::remove(moved[0]);
#else
  EXPECT_TRUE(moved.empty()) << "Linux unlinks a running file";
#endif
}

TEST_F(InstallTest, UninstallWithoutRightsRunsElevatedWithTheSameArguments) {
  elevation.Elevated = false;
  elevation.OnRun = [](const std::string&, const std::vector<std::string>&) {
    return core::Result<platform::ElevatedRun>(platform::ElevatedRun{false, 1, {}});
  };
  core::Error err = in.Uninstall({"uninstall", "--config=/x/config.json", "--purge"}, nullptr);
  EXPECT_TRUE(core::Is(err, ErrElevatedFailed));
  ASSERT_EQ(elevation.Runs.size(), 1u);
  // The arguments already begin with the uninstall verb and pass through as they are, whereas
  // Setup puts its own verb in front.
  EXPECT_EQ(elevation.Runs[0], (std::vector<std::string>{"uninstall", "--config=/x/config.json", "--purge"}));
}

TEST_F(InstallTest, TheRollbackRunsThePreviousBuildWithRecoverUpdateAndTheArguments) {
  // The space in the path checks that it stays one argument.
  const std::vector<std::string> args{"--config=/srv/mi tienda/config.json"};
  ASSERT_OK(in.EnsureRollback(args));
  platform::RollbackDefinition want{
      .Name = "\\Quorvel\\Rudovovov rollback",
      .Description = "Vuelve a la versión anterior de Quorvel Rudovovov cuando una actualización no arranca.",
      .Service = kService,
      .ServiceDisplayName = "Quorvel Rudovovov",
      .Program = sibling(".old").string(),
      .Args = {"recover-update", "--config=/srv/mi tienda/config.json"}};
  EXPECT_EQ(manager.Rollback(kService), want);
  // A second call replaces the earlier definition: the old --config argument is gone and only the
  // verb remains.
  ASSERT_OK(in.EnsureRollback({}));
  EXPECT_EQ(manager.Rollback(kService)->Args, std::vector<std::string>{"recover-update"});
  // Deleting twice (or when never made) is no error.
  EXPECT_OK(in.DeleteRollback());
  EXPECT_OK(in.DeleteRollback());
  EXPECT_FALSE(manager.Rollback(kService));
}

}  // namespace
}  // namespace service
