// The launch commands' small rules (the code in a download's name, reading
// one flag, when a failure gets a dialog) and the purge of a state folder.
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/app/launch.h"
#include "src/app/purge.h"
#include "src/app/run.h"
#include "src/config/file.h"
#include "src/platform/elevation.h"
#include "src/platform/folders.h"
#include "src/platform/sealer.h"
#include "src/platform/service_manager.h"
#include "src/printer/records.h"
#include "src/service/install.h"
#include "src/station/state/store.h"
#include "tests/app/captured.h"
#include "tests/support/expect_ok.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace app {
namespace {

namespace fs = std::filesystem;

// The system's folders and tools under a temporary folder for the life of
// the test: nothing here touches the real installation, even as root.
struct FakeRoot {
  testsupport::TempDir dir{"qr-root"};
  testsupport::ScopedEnv root{platform::kRootVariable, dir.path.string()};
};

// An installer over the in-memory service manager and a fake elevation, in a
// fake root.
struct DesktopFixture {
  DesktopFixture() {
    download = root.dir.path / "home/ana/QuorvelRudovovov";
    fs::create_directories(download.parent_path());
    std::ofstream(download) << "build";
    in.Manager = &manager;
    in.Elevation = &elevation;
    in.ProgramPath = [this] { return core::Result<std::string>(download.string()); };
    in.ProgramVersion = [](const core::Context&, const std::string&, const std::vector<std::string>&) {
      return std::string();
    };
  }
  FakeRoot root;
  fs::path download;
  platform::FakeServiceManager manager;
  platform::FakeElevation elevation;
  service::Installer in;
};

TEST(DesktopSetup, EveryFailureIsShownOnceByTheOneWhoAsked) {
  struct Case {
    const char* name;
    core::Result<platform::ElevatedRun> run;
    std::string dialog;
  } cases[] = {
      {"the elevated copy failed and said why", platform::ElevatedRun{false, 1, "open the service: boom\n"},
       "No se pudo instalar Quorvel Rudovovov.\n\nopen the service: boom"},
      {"the elevated copy failed silently", platform::ElevatedRun{false, 1, ""},
       "No se pudo instalar Quorvel Rudovovov."},
      // Windows: the copy ran on the person's desktop and showed its own.
      {"the elevated copy showed its failure", platform::ElevatedRun{false, 1, "", true}, ""},
      {"declined", platform::ElevatedRun{true, 0, ""},
       "Para instalar Quorvel Rudovovov hace falta permiso de administrador. Abrila de nuevo y aceptá el "
       "permiso."},
      {"no way to ask",
       core::Fail(core::WrapText("no pkexec, and no terminal for sudo to ask on", platform::ErrNoPrompt)),
       "Para instalar Quorvel Rudovovov hace falta permiso de administrador, y en esta PC no se pudo "
       "pedir. Abrila desde una terminal o pedile ayuda a quien administra la PC."},
  };
  for (const auto& c : cases) {
    DesktopFixture f;
    f.elevation.OnRun = [&](const std::string&, const std::vector<std::string>&) { return c.run; };
    std::vector<std::string> shown;
    CommandLine o;
    core::Error err = desktopSetup(o, f.in, [&](const std::string& m) { shown.push_back(m); });
    ASSERT_TRUE(err) << c.name;
    const std::vector<std::string> want =
        c.dialog.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.dialog};
    EXPECT_EQ(shown, want) << c.name;
    // report adds no second dialog.
    Dialogs d{[] { return false; }, [&](const std::string& m) { shown.push_back(m); }};
    apptest::Captured ignored;
    EXPECT_EQ(report(err, ignored.get(), d), 1);
    EXPECT_EQ(shown.size(), want.size()) << c.name;
  }
}

TEST(Uninstall, SaysItWasUninstalledOnceWhereTheWorkWasDone) {
  for (bool elevated : {true, false}) {
    DesktopFixture f;
    f.elevation.Elevated = elevated;
    apptest::Captured out, err;
    CommandLine o;
    o.command = "uninstall";
    EXPECT_OK(uninstallWith(out.get(), err.get(), o, f.in)) << elevated;
    // Without rights the elevated copy (sharing this terminal) says it.
    EXPECT_EQ(out.Text(), elevated ? "Quorvel Rudovovov was uninstalled.\n" : "") << elevated;
    EXPECT_EQ(f.elevation.Runs.size(), elevated ? 0u : 1u);
  }
}

