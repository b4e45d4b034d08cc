// The station end to end on loopback: the real store on a temporary state
// file, the station client against the fake ordering service, and the LAN
// printer against the ESC/POS simulator. Poll waits are capped (the service's
// intervals still drive the schedule on fake time) so each test stays within
// a few seconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "src/http/client.h"
#include "src/printer/lan_printer.h"
#include "src/station/client/client.h"
#include "tests/runner/fakes.h"
#include "tests/runner/harness_process.h"
#include "tests/support/eventually.h"
#include "tests/support/expect_ok.h"
#include "tools/escpos-printer-sim/escpos_sim.h"
#include "tools/fake-ordering-service/fake_service.h"

namespace station {
namespace {

using testsupport::Eventually;

using namespace station::testing;
using namespace std::chrono_literals;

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
    ASSERT_OK(st->Save(Station(station.ID, station.Token, simProfile(*sim), svc.URL())));
  }
  void startRunner(StationAPI& api, Rescanner rescan = nullptr) {
    if (!store) store = OpenTestStore(dir.File("config.json"), sealer);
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
  // Claims the service has answered so far.
  int claimsAnswered() {
    int n = 0;
    for (const auto& r : svc.Requests()) n += r.Endpoint == "claim" && r.Status != 0;
    return n;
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
  seed(dir.File("config.json"), sealer);
  enqueue(0, 8);
  startRunner(api);
  ASSERT_TRUE(Eventually([&] { return outcomes().size() == 8; }, 15s));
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
  EXPECT_TRUE(Eventually([&] { return store->PendingReports().empty(); }));
  EXPECT_EQ(Headline(runner->Snapshot()).Line, "printing");
  EXPECT_EQ(runner->Snapshot().Printed, 8);
}

TEST_F(StationIntegration, StopWithASilentServiceEndsInBoundedTimeAndKeepsTheOutcomes) {
  seed(dir.File("config.json"), sealer);
  ClientAPI inner(client);
  LossyAPI api(inner);
  api.Lose = true;
  enqueue(0, 3);
  startRunner(api);
  ASSERT_TRUE(Eventually([&] { return store->PendingReports().size() == 3 && sim->Tickets().size() == 3; }));
  // The service now holds report answers far past the client's own limits:
  // the next flush's first report and the final pass's first report.
  svc.DelayNext("report", 2, 120s);
  const int before = api.passed;
  api.Lose = false;
  runner->Wake();
  ASSERT_TRUE(Eventually([&] { return api.passed > before; }));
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
  ASSERT_TRUE(Eventually([&] { return outcomes().size() == 3 && store->PendingReports().empty(); }, 15s));
  EXPECT_EQ(printedCounts(sim->Tickets()),
            (std::map<std::string, int>{{ticketBytes(0), 1}, {ticketBytes(1), 1}, {ticketBytes(2), 1}}));
  // The runner's final pass uses this body's APIs: end it while they live.
  ASSERT_TRUE(runner->Stop()->WaitFor(core::Context(), 20s));
  runner.reset();
}

TEST_F(StationIntegration, LostReportsAreSentAgainNeverPrintedAgain) {
  seed(dir.File("config.json"), sealer);
  ClientAPI inner(client);
  LossyAPI api(inner);
  api.Lose = true;
  enqueue(0, 1);
  startRunner(api);
  ASSERT_TRUE(Eventually([&] { return sim->Tickets().size() >= 1 && api.lost >= 1; }));
  // The lease runs out without an outcome: the service offers the same attempt again.
  svc.ExpireLeases();
  ASSERT_TRUE(Eventually([&] { return log.count("1 reported again") >= 1; }));
  api.Lose = false;
  ASSERT_TRUE(Eventually([&] { return outcomes().size() == 1; }));
  EXPECT_EQ(printedCounts(sim->Tickets()), (std::map<std::string, int>{{ticketBytes(0), 1}}));
  ASSERT_EQ(svc.Outcomes().size(), 1u);
  EXPECT_EQ(svc.Outcomes()[0].Attempt, 1);
  EXPECT_TRUE(Eventually([&] { return store->PendingReports().empty(); }));
  ASSERT_TRUE(runner->Stop()->WaitFor(core::Context(), 20s));
  runner.reset();
}

TEST_F(StationIntegration, NewRunnerOnTheSameFileInTheMiddleOfABatch) {
  seed(dir.File("config.json"), sealer);
  enqueue(0, 6);
  startRunner(api);
  ASSERT_TRUE(Eventually([&] { return sim->Tickets().size() >= 2; }));
  ASSERT_TRUE(runner->Stop()->WaitFor(core::Context(), 20s));
  runner.reset();
  store.reset();
  svc.ExpireLeases();  // what the rest of the batch would see after its lease
  startRunner(api);    // a new store and runner on the same file
  ASSERT_TRUE(Eventually([&] { return outcomes().size() == 6; }, 15s));
  ASSERT_TRUE(sim->WaitTickets(6, 5s));
  auto counts = printedCounts(sim->Tickets());
  EXPECT_EQ(counts.size(), 6u);
  for (const auto& [t, n] : counts) EXPECT_EQ(n, 1) << t;
}

TEST_F(StationIntegration, PrinterMovesAndIsFoundBySerial) {
  seed(dir.File("config.json"), sealer);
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
  ASSERT_TRUE(Eventually([&] { return store->Load().Config.Printer.Address == newAddress; }));
  EXPECT_EQ(searches.load(), 1);
  EXPECT_EQ(log.count("rescanning by identity"), 1);
  ASSERT_TRUE(Eventually([&] {
    auto st = svc.Station(station.ID);
    return st && st->Printer.is_object() && st->Printer.value("address", "") == newAddress;
  })) << "the service receives the new address";
  EXPECT_TRUE(Eventually([&] { return !store->Load().Config.AddressPendingSync; }));
  enqueue(0, 1);
  ASSERT_TRUE(Eventually([&] { return outcomes().size() == 1; }));
  ASSERT_TRUE(moved->WaitTickets(1, 5s));
  EXPECT_EQ(printedCounts(moved->Tickets()), (std::map<std::string, int>{{ticketBytes(0), 1}}));
}

TEST_F(StationIntegration, RevocationClearsTheStation) {
  seed(dir.File("config.json"), sealer);
  startRunner(api);
  ASSERT_TRUE(Eventually([&] { return runner->Snapshot().LastPollAt.has_value(); }));
  svc.Revoke(station.ID);
  ASSERT_TRUE(Eventually([&] { return !runner->Running(); }));
  EXPECT_EQ(Headline(runner->Snapshot()).Line, "revoked");
  EXPECT_FALSE(store->HasConfig());
}

TEST_F(StationIntegration, StandbyPrintsNothing) {
  seed(dir.File("config.json"), sealer);
  svc.SetRole(station.ID, "standby");
  enqueue(0, 2);
  startRunner(api);
  ASSERT_TRUE(Eventually([&] { return Headline(runner->Snapshot()).Line == "standby"; }));
  // A few more polls as a standby, each a chance to take the queued jobs.
  const int before = claimsAnswered();
  ASSERT_TRUE(Eventually([&] { return claimsAnswered() >= before + 3; }));
  EXPECT_TRUE(printedCounts(sim->Tickets()).empty());
  EXPECT_TRUE(svc.Outcomes().empty());
  for (const auto& j : svc.Jobs()) EXPECT_EQ(j.State, "queued") << j.JobID;
}

TEST_F(StationIntegration, PaperOutFailsTheBatchWithOnePrintAttempt) {
  seed(dir.File("config.json"), sealer);
  escpos::SimOptions o;
  o.StatusReplies = {{1, 0x16}, {2, 0x12}, {4, 0x12 | 0x60}};  // paper end
  sim->Stop();
  sim = startSim(sim->Address(), o);
  ASSERT_TRUE(sim);
  enqueue(0, 3);
  realCap = 2000ms;  // one iteration to look at
  startRunner(api);
  ASSERT_TRUE(Eventually([&] { return outcomes("failed").size() == 3; }));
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
  if (!HarnessProcess::Built()) GTEST_SKIP() << "runner-harness not built at " << HarnessProcess::Program();
  HarnessProcess proc(dir.path.string());
  seed(proc.state, proc.Sealer());
  enqueue(0, 2);
  ASSERT_TRUE(proc.Spawn());
  ASSERT_TRUE(Eventually([&] { return sim->Tickets().size() >= 2 && outcomes().size() >= 2; }, 15s));
  // The printer turns busy before the next jobs exist, so the next job waits
  // for it and nothing of it is written when the process dies.
  ASSERT_OK(sim->SetRefusing(true));
  enqueue(2, 5);
  ASSERT_TRUE(Eventually(
      [&] {
        auto jobs = svc.Jobs();
        return std::count_if(jobs.begin(), jobs.end(),
                             [](const fake::JobInfo& j) { return j.State == "leased"; }) == 3;
      },
      10s));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(proc.KillHard());

  ASSERT_OK(sim->SetRefusing(false));
  svc.ExpireLeases();
  ASSERT_TRUE(proc.Spawn());
  bool all = Eventually([&] { return outcomes().size() == 5; }, 20s);
  proc.Stop();
  ASSERT_TRUE(all) << "outcomes: " << outcomes().size();
  ASSERT_TRUE(sim->WaitTickets(5, 5s));
  auto counts = printedCounts(sim->Tickets());
  EXPECT_EQ(counts.size(), 5u);
  for (const auto& [t, n] : counts) {
    EXPECT_EQ(n, 1) << t << "\n" << proc.Log();
  }
}

}  // namespace
}  // namespace station
