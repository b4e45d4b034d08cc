// Self-update through the real program: a new build that keeps failing as
// the service is counted by the boot step and rolled back at its fourth
// start, and the rollback unit's "recover-update" puts the previous build
// back and starts the service again. The new build is the test-only copy of
// the program that reports the next version; the notify socket and the
// variables are the ones systemd gives a service. Everything the program
// would do to the system (units, systemctl, the journal) happens under a
// fake root, so the test is safe as root on a machine with systemd.
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/core/context.h"
#include "src/platform/folders.h"
#include "src/update/program_version.h"
#include "tests/app/program.h"
#include "tests/support/notify_socket.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using apptest::Program;

class UpdateRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(QR_TRIAL_BIN)) << "build the QuorvelRudovovov-trial target";
    fs::create_directories(installDir());
    fs::create_directories(stateDir());
    fs::copy_file(QR_TRIAL_BIN, installed());
    fs::copy_file(apptest::programPath(), installed().string() + ".old");
  }
  fs::path installDir() const { return dir.path / "opt"; }
  fs::path installed() const { return installDir() / "QuorvelRudovovov"; }
  fs::path stateDir() const { return dir.path / "state"; }
  fs::path root() const { return dir.path / "root"; }
  std::string rootEnv() const { return std::string(platform::kRootVariable) + "=" + root().string(); }
  // The fake system: a running systemd whose systemctl records its calls
  // and answers with the unit's state from a file.
  void fakeSystem(const std::string& unitState) {
    for (const char* d : {"run/systemd/system", "usr/bin", "etc/systemd/system", "var/log"})
      fs::create_directories(root() / d);
    const std::string state = (dir.path / "unit.state").string(), calls = (dir.path / "calls").string();
    std::ofstream(state) << unitState;
    std::ofstream(root() / "usr/bin/systemctl")
        << "#!/bin/sh\n"
           "echo \"$*\" >> '" +
               calls +
               "'\n"
               "case \"$1\" in\n"
               "  show) s=$(cat '" +
               state +
               "'); id=run-1; [ \"$s\" = active ] && id=run-2\n"
               "        printf 'LoadState=loaded\\nActiveState=%s\\nSubState=x\\nInvocationID=%s\\n' \"$s\" "
               "\"$id\" ;;\n"
               "  reset-failed) echo inactive > '" +
               state +
               "' ;;\n"
               "  start) echo active > '" +
               state +
               "' ;;\n"
               "esac\n"
               "exit 0\n";
    fs::permissions(root() / "usr/bin/systemctl", fs::perms::owner_all);
  }
  std::string calls() { return apptest::readFile(dir.path / "calls"); }
  std::string journal() { return apptest::readFile(root() / "var/log/journal"); }
  std::string config() const { return (stateDir() / "config.json").string(); }
  void pending(int starts) {
    std::ofstream(stateDir() / "update.json") << nlohmann::json{
        {"pending",
         {{"from", "1.0.0"},
          {"to", QR_TRIAL_VERSION},
          {"starts", starts},
          {"at", "2026-12-15T08:00:00Z"}}}}.dump(2);
  }
  nlohmann::json updateState() {
    return nlohmann::json::parse(apptest::readFile(stateDir() / "update.json"));
  }
  std::string log() { return apptest::readFile(stateDir() / "quorvel-rudovovov.log"); }
  // What "version" of the installed program prints.
  std::string installedVersion(const std::string& name) {
    Program p(dir.path, name);
    EXPECT_TRUE(p.Start(installed().string(), {"version"}));
    EXPECT_EQ(p.Wait(60s), 0);
    return p.Out();
  }

  testsupport::TempDir dir{"qr-roundtrip"};
};

