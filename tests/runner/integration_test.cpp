// The station end to end on loopback: the real store on a temporary state
// file, the station client against the fake ordering service, and the LAN
// printer against the ESC/POS simulator. Poll waits are capped (the service's
// intervals still drive the schedule on fake time) so each test stays within
// a few seconds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <thread>

#include "src/http/client.h"
#include "src/printer/lan_printer.h"
#include "src/station/client.h"
#include "tests/runner/fakes.h"
#include "tools/escpos-printer-sim/escpos_sim.h"
#include "tools/fake-ordering-service/fake_service.h"

extern char** environ;

namespace station {
namespace {

using namespace station::testing;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 8s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

std::string ticketBytes(int n) { return fmt::format("ticket-{:03}\n", n); }

// Reports never reach the service while Lose is set.
class LossyAPI : public StationAPI {
 public:
  explicit LossyAPI(StationAPI& inner) : inner_(inner) {}
  ClaimOutcome Claim(const core::Context& ctx, const Credentials& c, const printer::Status& st) override {
    claims++;
    return inner_.Claim(ctx, c, st);
  }
  ReportResult Report(const core::Context& ctx, const Credentials& c, const PendingReport& r,
                      int64_t timeoutMs) override {
    if (Lose) {
      lost++;
      return ReportResult{};  // retry
    }
    passed++;
    return inner_.Report(ctx, c, r, timeoutMs);
  }
  core::Result<StationView> UpdatePrinter(const core::Context& ctx, const Credentials& c,
                                          const printer::Profile& p) override {
    return inner_.UpdatePrinter(ctx, c, p);
  }
  std::atomic<bool> Lose{false};
  std::atomic<int> lost{0};
  std::atomic<int> passed{0};  // reports handed to the service
  std::atomic<int> claims{0};

 private:
  StationAPI& inner_;
};

class StationIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(svc.Start(), "");
    station = svc.AddStation("active");
    svc.SetNextPoll(station.ID, 1000);
    sim = startSim("127.0.0.1:0");
    ASSERT_TRUE(sim);
    http.emplace();
    client.HTTP = &*http;
    client.AppVersion = "test";
    lan.Dial = printer::DefaultDialer();
    lan.ConnectTimeout = 1000ms;
    lan.Now = clock.WallFn();
  }
  void TearDown() override {
    if (runner) runner->Stop()->WaitFor(core::Context(), 20s);
    runner.reset();
  }

  std::unique_ptr<escpos::Simulator> startSim(const std::string& listen, escpos::SimOptions o = {}) {
    o.Listen = listen;
    auto s = escpos::Simulator::Start(o);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
    return s ? std::move(*s) : nullptr;
  }
  printer::Profile simProfile(const escpos::Simulator& s) { return LanProfile(s.Address(), "X5E1234567"); }
  void seed(const std::string& path, std::shared_ptr<platform::Sealer> sealer) {
    auto st = OpenTestStore(path, sealer);
    ASSERT_TRUE(st);
    ASSERT_FALSE(st->Save(Station(station.ID, station.Token, simProfile(*sim), svc.URL())));
  }
  void startRunner(StationAPI& api, Rescanner rescan = nullptr) {
    if (!store) store = OpenTestStore(dir.path + "/config.json", sealer);
    RunnerOptions o;
    o.Store = store.get();
    o.API = &api;
    o.Printer = &lan;
    o.Rescan = std::move(rescan);
    o.Logf = log.fn();
    o.Now = clock.WallFn();
    o.Sleep = [this](const core::Context& ctx, core::Millis d, core::WakeQueue& wake) {
      clock.Advance(d);
      (void)wake.WaitFor(ctx, std::min(d, realCap));
    };
    runner = NewRunner(o);
    runner->Start();
  }
  void enqueue(int from, int to) {
    for (int i = from; i < to; i++) {
      fake::NewJob j;
      j.StationID = station.ID;
      j.ShortCode = std::to_string(i);
      j.Escpos = ticketBytes(i);
      ASSERT_FALSE(svc.Enqueue(j).empty());
    }
  }
  std::map<std::string, int> outcomes(const std::string& result = "printed") {
    std::map<std::string, int> m;
    for (const auto& o : svc.Outcomes()) {
      if (o.Result == result) m[o.JobID]++;
    }
    return m;
  }
  // How many times each ticket came out of the printer(s).
  static std::map<std::string, int> printedCounts(const std::vector<escpos::Ticket>& tickets) {
    std::map<std::string, int> m;
    for (const auto& t : tickets) {
      if (!t.Raw.empty()) m[t.Raw]++;
    }
    return m;
  }