TEST(LinkCode, ReadsTheCodeFromTheDownloadsName) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/home/ana/Descargas/QuorvelRudovovov-ABCD2345", "ABCD2345"},
      {"/home/ana/Descargas/quorvelrudovovov-ABCD2345 (2).EXE", "ABCD2345"},
      {"C:\\Users\\ana\\Downloads\\QuorvelRudovovov-ABCD2345(1).exe", "ABCD2345"},
      {"/tmp/QuorvelRudovovov-abcd2345", ""},  // the code is upper case
      {"/tmp/QuorvelRudovovov-ABCD2341", ""},  // no digit 1
      {"/tmp/QuorvelRudovovov-ABCDO345", ""},  // no letter O
      {"/tmp/QuorvelRudovovov-ABCD234", ""},   // 7 characters
      {"/tmp/QuorvelRudovovov-ABCD2345.old", ""},
      {"/opt/Quorvel/Rudovovov/QuorvelRudovovov", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(linkCode(c.path), c.want) << c.path;
}

TEST(FlagValue, ReadsOneFlagWithoutAFullParse) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"equals", {"--config=/srv/q/config.json"}, "/srv/q/config.json"},
      {"next argument, one dash", {"-config", "/srv/q/config.json"}, "/srv/q/config.json"},
      {"last wins", {"--config=/a.json", "run", "--config", "/b.json"}, "/b.json"},
      {"ends at --", {"--", "--config=/a.json"}, ""},
      {"other flags skipped", {"--listen=127.0.0.1:1", "--configx=/a"}, ""},
      {"missing value", {"--config"}, ""},
      {"made absolute", {"--config=rel/c.json"}, "rel/c.json"},
  };
  // As the system makes a path absolute: "/srv/q" stays on Linux and is on
  // the current drive on Windows ("C:\srv\q").
  auto absolute = [](const std::string& p) {
    return p.empty() ? p : fs::absolute(p).lexically_normal().string();
  };
  for (const auto& c : cases) EXPECT_EQ(flagValue(c.args, "config"), absolute(c.want)) << c.name;
}

TEST(Report, ADialogOnlyWhereNobodySharesTheTerminalAndNeverTwice) {
  struct Case {
    const char* name;
    core::Error err;
    bool shared;
    int code;
    bool dialog;
  } cases[] = {
      {"success", core::Error(), false, 0, false},
      {"desktop", core::New("boom"), false, 1, true},
      {"terminal", core::New("boom"), true, 1, false},
      {"already shown", Shown(core::New("boom")), false, 1, false},
      {"shown deeper", core::Wrap("install", Shown(core::New("boom"))), false, 1, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> shown;
    Dialogs d{[&] { return c.shared; }, [&](const std::string& m) { shown.push_back(m); }};
    apptest::Captured err;
    EXPECT_EQ(report(c.err, err.get(), d), c.code) << c.name;
    EXPECT_EQ(err.Text(), c.err ? c.err.Text() + "\n" : "") << c.name;
    EXPECT_EQ(shown.size(), c.dialog ? 1u : 0u) << c.name;
  }
}

class PurgeTest : public ::testing::Test {
 protected:
  FakeRoot root;  // the sealer's secret lies under it
  fs::path folder() const { return dir.path / "state"; }
  std::string config() const { return (folder() / "config.json").string(); }
  void touch(const std::string& name) {
    fs::create_directories(folder());
    std::ofstream(folder() / name) << "x";
  }
  core::LogFunc capture() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
  testsupport::TempDir dir{"qr-purge"};
  std::vector<std::string> lines;
};

TEST_F(PurgeTest, WithoutAStationDeletesTheListedFilesAndKeepsTheRest) {
  for (const char* f : {"config.json", ".config-1.tmp", ".config-abc.tmp", "quorvel-rudovovov.log",
                        "quorvel-rudovovov.log.1", "quorvel-rudovovov.log.2", "update.json"}) {
    touch(f);
  }
  EXPECT_OK(Purge(config(), "1.0.0", capture()));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"update.json"});
  for (const auto& l : lines) EXPECT_FALSE(l.starts_with("purge:")) << "no unlink without a station: " << l;
}

