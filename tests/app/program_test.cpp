// The whole program as a black box: "run" against the fake ordering service
// and the printer simulator, driven through its setup page; a second run on
// a taken address; "uninstall --purge" with a saved station.
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "src/config/file.h"
#include "src/platform/sealer.h"
#include "src/printer/records.h"
#include "src/station/state/store.h"
#include "tests/app/page.h"
#include "tests/app/program.h"
#include "tests/support/eventually.h"
#include "tests/support/expect_ok.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wine.h"
#include "tools/escpos-printer-sim/escpos_sim.h"
#include "tools/fake-ordering-service/fake_service.h"

namespace {

using testsupport::Eventually;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using apptest::Page;
using apptest::Program;
using nlohmann::json;

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(svc.Start(), "");
    escpos::SimOptions o;
    auto s = escpos::Simulator::Start(o);
    ASSERT_TRUE(s.has_value());
    sim = std::move(*s);
    config = (dir.path / "state" / "config.json").string();
    // The program's system folders and tools (and root's sealing secret) lie
    // under a fake root, here and in the children: never the real ones.
    testsupport::ScopedEnv::Set("QUORVEL_RUDOVOVOV_ROOT", (dir.path / "root").string().c_str());
  }
  void TearDown() override { testsupport::ScopedEnv::Set("QUORVEL_RUDOVOVOV_ROOT", nullptr); }

  testsupport::TempDir dir{"qr-program"};
  fake::Service svc;
  std::unique_ptr<escpos::Simulator> sim;
  std::string config;
};

TEST_F(ProgramTest, PairPrintTestPrintUnlinkThenStopOnInterrupt) {
  const int port = apptest::freePort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  Program prog(dir.path, "run");
  ASSERT_TRUE(prog.Start(apptest::programPath(),
                         {"run", "--api", svc.URL(), "--listen", listen, "--config", config}));
  ASSERT_TRUE(
      prog.WaitOut("Quorvel Rudovovov: abrí http://" + listen + "/ en el navegador. Ctrl+C para salir."))
      << prog.Out() << prog.Err();
  Page page(port);

  json state = page.Get("/api/state");
  EXPECT_EQ(state["paired"], false) << state.dump();

  int status = 0;
  json manual = page.Post("/api/printers/manual", {{"address", sim->Address()}}, &status);
  ASSERT_EQ(status, 200) << manual.dump();
  std::string printerID = manual["printer"]["id"];

  std::string code = svc.IssueCode();
  json paired =
      page.Post("/api/pair", {{"code", code}, {"printerId", printerID}, {"paperWidthMm", 0}}, &status);
  ASSERT_EQ(status, 200) << paired.dump();
  ASSERT_TRUE(sim->WaitTickets(1, 60s)) << "the pairing test ticket";
  auto stations = svc.Stations();
  ASSERT_EQ(stations.size(), 1u);
  const std::string stationID = stations[0].ID;
  svc.SetNextPoll(stationID, 200);

  // Orders are printed once each and reported.
  std::vector<std::string> jobs;
  for (const char* shortCode : {"A1", "A2"}) {
    fake::NewJob order;
    order.ShortCode = shortCode;
    jobs.push_back(svc.Enqueue(order));
  }
  ASSERT_TRUE(Eventually([&] { return svc.Outcomes().size() >= 2; }, 60s, 50ms)) << prog.Out();
  ASSERT_TRUE(sim->WaitTickets(3, 60s));
  for (const auto& job : jobs) {
    int reported = 0;
    for (const auto& o : svc.Outcomes()) reported += o.JobID == job && o.Result == "printed";
    EXPECT_EQ(reported, 1) << job;
  }
  // A few more polls after both reports: nothing prints twice.
  auto claims = [&] {
    int n = 0;
    for (const auto& r : svc.Requests()) n += r.Endpoint == "claim" && r.Status != 0;
    return n;
  };
  const int claimsBefore = claims();
  ASSERT_TRUE(Eventually([&] { return claims() >= claimsBefore + 3; }, 60s, 50ms)) << prog.Out();
  EXPECT_EQ(sim->Tickets().size(), 3u);

  json test = page.Post("/api/test-print", json::object(), &status);
  EXPECT_EQ(status, 200) << test.dump();
  EXPECT_TRUE(sim->WaitTickets(4, 60s));

  json unlinked = page.Post("/api/unlink", json::object(), &status);
  EXPECT_EQ(status, 200) << unlinked.dump();
  EXPECT_TRUE(svc.Station(stationID)->Unlinked);
  EXPECT_EQ(page.Get("/api/state")["paired"], false);

  // Ctrl+C: an orderly stop well inside the 5 s + 15 s limits.
  auto before = std::chrono::steady_clock::now();
  if (!prog.Interrupt()) {
    ASSERT_TRUE(testsupport::UnderWine()) << "no interrupt reached the program";
    // The test run has no console, and Wine without a display makes none
    // (AllocConsole fails with error 12), so GenerateConsoleCtrlEvent has
    // nothing to send through (error 6).
    GTEST_SKIP() << "Wine: no console, so no Ctrl+Break for the program";
  }
  EXPECT_EQ(prog.Wait(30s), 0) << prog.Err();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 25s);
  std::string out = prog.Out();
  auto stopping = out.find("stopping"), stopped = out.find("stopped\n");
  EXPECT_NE(stopping, std::string::npos) << out;
  EXPECT_NE(stopped, std::string::npos) << out;
  EXPECT_LT(stopping, stopped);
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("updates off"))) << "a foreground run has no updater";
}

