// Self-update through the real program: a new build that keeps failing as
// the service is counted by the boot step and rolled back at its fourth
// start, and the rollback unit's "recover-update" puts the previous build
// back and starts the service again. The new build is the test-only copy of
// the program that reports the next version; the notify socket and the
// variables are the ones systemd gives a service.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

  testsupport::NotifySocket sock;
  ASSERT_TRUE(sock.ok());
  const std::vector<std::string> env{"INVOCATION_ID=0123456789abcdef", "NOTIFY_SOCKET=" + sock.path()};
  const std::vector<std::string> args{"--listen=127.0.0.1:" + std::to_string(port), "--config=" + config()};
  // systemd's part: start the service again after every failure.
  for (int start = 1; start <= 4; ++start) {
    Program svc(dir.path, "start" + std::to_string(start));
    ASSERT_TRUE(svc.Start(installed().string(), args, env));
    EXPECT_EQ(svc.Wait(60s), 1) << "start " << start << ": " << svc.Err();
    auto msgs = sock.Drain();
    ASSERT_FALSE(msgs.empty()) << "start " << start;
    EXPECT_TRUE(msgs.back().starts_with("STOPPING=1")) << "start " << start << ": " << msgs.back();
    if (start <= 3) {
      EXPECT_NE(log().find("update: started " + std::string(QR_TRIAL_VERSION) + " (start " +
                           std::to_string(start) + " of 3 before it counts as healthy)"),
                std::string::npos)
          << log();
      EXPECT_EQ(updateState()["pending"]["starts"], start);
    }
  }
  EXPECT_NE(log().find("failed 3 starts; rolled back to 1.0.0"), std::string::npos) << log();
  auto st = updateState();
  EXPECT_FALSE(st.contains("pending")) << st.dump();
  EXPECT_EQ(st["skip"], nlohmann::json::array({QR_TRIAL_VERSION}));
  EXPECT_EQ(installedVersion("v-after"), "Quorvel Rudovovov 1.0.0 (windows-1.0.0)\n");

  // The restored build comes up once the address is free, and stops on SIGTERM.
  holder.Release();
  testsupport::NotifySocket fresh;  // this start's messages alone
  Program back(dir.path, "start5");
  ASSERT_TRUE(back.Start(installed().string(), args, {env[0], "NOTIFY_SOCKET=" + fresh.path()}));
  EXPECT_EQ(fresh.Next(), "STATUS=starting");
  EXPECT_EQ(fresh.Next(), "READY=1\nSTATUS=running") << back.Err();
  // Wait for the page before stopping, so the stop meets a running service.
  for (int i = 0; i < 600 && log().find("setup page at") == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  back.Signal(SIGTERM);
  EXPECT_EQ(fresh.Next(), "STOPPING=1\nEXTEND_TIMEOUT_USEC=25000000\nSTATUS=stopping");
  EXPECT_EQ(back.Wait(60s), 0) << back.Err();
  EXPECT_FALSE(fs::exists(installed().string() + ".bad")) << "the boot step clears the failed build";
}

TEST_F(UpdateRoundTrip, RecoverUpdateFromThePreviousBuildRestoresItAndStartsTheService) {
  pending(2);
  // A stand-in systemctl: the service is "failed" until it is reset and started.
  fs::path bin = dir.path / "bin";
  fs::create_directories(bin);
  const std::string state = (dir.path / "unit.state").string(), calls = (dir.path / "calls").string();
  std::ofstream(state) << "failed";
  std::ofstream(bin / "systemctl")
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
  fs::permissions(bin / "systemctl", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  const std::vector<std::string> env{"PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin")};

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
  std::string seen = apptest::readFile(calls);
  auto reset = seen.find("reset-failed QuorvelRudovovov.service");
  auto start = seen.find("start --no-block QuorvelRudovovov.service");
  ASSERT_NE(reset, std::string::npos) << seen;
  ASSERT_NE(start, std::string::npos) << seen;
  EXPECT_LT(reset, start) << "the failed state is cleared before the start";
  EXPECT_NE(log().find("did not start; rolled back to 1.0.0"), std::string::npos) << log();
}

}  // namespace