  core::FakeClock clock;
  TempDir dir;
  fake::Service svc;
  fake::StationInfo station;
  std::unique_ptr<escpos::Simulator> sim;
  std::optional<http::Client> http;
  Client client;
  // Owned by the fixture, not the test body: the runner's final report pass
  // runs in TearDown, after the body's locals are gone.
  ClientAPI api{client};
  printer::LanPrinter lan{std::make_shared<printer::Locks>()};
  std::shared_ptr<platform::MemorySealer> sealer = std::make_shared<platform::MemorySealer>();
  std::shared_ptr<Store> store;
  LogSink log;
  core::Millis realCap{20};
  std::unique_ptr<Runner> runner;
};

TEST_F(StationIntegration, StreamOfJobsPrintedOnceInOrderAndReported) {
  seed(dir.path + "/config.json", sealer);
  enqueue(0, 8);
  startRunner(api);
  ASSERT_TRUE(eventually([&] { return outcomes().size() == 8; }, 15s));
  // A ticket is complete once the simulator saw its connection end.
  ASSERT_TRUE(sim->WaitTickets(8, 5s));
  std::vector<std::string> order;
  for (const auto& t : sim->Tickets()) {
    if (!t.Raw.empty()) order.push_back(t.Raw);
  }
  std::vector<std::string> want;
  for (int i = 0; i < 8; i++) want.push_back(ticketBytes(i));
  EXPECT_EQ(order, want);
  for (const auto& [job, n] : outcomes()) EXPECT_EQ(n, 1) << job;
  // The last answer may still be on its way back to the runner.
  EXPECT_TRUE(eventually([&] { return store->PendingReports().empty(); }));
  EXPECT_EQ(Headline(runner->Snapshot()).Line, "printing");
  EXPECT_EQ(runner->Snapshot().Printed, 8);
}