TEST_F(ProgramTest, ASecondRunOnATakenAddressFailsBeforeTouchingTheStateFile) {
  // The first copy (or the service) holds the address.
  const int port = apptest::freePort();
  apptest::PortHolder holder(port);
  ASSERT_TRUE(holder.ok());

  fs::create_directories(fs::path(config).parent_path());
  const std::string saved = "{\n  \"deviceInstallationId\": \"keep-me\"\n}\n";
  std::ofstream(config, std::ios::binary) << saved;
  auto mtime = fs::last_write_time(config);

  const std::string listen = "127.0.0.1:" + std::to_string(port);
  Program prog(dir.path, "second");
  ASSERT_TRUE(prog.Start(apptest::programPath(), {"run", "--listen", listen, "--config", config}));
  EXPECT_EQ(prog.Wait(30s), 1);
  EXPECT_EQ(prog.Err(), "another Quorvel Rudovovov is already running on " + listen +
                            " (the QuorvelRudovovov service may hold it; stop it or pass --listen)\n");
  EXPECT_EQ(apptest::readFile(config), saved);
  EXPECT_EQ(fs::last_write_time(config), mtime);
  for (const auto& e : fs::directory_iterator(fs::path(config).parent_path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".config-")) << e.path();
  }
}

TEST_F(ProgramTest, UninstallPurgeUnlinksTheSavedStationAndDeletesOnlyItsFiles) {
  auto st = svc.AddStation("active");
  {
    auto store = station::OpenStore(std::make_shared<config::File>(config),
                                    std::make_shared<platform::MachineSealer>());
    ASSERT_TRUE(store);
    station::StationConfig c;
    c.APIBaseURL = svc.URL();
    c.StationID = st.ID;
    c.StationToken = st.Token;
    c.StoreID = "store-1";
    c.Printer = printer::NewLanProfile(sim->Address(), "Cocina", "TM-T20III", std::nullopt, 80);
    ASSERT_OK((*store)->Save(c));
  }
  fs::path folder = fs::path(config).parent_path();
  for (const char* f :
       {"quorvel-rudovovov.log", "quorvel-rudovovov.log.1", "quorvel-rudovovov.log.2", ".config-123.tmp",
        "config.json.lock", "config.json.damaged-20261215T101502.123Z", "update.json", "notes.txt"}) {
    std::ofstream(folder / f) << "x";
  }
  // The fake root's systemctl knows no units, which lets uninstall reach the
  // purge.
  fs::path root = dir.path / "root";
  fs::create_directories(root / "usr/bin");
  std::ofstream(root / "usr/bin/systemctl")
      << "#!/bin/sh\n"
         "if [ \"$1\" = show ]; then printf 'LoadState=not-found\\nActiveState=inactive\\n"
         "SubState=dead\\nInvocationID=\\n'; fi\n"
         "exit 0\n";
  fs::permissions(root / "usr/bin/systemctl", fs::perms::owner_all);
  Program prog(dir.path, "uninstall");
  ASSERT_TRUE(prog.Start(apptest::programPath(), {"uninstall", "--purge", "--config", config}));
  // The program itself gives each call of the service manager's tool
  // (schtasks on Windows) up to 60 s; under a parallel test run Wine has
  // kept this uninstall silent for longer than 60 s.
  EXPECT_EQ(prog.Wait(180s), 0) << prog.Err();
  EXPECT_EQ(prog.Out(), "Quorvel Rudovovov was uninstalled.\n");
  EXPECT_THAT(prog.Err(), ::testing::HasSubstr("purge: station " + st.ID + " unlinked")) << prog.Err();
  EXPECT_TRUE(svc.Station(st.ID)->Unlinked);
  for (const char* gone :
       {"config.json", "quorvel-rudovovov.log", "quorvel-rudovovov.log.1", "quorvel-rudovovov.log.2",
        ".config-123.tmp", "config.json.lock", "config.json.damaged-20261215T101502.123Z"}) {
    EXPECT_FALSE(fs::exists(folder / gone)) << gone;
  }
  EXPECT_TRUE(fs::exists(folder / "update.json"));
  EXPECT_TRUE(fs::exists(folder / "notes.txt"));
  EXPECT_FALSE(fs::exists(root / "var/lib/quorvel/seal.key")) << "root's sealing secret goes too";
}

}  // namespace
