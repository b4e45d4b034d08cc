// The intent mark across a kill of a real station process (runner-harness),
// on loopback with the fake ordering service and the printer simulator.
// Killed between a ticket's bytes and its printed mark, the station prints
// the job again under the duplicate banner; killed before the mark was
// saved, it prints the job again plain. The service hears "printed" once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "src/printer/banner.h"
#include "tests/runner/fakes.h"
#include "tests/runner/harness_process.h"
#include "tests/support/eventually.h"
#include "tests/support/expect_ok.h"
#include "tools/escpos-printer-sim/escpos_sim.h"
#include "tools/fake-ordering-service/fake_service.h"

namespace station {
namespace {

using namespace station::testing;
using testsupport::Eventually;
using namespace std::chrono_literals;

class KilledStation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HarnessProcess::Built()) GTEST_SKIP() << "runner-harness not built at " << HarnessProcess::Program();
    ASSERT_EQ(svc.Start(), "");
    station = svc.AddStation("active");
    svc.SetNextPoll(station.ID, 1000);
    // A printer that answers no status: a ticket counts as printed after
    // the settle pause, which these tests stretch to hold the printed mark
    // back. (A printer that confirms holds it back until its reply.)
    escpos::SimOptions o;
    o.StatusReplies.clear();
    o.TransmitStatus = false;
    o.ProcessID = false;
    auto s = escpos::Simulator::Start(o);
    ASSERT_TRUE(s.has_value());
    sim = std::move(*s);
    auto store = OpenTestStore(state, proc.Sealer());
    ASSERT_TRUE(store);
    ASSERT_OK(
        store->Save(Station(station.ID, station.Token, LanProfile(sim->Address(), "X5E1234567"), svc.URL())));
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
    ASSERT_TRUE(proc.Spawn());
    ASSERT_TRUE(Eventually([&] { return printedOutcomes(job) == 1; }, 20s)) << proc.Log();
    proc.Stop();
    ASSERT_TRUE(sim->WaitTickets(2, 5s));
  }

  TempDir dir;
  fake::Service svc;
  fake::StationInfo station;
  std::unique_ptr<escpos::Simulator> sim;
  HarnessProcess proc{dir.path.string()};  // ends first, while the service and printer still answer
  const std::string& state = proc.state;
};

TEST_F(KilledStation, BetweenTheBytesAndThePrintedMarkPrintsAgainMarked) {
  const std::string ticket = "Pedido A1\n1 x Provoleta\n\n\n\x1dV\x41\x03";
  const std::string job = enqueue(ticket);
  // A long pause after the last byte holds the printed mark back.
  ASSERT_TRUE(proc.Spawn({"--settle-ms", "20000"}));
  ASSERT_TRUE(Eventually([&] { return ReadAll(state).find("\"intents\"") != std::string::npos; }, 15s))
      << proc.Log();
  std::this_thread::sleep_for(1500ms);  // the bytes follow the mark at once
  ASSERT_THAT(ReadAll(state), ::testing::HasSubstr("\"printed\": []")) << "printed mark saved too early";
  EXPECT_TRUE(proc.KillHard());
  ASSERT_TRUE(sim->WaitTickets(1, 5s));
  ASSERT_EQ(sim->Tickets()[0].Raw, ticket) << "the bytes went out before the kill";
  EXPECT_TRUE(svc.Outcomes().empty());

  restartUntilReported(job);
  EXPECT_EQ(sim->Tickets()[1].Raw, std::string(printer::DuplicateBanner()) + ticket);
  EXPECT_EQ(svc.Outcomes().size(), 1u);
  EXPECT_THAT(ReadAll(state), ::testing::Not(::testing::HasSubstr("\"intents\"")))
      << "the printed mark settles the job";
}

TEST_F(KilledStation, BeforeTheMarkWasSavedPrintsAgainPlain) {
  // The printer refuses connections, so the job waits for it and nothing of
  // it is sent when the process dies.
  ASSERT_OK(sim->SetRefusing(true));
  const std::string ticket = "Pedido A1\n1 x Empanada\n\n\n\x1dV\x41\x03";
  const std::string job = enqueue(ticket);
  ASSERT_TRUE(proc.Spawn());
  ASSERT_TRUE(
      Eventually([&] { return proc.Log().find("job " + job + " #1 starts") != std::string::npos; }, 15s))
      << proc.Log();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(proc.KillHard());
  EXPECT_THAT(ReadAll(state), ::testing::Not(::testing::HasSubstr("\"intents\"")));

  ASSERT_OK(sim->SetRefusing(false));
  svc.ExpireLeases();
  ASSERT_TRUE(proc.Spawn());
  ASSERT_TRUE(Eventually([&] { return printedOutcomes(job) == 1; }, 20s)) << proc.Log();
  proc.Stop();
  ASSERT_TRUE(sim->WaitTickets(1, 5s));
  ASSERT_EQ(sim->Tickets().size(), 1u);
  EXPECT_EQ(sim->Tickets()[0].Raw, ticket);
}

}  // namespace
}  // namespace station