TEST_F(StationIntegration, StopWithASilentServiceEndsInBoundedTimeAndKeepsTheOutcomes) {
  seed(dir.path + "/config.json", sealer);
  ClientAPI inner(client);
  LossyAPI api(inner);
  api.Lose = true;
  enqueue(0, 3);
  startRunner(api);
  ASSERT_TRUE(eventually([&] { return store->PendingReports().size() == 3 && sim->Tickets().size() == 3; }));
  // The service now holds report answers far past the client's own limits:
  // the next flush's first report and the final pass's first report.
  svc.DelayNext("report", 2, 120s);
  const int before = api.passed;
  api.Lose = false;
  runner->Wake();
  ASSERT_TRUE(eventually([&] { return api.passed > before; }));
  const auto t0 = std::chrono::steady_clock::now();
  auto done = runner->Stop();
  // The flush ends with the stop; the final pass gives its first report 5 s.
  ASSERT_TRUE(done->WaitFor(core::Context(), 14s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 14s);
  EXPECT_EQ(store->PendingReports().size(), 3u) << "undelivered outcomes stay persisted";
  EXPECT_GE(log.count("final results: 0 answered, 3 still pending"), 1);

  // The next start delivers them, printing nothing again. A delay the final
  // pass did not reach must not hold them.
  svc.ClearRules("report");
  startRunner(api);
  ASSERT_TRUE(eventually([&] { return outcomes().size() == 3 && store->PendingReports().empty(); }, 15s));
  EXPECT_EQ(printedCounts(sim->Tickets()),
            (std::map<std::string, int>{{ticketBytes(0), 1}, {ticketBytes(1), 1}, {ticketBytes(2), 1}}));
  // The runner's final pass uses this body's APIs: end it while they live.
  ASSERT_TRUE(runner->Stop()->WaitFor(core::Context(), 20s));
  runner.reset();
}

TEST_F(StationIntegration, LostReportsAreSentAgainNeverPrintedAgain) {
  seed(dir.path + "/config.json", sealer);
  ClientAPI inner(client);
  LossyAPI api(inner);
  api.Lose = true;
  enqueue(0, 1);
  startRunner(api);
  ASSERT_TRUE(eventually([&] { return sim->Tickets().size() >= 1 && api.lost >= 1; }));
  // The lease runs out without an outcome: the service offers the same attempt again.
  svc.ExpireLeases();
  ASSERT_TRUE(eventually([&] { return log.count("1 reported again") >= 1; }));
  api.Lose = false;
  ASSERT_TRUE(eventually([&] { return outcomes().size() == 1; }));
  EXPECT_EQ(printedCounts(sim->Tickets()), (std::map<std::string, int>{{ticketBytes(0), 1}}));
  ASSERT_EQ(svc.Outcomes().size(), 1u);
  EXPECT_EQ(svc.Outcomes()[0].Attempt, 1);
  EXPECT_TRUE(eventually([&] { return store->PendingReports().empty(); }));
  ASSERT_TRUE(runner->Stop()->WaitFor(core::Context(), 20s));
  runner.reset();
}

TEST_F(StationIntegration, NewRunnerOnTheSameFileInTheMiddleOfABatch) {
  seed(dir.path + "/config.json", sealer);
  enqueue(0, 6);
  startRunner(api);
  ASSERT_TRUE(eventually([&] { return sim->Tickets().size() >= 2; }));
  ASSERT_TRUE(runner->Stop()->WaitFor(core::Context(), 20s));
  runner.reset();
  store.reset();
  svc.ExpireLeases();  // what the rest of the batch would see after its lease
  startRunner(api);    // a new store and runner on the same file
  ASSERT_TRUE(eventually([&] { return outcomes().size() == 6; }, 15s));
  ASSERT_TRUE(sim->WaitTickets(6, 5s));
  auto counts = printedCounts(sim->Tickets());
  EXPECT_EQ(counts.size(), 6u);
  for (const auto& [t, n] : counts) EXPECT_EQ(n, 1) << t;
}

TEST_F(StationIntegration, PrinterMovesAndIsFoundBySerial) {
  seed(dir.path + "/config.json", sealer);
  std::string newAddress;
  std::atomic<int> searches{0};
  Rescanner rescan = [&](const core::Context&, const printer::Profile&) {
    searches++;
    printer::Discovered d;
    d.Transport = "lan";
    d.Address = newAddress;
    d.Identity = printer::Identity{.Serial = "X5E1234567"};
    return std::vector<printer::Discovered>{d};
  };
  sim->Stop();
  auto moved = startSim("127.0.0.2:0");
  ASSERT_TRUE(moved);
  newAddress = moved->Address();
  startRunner(api, rescan);
  ASSERT_TRUE(eventually([&] { return store->Load().Config.Printer.Address == newAddress; }));
  EXPECT_EQ(searches.load(), 1);
  EXPECT_EQ(log.count("rescanning by identity"), 1);
  ASSERT_TRUE(eventually([&] {
    auto st = svc.Station(station.ID);
    return st && st->Printer.is_object() && st->Printer.value("address", "") == newAddress;
  })) << "the service receives the new address";
  EXPECT_TRUE(eventually([&] { return !store->Load().Config.AddressPendingSync; }));
  enqueue(0, 1);
  ASSERT_TRUE(eventually([&] { return outcomes().size() == 1; }));
  ASSERT_TRUE(moved->WaitTickets(1, 5s));
  EXPECT_EQ(printedCounts(moved->Tickets()), (std::map<std::string, int>{{ticketBytes(0), 1}}));
}

TEST_F(StationIntegration, RevocationClearsTheStation) {
  seed(dir.path + "/config.json", sealer);
  startRunner(api);
  ASSERT_TRUE(eventually([&] { return runner->Snapshot().LastPollAt.has_value(); }));
  svc.Revoke(station.ID);
  ASSERT_TRUE(eventually([&] { return !runner->Running(); }));
  EXPECT_EQ(Headline(runner->Snapshot()).Line, "revoked");
  EXPECT_FALSE(store->HasConfig());
}

TEST_F(StationIntegration, StandbyPrintsNothing) {
  seed(dir.path + "/config.json", sealer);
  svc.SetRole(station.ID, "standby");
  enqueue(0, 2);
  startRunner(api);
  ASSERT_TRUE(eventually([&] { return Headline(runner->Snapshot()).Line == "standby"; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(printedCounts(sim->Tickets()).empty());
  EXPECT_TRUE(svc.Outcomes().empty());
}

TEST_F(StationIntegration, PaperOutFailsTheBatchWithOnePrintAttempt) {
  seed(dir.path + "/config.json", sealer);
  escpos::SimOptions o;
  o.StatusReplies = {{1, 0x16}, {2, 0x12}, {4, 0x12 | 0x60}};  // paper end
  sim->Stop();
  sim = startSim(sim->Address(), o);
  ASSERT_TRUE(sim);
  enqueue(0, 3);
  realCap = 2000ms;  // one iteration to look at
  startRunner(api);
  ASSERT_TRUE(eventually([&] { return outcomes("failed").size() == 3; }));
  // One status check for the claim, one print attempt for the whole batch.
  EXPECT_EQ(sim->Connections(), 2);
  for (const auto& out : svc.Outcomes()) EXPECT_EQ(out.Error, "paper_out");
  EXPECT_TRUE(printedCounts(sim->Tickets()).empty());
  State st = runner->Snapshot();
  EXPECT_EQ(st.Failed, 3);
  EXPECT_EQ(Headline(st).Line, "paper_out");
}

// The process running the station is killed with SIGKILL while a job waits
// for a busy printer, and started again on the same state file.
TEST_F(StationIntegration, KilledProcessRestartsWithoutPrintingTwice) {
  const std::string harness = std::string(QR_BIN_DIR) + "/runner-harness";
  if (access(harness.c_str(), X_OK) != 0) GTEST_SKIP() << "runner-harness not built at " << harness;
  const std::string state = dir.path + "/config.json";
  const std::string key = dir.path + "/seal.key";
  const std::string machine = dir.path + "/machine-id";
  std::ofstream(machine) << "0123456789abcdef0123456789abcdef\n";
  seed(state, std::make_shared<platform::MachineSealer>(
                  platform::MachineSealerOptions{.KeyPath = key, .MachineIDPath = machine, .Entropy = ""}));
  const std::string logPath = dir.path + "/harness.log";
  auto spawn = [&] {
    std::vector<std::string> args = {harness,        "--state", state,           "--key", key,
                                     "--machine-id", machine,   "--max-wait-ms", "50"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, harness.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  };
  enqueue(0, 2);
  pid_t pid = spawn();
  ASSERT_TRUE(eventually([&] { return sim->Tickets().size() >= 2 && outcomes().size() >= 2; }, 15s));
  // The printer turns busy before the next jobs exist, so the next job waits
  // for it and nothing of it is written when the process dies.
  sim->SetRefusing(true);
  enqueue(2, 5);
  ASSERT_TRUE(eventually(
      [&] {
        auto jobs = svc.Jobs();
        return std::count_if(jobs.begin(), jobs.end(),
                             [](const fake::JobInfo& j) { return j.State == "leased"; }) == 3;
      },
      10s));
  std::this_thread::sleep_for(300ms);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  sim->SetRefusing(false);
  svc.ExpireLeases();
  pid = spawn();
  bool all = eventually([&] { return outcomes().size() == 5; }, 20s);
  kill(pid, SIGTERM);
  waitpid(pid, &status, 0);
  ASSERT_TRUE(all) << "outcomes: " << outcomes().size();
  ASSERT_TRUE(sim->WaitTickets(5, 5s));
  auto counts = printedCounts(sim->Tickets());
  EXPECT_EQ(counts.size(), 5u);
  for (const auto& [t, n] : counts) {
    EXPECT_EQ(n, 1) << t << "\n"
                    << [&] {
                         std::ifstream in(logPath);
                         return std::string(std::istreambuf_iterator<char>(in), {});
                       }();
  }
}

}  // namespace
}  // namespace station