TEST_F(PurgeTest, NothingThereIsNoErrorAndAnEmptiedFolderGoes) {
  EXPECT_OK(Purge(config(), "1.0.0", nullptr));
  touch("config.json");
  EXPECT_OK(Purge(config(), "1.0.0", nullptr));
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(PurgeTest, AnUnreachableServiceIsLoggedAndTheFilesGoAnyway) {
  {
    auto store = station::OpenStore(std::make_shared<config::File>(config()),
                                    std::make_shared<platform::MachineSealer>());
    ASSERT_TRUE(store);
    station::StationConfig c;
    c.APIBaseURL = "http://127.0.0.1:1";  // nothing listens on port 1
    c.StationID = "st-1";
    c.StationToken = "token-1";
    c.StoreID = "store-1";
    c.Printer = printer::NewLanProfile("127.0.0.1:9100", "Cocina", "TM-T20III", std::nullopt, 80);
    ASSERT_OK((*store)->Save(c));
  }
  touch("quorvel-rudovovov.log");
  EXPECT_OK(Purge(config(), "1.0.0", capture()));
  std::vector<std::string> purgeLines;
  for (const auto& l : lines) {
    if (l.starts_with("purge:")) purgeLines.push_back(l);
  }
  ASSERT_EQ(purgeLines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(purgeLines[0].starts_with("purge: unlink on the server failed: ")) << purgeLines[0];
  EXPECT_FALSE(fs::exists(config()));
  EXPECT_FALSE(fs::exists(folder() / "quorvel-rudovovov.log"));
}

TEST_F(PurgeTest, WithAdministratorRightsTheServicesSealingSecretGoesToo) {
  if (!platform::IsElevated()) GTEST_SKIP() << "needs root (as uninstall runs the purge)";
  if (platform::MachineSealKeyPath().empty())
    GTEST_SKIP() << "no secret file to delete: Windows seals with DPAPI";
  const fs::path key = platform::MachineSealKeyPath();
  ASSERT_TRUE(key.string().starts_with(root.dir.path.string())) << key;
  {
    // A saved station, sealed with that secret.
    auto store = station::OpenStore(std::make_shared<config::File>(config()),
                                    std::make_shared<platform::MachineSealer>());
    ASSERT_TRUE(store);
    station::StationConfig c;
    c.APIBaseURL = "http://127.0.0.1:1";
    c.StationID = "st-1";
    c.StationToken = "token-1";
    c.StoreID = "store-1";
    c.Printer = printer::NewLanProfile("127.0.0.1:9100", "Cocina", "TM-T20III", std::nullopt, 80);
    ASSERT_OK((*store)->Save(c));
  }
  ASSERT_TRUE(fs::exists(key));
  std::ofstream(key.parent_path() / "other") << "kept";
  EXPECT_OK(Purge(config(), "1.0.0", nullptr));
  EXPECT_FALSE(fs::exists(key));
  EXPECT_TRUE(fs::exists(key.parent_path() / "other")) << "only the secret goes";
  fs::remove(key.parent_path() / "other");
  std::ofstream(key) << std::string(32, 'k');
  EXPECT_OK(Purge(config(), "1.0.0", nullptr));
  EXPECT_FALSE(fs::exists(key.parent_path())) << "an emptied folder goes";
}

TEST_F(PurgeTest, DeletionErrorsAreJoinedOnePerLineAndTheOthersStillGo) {
  // A folder where a file should be cannot be unlinked, not even by root.
  fs::create_directories(folder() / "quorvel-rudovovov.log");
  fs::create_directories(folder() / ".config-9.tmp");
  touch("config.json");
  touch("quorvel-rudovovov.log.1");
  core::Error err = Purge(config(), "1.0.0", nullptr);
  ASSERT_TRUE(err);
  std::string text = err.Text();
  auto nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos) << text;
  EXPECT_THAT(text, ::testing::HasSubstr(".config-9.tmp")) << text;
  EXPECT_THAT(text, ::testing::HasSubstr("quorvel-rudovovov.log:")) << text;
  EXPECT_LT(text.find(".config-9.tmp"), text.find("quorvel-rudovovov.log:")) << "in the order they happened";
  EXPECT_FALSE(fs::exists(config()));
  EXPECT_FALSE(fs::exists(folder() / "quorvel-rudovovov.log.1"));
}

TEST(WaitReady, AnswersNoWhenNothingListensByTheDeadline) {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(600));
  EXPECT_FALSE(WaitReady(ctx, "127.0.0.1:1"));
  cancel();
}

}  // namespace
}  // namespace app