TEST_F(UpdateRoundTrip, ABuildThatKeepsFailingIsRolledBackAtItsFourthStart) {
  pending(0);
  // The new build fails as a service: its setup address is taken.
  const int port = apptest::freePort();
  apptest::PortHolder holder(port);
  ASSERT_TRUE(holder.ok());

  fakeSystem("active");
  testsupport::NotifySocket sock;
  ASSERT_TRUE(sock.ok());
  const std::vector<std::string> env{"INVOCATION_ID=0123456789abcdef", "NOTIFY_SOCKET=" + sock.path(),
                                     rootEnv()};
  const std::vector<std::string> args{"--listen=127.0.0.1:" + std::to_string(port), "--config=" + config()};
  // systemd's part: start the service again after every failure.
  for (int start = 1; start <= 4; ++start) {
    Program svc(dir.path, "start" + std::to_string(start));
    ASSERT_TRUE(svc.Start(installed().string(), args, env));
    EXPECT_EQ(svc.Wait(60s), 1) << "start " << start << ": " << svc.Err();
    auto msgs = sock.Drain();
    ASSERT_FALSE(msgs.empty()) << "start " << start;
    EXPECT_TRUE(msgs.back().starts_with("STOPPING=1")) << "start " << start << ": " << msgs.back();
    // A start that ends at its listener never told systemd it was running
    // (the fourth only goes through the motions of the restart).
    if (start <= 3) {
      for (const auto& m : msgs) EXPECT_FALSE(m.starts_with("READY=1")) << "start " << start << ": " << m;
    }
    if (start <= 3) {
      EXPECT_THAT(log(),
                  ::testing::HasSubstr("update: started " + std::string(QR_TRIAL_VERSION) + " (start " +
                                       std::to_string(start) + " of 3 before it counts as healthy)"))
          << log();
      EXPECT_EQ(updateState()["pending"]["starts"], start);
    }
  }
  EXPECT_THAT(log(), ::testing::HasSubstr("failed 3 starts; rolled back to 1.0.0")) << log();
  auto st = updateState();
  EXPECT_FALSE(st.contains("pending")) << st.dump();
  EXPECT_EQ(st["skip"], nlohmann::json::array({QR_TRIAL_VERSION}));
  EXPECT_EQ(installedVersion("v-after"), "Quorvel Rudovovov 1.0.0 (windows-1.0.0)\n");
  EXPECT_THAT(journal(), ::testing::Not(::testing::HasSubstr("Quorvel Rudovovov started."))) << journal();
  EXPECT_THAT(journal(), ::testing::HasSubstr(
                             "err QuorvelRudovovov: Quorvel Rudovovov stopped: another Quorvel Rudovovov is "
                             "already running on 127.0.0.1:" +
                             std::to_string(port)))
      << journal();

  // The restored build comes up once the address is free, and stops on SIGTERM.
  holder.Release();
  testsupport::NotifySocket fresh;  // this start's messages alone
  Program back(dir.path, "start5");
  ASSERT_TRUE(back.Start(installed().string(), args, {env[0], "NOTIFY_SOCKET=" + fresh.path(), env[2]}));
  EXPECT_EQ(fresh.Next(), "STATUS=starting");
  EXPECT_EQ(fresh.Next(), "READY=1\nSTATUS=running") << back.Err();
  // Wait for the page before stopping, so the stop meets a running service.
  for (int i = 0; i < 600 && log().find("setup page at") == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  back.Signal(SIGTERM);
  EXPECT_EQ(fresh.Next(), "STOPPING=1\nEXTEND_TIMEOUT_USEC=25000000\nSTATUS=stopping");
  EXPECT_EQ(back.Wait(60s), 0) << back.Err();
  EXPECT_FALSE(fs::exists(installed().string() + ".bad")) << "the boot step clears the failed build";
  // The service made its rollback unit in the fake system, and loaded it.
  std::string unit = apptest::readFile(root() / "etc/systemd/system/QuorvelRudovovov-rollback.service");
  EXPECT_THAT(unit, ::testing::HasSubstr("ExecStart=-" +
                                         (root() / "opt/Quorvel/Rudovovov/QuorvelRudovovov.old").string() +
                                         " recover-update"))
      << unit;
  EXPECT_THAT(calls(), ::testing::HasSubstr("daemon-reload")) << calls();
}

// The trial run of a download inherits nothing that makes it take itself
// for the service: it only tells its version, and the pending update of the
// service that runs it stays as it is.
TEST_F(UpdateRoundTrip, TheTrialRunOfADownloadIsNotTheService) {
  pending(1);
  const std::string before = apptest::readFile(stateDir() / "update.json");
  // What the updater does: the staged build run with the service's
  // arguments and "version", from a process that systemd started.
  setenv("INVOCATION_ID", "0123456789abcdef", 1);
  setenv("NOTIFY_SOCKET", (dir.path / "no-socket").c_str(), 1);
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 60s);
  std::string v = update::ProgramVersion(ctx, installed().string(), {"--config=" + config()});
  cancel();
  unsetenv("INVOCATION_ID");
  unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(v, QR_TRIAL_VERSION);
  EXPECT_EQ(apptest::readFile(stateDir() / "update.json"), before) << "no boot step ran in the trial";
  EXPECT_FALSE(fs::exists(stateDir() / "quorvel-rudovovov.log")) << log();
}

TEST_F(UpdateRoundTrip, RecoverUpdateFromThePreviousBuildRestoresItAndStartsTheService) {
  pending(2);
  fakeSystem("failed");
  const std::vector<std::string> env{rootEnv()};

  // Only the previous build rolls back.
  Program wrong(dir.path, "wrong");
  ASSERT_TRUE(wrong.Start(installed().string(), {"recover-update", "--config", config()}, env));
  EXPECT_EQ(wrong.Wait(60s), 1);
  EXPECT_EQ(wrong.Err(), "QuorvelRudovovov is not a previous build; only QuorvelRudovovov.old rolls back\n");

  Program rec(dir.path, "recover");
  ASSERT_TRUE(rec.Start(installed().string() + ".old", {"recover-update", "--config", config()}, env));
  EXPECT_EQ(rec.Wait(60s), 0) << rec.Err();
  EXPECT_EQ(installedVersion("v-recovered"), "Quorvel Rudovovov 1.0.0 (windows-1.0.0)\n");
  EXPECT_FALSE(fs::exists(installed().string() + ".old"));
  EXPECT_EQ(updateState()["skip"], nlohmann::json::array({QR_TRIAL_VERSION}));
  std::string seen = calls();
  auto reset = seen.find("reset-failed QuorvelRudovovov.service");
  auto start = seen.find("start --no-block QuorvelRudovovov.service");
  ASSERT_NE(reset, std::string::npos) << seen;
  ASSERT_NE(start, std::string::npos) << seen;
  EXPECT_LT(reset, start) << "the failed state is cleared before the start";
  EXPECT_THAT(log(), ::testing::HasSubstr("did not start; rolled back to 1.0.0")) << log();
}

}  // namespace
