// The intent mark across a kill of a real station process (runner-harness),
// on loopback with the fake ordering service and the printer simulator.
// Killed between a ticket's bytes and its printed mark, the station prints
// the job again under the duplicate banner; killed before the mark was
// saved, it prints the job again plain. The service hears "printed" once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "src/printer/banner.h"
#include "tests/runner/fakes.h"
#include "tools/escpos-printer-sim/escpos_sim.h"
#include "tools/fake-ordering-service/fake_service.h"

extern char** environ;

namespace station {
namespace {

using namespace station::testing;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class KilledStation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(harness.c_str(), X_OK) != 0) GTEST_SKIP() << "runner-harness not built at " << harness;
    ASSERT_EQ(svc.Start(), "");
    station = svc.AddStation("active");
    svc.SetNextPoll(station.ID, 1000);
    auto s = escpos::Simulator::Start({});
    ASSERT_TRUE(s.has_value());
    sim = std::move(*s);
    std::ofstream(machine) << "0123456789abcdef0123456789abcdef\n";
    auto sealer = std::make_shared<platform::MachineSealer>(
        platform::MachineSealerOptions{.KeyPath = key, .MachineIDPath = machine, .Entropy = ""});
    auto store = OpenTestStore(state, sealer);
    ASSERT_TRUE(store);
    ASSERT_FALSE(
        store->Save(Station(station.ID, station.Token, LanProfile(sim->Address(), "X5E1234567"), svc.URL())));
  }
  void TearDown() override {
    if (pid > 0) stop();
  }

  void spawn(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {harness,        "--state", state,           "--key", key,
                                     "--machine-id", machine,   "--max-wait-ms", "50"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_EQ(posix_spawn(&pid, harness.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  void killHard() {
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = 0;
    EXPECT_TRUE(WIFSIGNALED(status));
  }
  void stop() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = 0;
  }
  std::string enqueue(const std::string& ticket) {
    fake::NewJob j;
    j.StationID = station.ID;
    j.ShortCode = "A1";
    j.Escpos = ticket;
    return svc.Enqueue(j);
  }
  int printedOutcomes(const std::string& job) {
    int n = 0;
    for (const auto& o : svc.Outcomes()) n += o.JobID == job && o.Result == "printed";
    return n;
  }
  // After the kill, the job's lease runs out and a new process takes it.
  void restartUntilReported(const std::string& job) {
    svc.ExpireLeases();
    spawn();
    ASSERT_TRUE(eventually([&] { return printedOutcomes(job) == 1; }, 20s)) << readAll(logPath);
    stop();
    ASSERT_TRUE(sim->WaitTickets(2, 5s));
  }

  const std::string harness = std::string(QR_BIN_DIR) + "/runner-harness";
  TempDir dir;
  const std::string state = dir.path + "/config.json", key = dir.path + "/seal.key",
                    machine = dir.path + "/machine-id", logPath = dir.path + "/harness.log";
  fake::Service svc;
  fake::StationInfo station;
  std::unique_ptr<escpos::Simulator> sim;
  pid_t pid = 0;
};

TEST_F(KilledStation, BetweenTheBytesAndThePrintedMarkPrintsAgainMarked) {
  const std::string ticket = "Pedido A1\n1 x Provoleta\n\n\n\x1dV\x41\x03";
  const std::string job = enqueue(ticket);
  // A long pause after the last byte holds the printed mark back.
  spawn({"--settle-ms", "20000"});
  ASSERT_TRUE(eventually([&] { return readAll(state).find("\"intents\"") != std::string::npos; }, 15s))
      << readAll(logPath);
  std::this_thread::sleep_for(1500ms);  // the bytes follow the mark at once
  ASSERT_NE(readAll(state).find("\"printed\": []"), std::string::npos) << "printed mark saved too early";
  killHard();
  ASSERT_TRUE(sim->WaitTickets(1, 5s));
  ASSERT_EQ(sim->Tickets()[0].Raw, ticket) << "the bytes went out before the kill";
  EXPECT_TRUE(svc.Outcomes().empty());

  restartUntilReported(job);
  EXPECT_EQ(sim->Tickets()[1].Raw, std::string(printer::DuplicateBanner()) + ticket);
  EXPECT_EQ(svc.Outcomes().size(), 1u);
  EXPECT_EQ(readAll(state).find("\"intents\""), std::string::npos) << "the printed mark settles the job";
}

TEST_F(KilledStation, BeforeTheMarkWasSavedPrintsAgainPlain) {
  // The printer refuses connections, so the job waits for it and nothing of
  // it is sent when the process dies.
  ASSERT_FALSE(sim->SetRefusing(true));
  const std::string ticket = "Pedido A1\n1 x Empanada\n\n\n\x1dV\x41\x03";
  const std::string job = enqueue(ticket);
  spawn();
  ASSERT_TRUE(eventually(
      [&] { return readAll(logPath).find("job " + job + " #1 starts") != std::string::npos; }, 15s))
      << readAll(logPath);
  std::this_thread::sleep_for(300ms);
  killHard();
  EXPECT_EQ(readAll(state).find("\"intents\""), std::string::npos);

  ASSERT_FALSE(sim->SetRefusing(false));
  svc.ExpireLeases();
  spawn();
  ASSERT_TRUE(eventually([&] { return printedOutcomes(job) == 1; }, 20s)) << readAll(logPath);
  stop();
  ASSERT_TRUE(sim->WaitTickets(1, 5s));
  ASSERT_EQ(sim->Tickets().size(), 1u);
  EXPECT_EQ(sim->Tickets()[0].Raw, ticket);
}

}  // namespace
}  // namespace station
