// One iteration at a time on fake time, with a real store on a temporary
// state file and fakes of the service, the printer and the printer search.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "src/core/json.h"
#include "src/printer/banner.h"
#include "src/station/runner/session.h"
#include "tests/runner/fakes.h"
#include "tests/support/expect_ok.h"

namespace station {
namespace {

using namespace station::testing;

class SessionTest : public FakeStationTest {
 protected:
  void SetUp() override {
    FakeStationTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_OK(store->Save(Station("st-1", "tok-1", LanProfile("127.0.0.1:9100"))));
    makeSession();
  }
  // The runner and the session over the current store.
  void makeSession() {
    RunnerOptions o = fakeOptions();
    o.Sleep = [this](const core::Context&, core::Millis d, core::WakeQueue&) { clock.Advance(d); };
    o.Rescan = [this](const core::Context&, const printer::Profile&) {
      rescans++;
      if (duringRescan) duringRescan();
      return found;
    };
    runner = std::make_shared<RunnerCore>(o);
    run = freshRun();
    s = std::make_unique<Session>(*runner, run);
  }

  // Makes a new run current, as Start does, without a loop task.
  std::shared_ptr<station::Run> freshRun() {
    runner->End();
    return runner->Begin()->run;
  }
  IterationResult iterate() {
    LoadResult l = store->Load();
    EXPECT_EQ(l.Kind, LoadKind::Loaded);
    if (l.Config.StationID != s->stationID) s->resetSession(l.Config);
    return s->iterate(l.Config);
  }
  void pendingReport(const std::string& job, const std::string& token) {
    PendingReport r;
    r.JobID = job;
    r.Attempt = 1;
    r.StationID = "st-1";
    r.TokenID = TokenIDOf(token);
    r.Printed = true;
    r.Retryable = true;
    r.CreatedAtMs = runner->WallMs();
    store->Record(Credentials{"st-1", "http://127.0.0.1:1", token}, r);
  }

  std::vector<printer::Discovered> found;
  int rescans = 0;
  std::function<void()> duringRescan;
  std::shared_ptr<RunnerCore> runner;
  std::shared_ptr<station::Run> run;
  std::unique_ptr<Session> s;
};

// A send that broke off after some bytes went out is reported failed as
// always; when the service offers the job again its ticket comes out under
// the duplicate banner and is reported printed as always. The page's list of
// recent tickets keeps the service's bytes without the banner.
TEST_F(SessionTest, RetryOfABrokenOffSendIsMarked) {
  printer.printScript = {
      printer::Attempt{.Result = {"unreachable", "Se cortó la conexión con la impresora"}, .Written = true},
      printer::Attempt{}};
  ClaimJob first = Job("j1", 1), again = Job("j1", 2);
  again.ShortCode = "A17";
  api.claimScript = {FakeAPI::Active({first}), FakeAPI::Active({again}), FakeAPI::ActiveNoJobs()};
  iterate();
  iterate();
  const std::string ticket =
      "Hola\n\n\x1b"
      "d";
  ASSERT_EQ(printer.prints.size(), 2u);
  EXPECT_EQ(printer.prints[0].bytes, ticket);
  EXPECT_EQ(printer.prints[1].bytes, std::string(printer::DuplicateBanner()) + ticket);
  ASSERT_EQ(api.reports.size(), 2u);
  EXPECT_EQ(api.reports[0].report, (PendingReport{"j1", 1, "st-1", TokenIDOf("tok-1"), false, "unreachable",
                                                  true, api.reports[0].report.CreatedAtMs}));
  EXPECT_EQ(api.reports[1].report, (PendingReport{"j1", 2, "st-1", TokenIDOf("tok-1"), true, "", true,
                                                  api.reports[1].report.CreatedAtMs}));
  EXPECT_FALSE(store->Uncertain("j1"));

  auto listed = recent.List("st-1", "127.0.0.1:9100");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].ShortCode, "A17");
  EXPECT_EQ(recent.Find(listed[0].ID, "st-1")->Bytes, ticket);
}

// A printer that took a ticket and did not confirm it leaves it in doubt:
// reported failed as written, the line says a marked copy is coming, and
// the service's next offer prints under the duplicate banner. The wait for
// the confirmation leaves the report its share of the lease.
TEST_F(SessionTest, AnUnconfirmedTicketIsReprintedMarked) {
  const std::string said = "La impresora no confirmó el último ticket: se va a reimprimir marcado";
  printer.printScript = {printer::Attempt{.Result = {"offline", said}, .Written = true, .Unconfirmed = true},
                         printer::Attempt{}};
  api.claimScript = {FakeAPI::Active({Job("j1", 1)}), FakeAPI::Active({Job("j1", 2)}),
                     FakeAPI::ActiveNoJobs()};
  iterate();
  State st = runner->Snapshot();
  EXPECT_EQ(Headline(st).Line, "print_failed");
  EXPECT_EQ(st.Problem, said);
  ASSERT_EQ(api.reports.size(), 1u);
  EXPECT_FALSE(api.reports[0].report.Printed);
  EXPECT_EQ(api.reports[0].report.Error, "offline");
  EXPECT_TRUE(api.reports[0].report.Retryable);
  ASSERT_EQ(printer.prints.size(), 1u);
  ASSERT_TRUE(printer.prints[0].confirmBudgetMs);
  EXPECT_EQ(*printer.prints[0].confirmBudgetMs, kDefaultLeaseMs - kConfirmReserveMs);
  // A status check that finds the printer fine says nothing of that ticket.
  clock.Advance(core::Millis(kStatusMaxAgeMs + 1));
  runner->InvalidateStatus();
  api.claimScript.push_front(FakeAPI::ActiveNoJobs());
  iterate();
  EXPECT_EQ(runner->Snapshot().Problem, said);

  iterate();
  ASSERT_EQ(printer.prints.size(), 2u);
  EXPECT_THAT(printer.prints[1].bytes, ::testing::StartsWith(printer::DuplicateBanner()));
  EXPECT_EQ(Headline(runner->Snapshot()).Line, "printing");
}

// The precheck asks less than a full check: an offline or error the full
// check found stays on the line until a full check says otherwise.
TEST_F(SessionTest, APrintsPrecheckDoesNotHideAnOfflineTheFullCheckFound) {
  bool offline = true;
  printer.statusFor = [&](const std::string&, bool) {
    printer::Status st = printer.online();
    if (offline) st.Error = "offline";
    return st;
  };
  api.claimScript = {FakeAPI::Active({Job("j1")}), FakeAPI::ActiveNoJobs()};
  iterate();
  ASSERT_EQ(printer.prints.size(), 1u) << "an offline bit alone does not stop a print";
  State st = runner->Snapshot();
  ASSERT_TRUE(st.PrinterStatus);
  EXPECT_EQ(st.PrinterStatus->Error, "offline");
  EXPECT_EQ(Headline(st).Line, "printer_offline");
  ASSERT_FALSE(api.claims.empty());
  EXPECT_EQ(api.claims.back().status.Error, "offline");

  offline = false;
  clock.Advance(core::Millis(kProblemStatusMaxAgeMs + 1));
  iterate();
  EXPECT_EQ(Headline(runner->Snapshot()).Line, "printing") << "a full check clears it";
}

// While the roll runs out, every ticket starts with a notice, the page says
// so, and the log says it once per change.
TEST_F(SessionTest, PaperNearEndPutsANoticeOnEachTicket) {
  bool low = true;
  printer.statusFor = [&](const std::string&, bool) {
    printer::Status st = printer.online();
    st.PaperNearEnd = low;
    return st;
  };
  api.claimScript = {FakeAPI::Active({Job("j1"), Job("j2")}), FakeAPI::ActiveNoJobs()};
  iterate();
  ASSERT_EQ(printer.prints.size(), 2u);
  for (const auto& p : printer.prints) EXPECT_THAT(p.bytes, ::testing::StartsWith(printer::PaperLowNotice()));
  EXPECT_TRUE(runner->Snapshot().PaperLow);
  EXPECT_EQ(Headline(runner->Snapshot()).Line, "printing") << "a warning, not a stop";
  EXPECT_EQ(log.count("printer paper is near its end"), 1);
  auto listed = recent.List("st-1", "127.0.0.1:9100");
  ASSERT_FALSE(listed.empty());
  EXPECT_THAT(recent.Find(listed[0].ID, "st-1")->Bytes,
              ::testing::Not(::testing::StartsWith(printer::PaperLowNotice())))
      << "a copy from the page is the service's ticket";

  low = false;
  clock.Advance(core::Millis(kStatusMaxAgeMs + 1));
  api.claimScript = {FakeAPI::Active({Job("j3")}), FakeAPI::ActiveNoJobs()};
  iterate();
  ASSERT_EQ(printer.prints.size(), 3u);
  EXPECT_THAT(printer.prints[2].bytes, ::testing::Not(::testing::StartsWith(printer::PaperLowNotice())));
  EXPECT_FALSE(runner->Snapshot().PaperLow);
  EXPECT_EQ(log.count("printer paper is no longer near its end"), 1);
}

// Another device at the printer's address, or a printer that answered
// before and answers nothing now: the search looks for the printer at once.
TEST_F(SessionTest, AnotherDeviceAtTheAddressStartsTheSearch) {
  const printer::Attempt other{.Result = {"offline",
                                          "En esa dirección ahora hay una HP LaserJet M404, no la "
                                          "impresora elegida (EPSON TM-T20III)."},
                               .OtherDevice = "HP LaserJet M404"};
  const printer::Attempt silent{.Result = {"offline", "La impresora dejó de responder"},
                                .NotAnswering = true};
  for (const printer::Attempt& a : {other, silent}) {
    SCOPED_TRACE(a.Result.Message);
    rescans = 0;
    s->resetPrinter("127.0.0.1:9100");
    printer.printScript = {a};
    api.claimScript = {FakeAPI::Active({Job("j-" + std::to_string(printer.prints.size()))})};
    iterate();
    EXPECT_EQ(rescans, 1);
    EXPECT_EQ(runner->Snapshot().Problem, a.Result.Message);
  }
}

TEST_F(SessionTest, PollDelays) {
  // No next-poll time: 5 s; clamped service times; 500 ms after a printed job.
  EXPECT_EQ(iterate().DelayMs, 5000);
  auto withPoll = [](int64_t ms, std::vector<ClaimJob> jobs = {}) {
    ClaimOutcome o = FakeAPI::Active(std::move(jobs));
    o.Response->NextPollMs = ms;
    return o;
  };
  api.claimScript = {withPoll(200)};
  EXPECT_EQ(iterate().DelayMs, 1000);
  api.claimScript = {withPoll(60000, {Job("j1")}), withPoll(60000)};
  IterationResult r = iterate();
  EXPECT_EQ(r.DelayMs, 500);
  EXPECT_TRUE(r.Continue);
  EXPECT_EQ(iterate().DelayMs, 60000);
  EXPECT_EQ(runner->Snapshot().Printed, 1);
  EXPECT_EQ(Headline(runner->Snapshot()).Line, "printing");
}

TEST_F(SessionTest, StatusCacheAges) {
  struct Case {
    const char* name;
    bool problem;
    bool standby;
    int64_t ageMs;
    bool measured;
  } cases[] = {
      {"online 29 s old is reused", false, false, 29000, false},
      {"online 31 s old is measured", false, false, 31000, true},
      {"problem 9 s old is reused", true, false, 9000, false},
      {"problem 11 s old is measured", true, false, 11000, true},
      {"standby 299 s old is reused", false, true, 299000, false},
      {"standby 301 s old is measured", false, true, 301000, true},
  };
  for (const auto& c : cases) {
    s->resetPrinter("127.0.0.1:9100");
    s->cycle.Role = c.standby ? "standby" : "active";
    printer.statusFor = [&](const std::string&, bool) {
      return c.problem ? FakePrinter::down("offline") : printer.online();
    };
    const printer::Profile p = LanProfile("127.0.0.1:9100");
    s->statusForClaim(p);
    size_t before = printer.checks.size();
    clock.Advance(core::Millis(c.ageMs));
    s->statusForClaim(p);
    EXPECT_EQ(printer.checks.size() - before, c.measured ? 1u : 0u) << c.name;
  }
  // After PrinterChanged the next check always measures, once.
  s->cycle.Role = "active";
  printer.statusFor = nullptr;
  const printer::Profile p = LanProfile("127.0.0.1:9100");
  s->statusForClaim(p);
  size_t before = printer.checks.size();
  runner->PrinterChanged();
  runner->PrinterChanged();
  s->statusForClaim(p);
  s->statusForClaim(p);
  EXPECT_EQ(printer.checks.size() - before, 1u);
  // A status from the future (the wall clock was set back) is measured again.
  before = printer.checks.size();
  s->statusCache->CheckedAt = clock.Wall() + std::chrono::hours(1);
  s->statusForClaim(p);
  EXPECT_EQ(printer.checks.size() - before, 1u);
  // Another address resets the cache.
  s->statusForClaim(LanProfile("127.0.0.2:9100"));
  EXPECT_EQ(printer.checks.back().address, "127.0.0.2:9100");
}

TEST_F(SessionTest, SilentPrinterBecomesConnectOnly) {
  printer.statusFor = [&](const std::string&, bool) {
    printer::Status st = printer.online();
    st.StatusSupported = false;  // connects, never answers DLE EOT
    return st;
  };
  for (int i = 0; i < 5; i++) {
    runner->InvalidateStatus();
    iterate();
  }
  std::vector<bool> asked;
  for (const auto& c : printer.checks) asked.push_back(c.ask);
  EXPECT_EQ(asked, (std::vector<bool>{true, true, true, false, false}));
  EXPECT_EQ(log.count("status checks are connect-only now"), 1);
  api.claimScript = {FakeAPI::Active({Job("j1")}), FakeAPI::ActiveNoJobs()};
  iterate();
  ASSERT_EQ(printer.prints.size(), 1u);
  EXPECT_FALSE(printer.prints[0].precheck);

  // A printer once found capable never becomes connect-only.
  s->resetPrinter("127.0.0.1:9100");
  s->recordStatus(true, printer.online());
  printer::Status silent = printer.online();
  silent.StatusSupported = false;
  for (int i = 0; i < 4; i++) s->recordStatus(true, silent);
  EXPECT_EQ(s->statusCapable, std::optional<bool>(true));
}

TEST_F(SessionTest, ThreeRefusalsRevoke) {
  struct Case {
    std::string auth;
    size_t reportsLeft;
  } cases[] = {{std::string(AuthTokenInvalid), 0}, {std::string(AuthRevoked), 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth);
    ASSERT_OK(store->Save(Station("st-1", "tok-1", LanProfile("127.0.0.1:9100"))));
    run = freshRun();
    s = std::make_unique<Session>(*runner, run);
    api.reportScript = {ReportResult{}};  // retry: the report stays pending
    pendingReport("old-job", "tok-1");
    api.claimScript = {FakeAPI::Refused(c.auth)};
    EXPECT_EQ(iterate().DelayMs, 2000);
    EXPECT_EQ(iterate().DelayMs, 5000);
    IterationResult r = iterate();
    EXPECT_FALSE(r.Continue);
    EXPECT_FALSE(store->HasConfig());
    EXPECT_EQ(store->PendingReports().size(), c.reportsLeft);
    State st = runner->Snapshot();
    EXPECT_TRUE(st.Revoked);
    EXPECT_EQ(Headline(st).Line, "revoked");
    EXPECT_FALSE(runner->Running());
    for (const auto& p : store->PendingReports()) store->Acknowledge(p);
  }
}

TEST_F(SessionTest, RevokedWhileANewerTokenIsSavedContinues) {
  api.claimScript = {FakeAPI::Refused(std::string(AuthRevoked))};
  iterate();
  iterate();
  // Pairing saved a new token meanwhile; this iteration still holds the old one.
  StationConfig old = store->Load().Config;
  ASSERT_OK(store->Save(Station("st-1", "tok-2", LanProfile("127.0.0.1:9100"))));
  IterationResult r = s->iterate(old);
  EXPECT_TRUE(r.Continue);
  EXPECT_EQ(r.DelayMs, 1000);
  EXPECT_TRUE(store->HasConfig());
  EXPECT_EQ(log.count("a new station or token is already saved"), 1);
}

TEST_F(SessionTest, JobPrintedBeforeIsReportedAgainNotPrinted) {
  ASSERT_OK(store->MarkPrinted("j1", 3, runner->WallMs()));
  api.claimScript = {FakeAPI::Active({Job("j1", 3), Job("j2")}), FakeAPI::ActiveNoJobs()};
  iterate();
  ASSERT_EQ(printer.prints.size(), 1u);
  ASSERT_EQ(api.reports.size(), 2u);
  EXPECT_EQ(api.reports[0].report.JobID, "j1");
  EXPECT_TRUE(api.reports[0].report.Printed);
  EXPECT_EQ(api.reports[1].report.JobID, "j2");
  EXPECT_TRUE(store->PendingReports().empty());
  EXPECT_TRUE(store->WasPrinted("j2", 1));
  EXPECT_EQ(log.count("batch: 1 printed, 0 failed, 0 skipped, 1 reported again"), 1);
}

// The service replays a stale attempt beside a new one: the stale one is
// only reported again; the new one is a copy the service asked for and
// prints as the service sent it, without the duplicate banner.
TEST_F(SessionTest, AStaleAttemptIsReportedAgainAndANewOnePrintsPlain) {
  ASSERT_OK(store->MarkPrinted("j1", 2, runner->WallMs()));
  api.claimScript = {FakeAPI::Active({Job("j1", 1), Job("j1", 3)}), FakeAPI::ActiveNoJobs()};
  iterate();
  ASSERT_EQ(printer.prints.size(), 1u);
  EXPECT_EQ(printer.prints[0].bytes,
            "Hola\n\n\x1b"
            "d");
  ASSERT_EQ(api.reports.size(), 2u);
  EXPECT_EQ(api.reports[0].report.Attempt, 1);
  EXPECT_TRUE(api.reports[0].report.Printed);
  EXPECT_EQ(api.reports[1].report.Attempt, 3);
  EXPECT_TRUE(api.reports[1].report.Printed);
  EXPECT_TRUE(store->WasPrinted("j1", 3));
}

TEST_F(SessionTest, PaperOutFailsTheWholeBatchWithOneContact) {
  printer::Attempt out;
  out.Result = {"paper_out", "La impresora no tiene papel"};
  out.Status = FakePrinter::down("paper_out");
  out.Status->Online = true;
  out.Status->StatusSupported = true;
  printer.printScript = {out};
  api.claimScript = {FakeAPI::Active({Job("a"), Job("b"), Job("c"), Job("d")}), FakeAPI::ActiveNoJobs()};
  iterate();
  EXPECT_EQ(printer.prints.size(), 1u);
  ASSERT_EQ(api.reports.size(), 4u);
  for (const auto& r : api.reports) {
    EXPECT_FALSE(r.report.Printed);
    EXPECT_EQ(r.report.Error, "paper_out");
  }
  State st = runner->Snapshot();
  EXPECT_EQ(st.Failed, 4);
  EXPECT_EQ(st.Problem, "La impresora no tiene papel");
  EXPECT_EQ(Headline(st).Line, "paper_out");
}

TEST_F(SessionTest, BadTicketFailsAloneAndKeepsTheProblem) {
  api.claimScript = {FakeAPI::Active({Job("bad", 1, "%%%"), Job("good")}), FakeAPI::ActiveNoJobs()};
  iterate();
  ASSERT_EQ(printer.prints.size(), 1u);
  EXPECT_EQ(printer.prints[0].bytes,
            "Hola\n\n\x1b"
            "d");
  ASSERT_EQ(api.reports.size(), 2u);
  EXPECT_EQ(api.reports[0].report.Error, "unknown");
  EXPECT_TRUE(api.reports[0].report.Retryable);
  EXPECT_TRUE(api.reports[1].report.Printed);
  EXPECT_EQ(log.count("job bad #1 has no printable bytes"), 1);
}

TEST_F(SessionTest, ShortLeaseLogsAndSkips) {
  api.claimScript = {FakeAPI::Active({Job("a")}, 15000), FakeAPI::ActiveNoJobs()};
  iterate();
  EXPECT_EQ(log.count("claimed 1 jobs with 15000 ms of lease left"), 1);
  EXPECT_EQ(log.count("lease shorter than the 20000 ms margin"), 1);
  EXPECT_EQ(log.count("batch: 1 jobs skipped, the first (a #1) with 15000 ms of lease left"), 1);
  EXPECT_TRUE(printer.prints.empty());
  EXPECT_TRUE(store->PendingReports().empty());
}

// A huge claim that the lease leaves no time for: one line for the batch,
// not one per job.
TEST_F(SessionTest, ThousandsOfSkippedJobsLogOneLine) {
  std::vector<ClaimJob> jobs;
  for (int i = 0; i < 3000; ++i) jobs.push_back(Job("j" + std::to_string(i)));
  api.claimScript = {FakeAPI::Active(jobs, 15000), FakeAPI::ActiveNoJobs()};
  iterate();
  EXPECT_TRUE(printer.prints.empty());
  EXPECT_EQ(log.count("#1 skipped"), 0) << "a line per job";
  EXPECT_EQ(log.count("batch: 3000 jobs skipped, the first (j0 #1) with 15000 ms of lease left"), 1);
  EXPECT_EQ(log.count("batch: 0 printed, 0 failed, 3000 skipped, 0 reported again"), 1);
  EXPECT_LT(log.lines.size(), 20u) << ::testing::PrintToString(log.lines);
}

// The service acknowledges nothing for hours: the waiting outcomes fill the
// ledger, and then new jobs wait (not printed, nothing recorded) while a job
// printed before is still only reported again.
TEST_F(SessionTest, AFullLedgerHoldsNewJobsWithOneLine) {
  api.reportScript = {ReportResult{}};  // retry: nothing is acknowledged
  // The waiting outcomes written straight into the state file (recording
  // them one by one would rewrite it ten thousand times).
  auto doc = core::OrderedJson::parse(**disk->Load());
  core::OrderedJson reports = core::OrderedJson::array();
  for (size_t i = 0; i < StationLedger::kMaxPending; ++i) {
    reports.push_back({{"jobId", "w" + std::to_string(i)},
                       {"attempt", 1},
                       {"stationId", "st-1"},
                       {"tokenId", TokenIDOf("tok-1")},
                       {"printed", false},
                       {"error", "offline"},
                       {"retryable", true},
                       {"createdAtMs", runner->WallMs()}});
  }
  doc["ledger"]["reports"] = std::move(reports);
  ASSERT_OK(disk->Save(doc.dump(2)));
  auto reopened = OpenStore(disk, sealer, log.fn());
  ASSERT_TRUE(reopened.has_value());
  store = *reopened;
  makeSession();
  ASSERT_TRUE(store->LedgerFull());
  ASSERT_OK(store->MarkPrinted("done", 1, runner->WallMs()));
  api.reports.clear();
  api.claimScript = {FakeAPI::Active({Job("done"), Job("a"), Job("b")}), FakeAPI::ActiveNoJobs()};
  iterate();
  EXPECT_TRUE(printer.prints.empty());
  EXPECT_EQ(log.count(fmt::format("batch: 2 jobs wait: {} outcomes are not yet acknowledged by the service",
                                  StationLedger::kMaxPending)),
            1);
  EXPECT_FALSE(store->WasPrinted("a", 1));
  EXPECT_EQ(store->PendingReports().size(), StationLedger::kMaxPending + 1) << "the report of \"done\" only";
}

TEST_F(SessionTest, FlushAtTheStartOfAnIterationGivesUpAfterThreeMisses) {
  api.reportScript = {ReportResult{}};  // retry
  for (int i = 0; i < 5; i++) pendingReport("p" + std::to_string(i), "tok-1");
  api.reports.clear();
  iterate();
  EXPECT_EQ(api.reports.size(), 3u);
  EXPECT_EQ(log.count("results: 0 answered, 5 still pending"), 1);
}

TEST_F(SessionTest, RescanAfterThreeUnreachableChecksFindsThePrinterAndSyncs) {
  printer.statusFor = [](const std::string& a, bool) {
    return a == "127.0.0.1:9100" ? FakePrinter::down("unreachable") : printer::Status{.Online = true};
  };
  printer::Discovered moved;
  moved.Transport = "lan";
  moved.Address = "127.0.0.7:9100";
  moved.Identity = printer::Identity{.Serial = "  sn-1 ", .MdnsName = "tm.local"};
  found = {moved};
  for (int i = 0; i < 3; i++) {
    runner->InvalidateStatus();
    iterate();
    EXPECT_EQ(rescans, i == 2 ? 1 : 0) << "check " << i + 1;
  }
  StationConfig cfg = store->Load().Config;
  EXPECT_EQ(cfg.Printer.Address, "127.0.0.7:9100");
  EXPECT_FALSE(cfg.AddressPendingSync) << "synced in the same iteration";
  ASSERT_EQ(api.updates.size(), 1u);
  EXPECT_EQ(api.updates[0].profile.Address, "127.0.0.7:9100");
  EXPECT_EQ(cfg.Printer.Identity->Serial, "SN-1") << "the saved serial is kept";
  EXPECT_EQ(cfg.Printer.Identity->MdnsName, "tm.local") << "blanks are filled from the found printer";
  EXPECT_EQ(log.count("printer found again at 127.0.0.7:9100"), 1);
}

TEST_F(SessionTest, RescanMatchWithoutAUsableAddressIsIgnored) {
  printer.statusFor = [](const std::string&, bool) { return FakePrinter::down("unreachable"); };
  for (std::string address : {"tm-t20.local:9100", "127.0.0.7:70000", ""}) {
    SCOPED_TRACE(address);
    s = std::make_unique<Session>(*runner, run);
    api.updates.clear();
    printer::Discovered match;
    match.Transport = "lan";
    match.Address = address;
    match.Identity = printer::Identity{.Serial = "SN-1"};
    found = {match};
    int before = rescans;
    for (int i = 0; i < 3; i++) {
      runner->InvalidateStatus();
      iterate();
    }
    EXPECT_EQ(rescans, before + 1);
    StationConfig cfg = store->Load().Config;
    EXPECT_EQ(cfg.Printer.Address, "127.0.0.1:9100");
    EXPECT_FALSE(cfg.AddressPendingSync);
    EXPECT_TRUE(api.updates.empty());
    EXPECT_EQ(s->rescanAttempt, 1) << "counted as not found";
  }
}

TEST_F(SessionTest, RescanScheduleWhenThePrinterIsNotFound) {
  printer.statusFor = [](const std::string&, bool) { return FakePrinter::down("timeout"); };
  std::vector<int64_t> rescanAt;
  for (int i = 0; i < 400 && rescanAt.size() < 5; i++) {
    int before = rescans;
    runner->InvalidateStatus();
    iterate();
    if (rescans != before) rescanAt.push_back(runner->ElapsedMs());
    clock.Advance(core::Millis(5000));
  }
  ASSERT_EQ(rescanAt.size(), 5u);
  std::vector<int64_t> gaps;
  for (size_t i = 1; i < rescanAt.size(); i++) gaps.push_back(rescanAt[i] - rescanAt[i - 1]);
  EXPECT_EQ(gaps, (std::vector<int64_t>{60000, 120000, 300000, 600000}));
  EXPECT_EQ(store->Load().Config.Printer.Address, "127.0.0.1:9100");
}

TEST_F(SessionTest, FindUniqueByIdentity) {
  auto disc = [](std::string addr, std::string serial, std::string mdns = "", std::string model = "") {
    printer::Discovered d;
    d.Transport = "lan";
    d.Address = std::move(addr);
    d.Model = std::move(model);
    d.Identity = printer::Identity{.Serial = std::move(serial), .MdnsName = std::move(mdns)};
    return d;
  };
  printer::Profile bySerial = LanProfile("10.0.0.5:9100", "ABC");
  printer::Profile byName = LanProfile("10.0.0.5:9100", "");
  byName.Identity = printer::Identity{.MdnsName = "Kitchen.local"};
  printer::Profile nothing = LanProfile("10.0.0.5:9100", "");
  nothing.Model = "";
  printer::Profile byAccent = LanProfile("10.0.0.5:9100", "");
  byAccent.Identity = printer::Identity{.MdnsName = "COCINA-ÑANDÚ.local"};
  struct Case {
    const char* name;
    std::vector<printer::Discovered> found;
    printer::Profile saved;
    std::string want;  // address, empty for none
  } cases[] = {
      {"serial in other case with spaces", {disc("10.0.0.9:9100", " abc ")}, bySerial, "10.0.0.9:9100"},
      {"two matches", {disc("10.0.0.9:9100", "ABC"), disc("10.0.0.10:9100", "abc")}, bySerial, ""},
      {"no match", {disc("10.0.0.9:9100", "XYZ")}, bySerial, ""},
      {"name and model", {disc("10.0.0.9:9100", "", "kitchen.local", "tm-t20iii")}, byName, "10.0.0.9:9100"},
      {"name but other model", {disc("10.0.0.9:9100", "", "kitchen.local", "TM-T88")}, byName, ""},
      {"accented capitals",
       {disc("10.0.0.9:9100", "", "cocina-ñandú.local", "tm-t20iii")},
       byAccent,
       "10.0.0.9:9100"},
      {"nothing to recognise", {disc("10.0.0.9:9100", "", "", "")}, nothing, ""},
  };
  for (const auto& c : cases) {
    auto m = FindUniqueByIdentity(c.found, c.saved);
    EXPECT_EQ(m ? m->Address : "", c.want) << c.name;
  }
}

TEST_F(SessionTest, AddressSyncBacksOffByKindOfFailure) {
  ASSERT_TRUE(store->UpdatePrinter("st-1", LanProfile("127.0.0.8:9100"), true));
  api.updateScript = {core::Fail(core::Make<APIError>(0, "", "", core::New("connection refused")))};
  iterate();
  iterate();  // not due yet: 2 s later
  EXPECT_EQ(api.updates.size(), 1u);
  EXPECT_EQ(s->nextSyncAt - runner->ElapsedMs(), 2000);
  clock.Advance(core::Millis(2000));
  api.updateScript = {core::Fail(core::Make<APIError>(403, "forbidden", "No", core::Error()))};
  iterate();
  EXPECT_EQ(api.updates.size(), 2u);
  EXPECT_EQ(s->nextSyncAt - runner->ElapsedMs(), 300000) << "second failure, long table";
  EXPECT_TRUE(store->Load().Config.AddressPendingSync);
  EXPECT_EQ(log.count("printer address not saved on Quorvel yet"), 2);
}

TEST_F(SessionTest, AdoptingTheServicePrinter) {
  const printer::Profile saved = LanProfile("127.0.0.8:9100");
  printer::Profile oldAddress = saved;
  oldAddress.Address = "127.0.0.1:9100";
  printer::Profile other = LanProfile("127.0.0.9:9100", "OTHER");
  other.Name = "Barra";
  printer::Profile serviceCopy = saved;
  serviceCopy.Name = "Cocina (servicio)";
  struct Case {
    const char* name;
    bool pending;
    printer::Profile service;
    printer::Profile want;
    bool wantPending;
  } cases[] = {
      {"pending, service has the old address of the same printer", true, oldAddress, saved, true},
      {"pending, service chose another printer", true, other, other, false},
      {"pending, service already has the new address", true, serviceCopy, serviceCopy, false},
      {"not pending, another printer", false, other, other, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store->UpdatePrinter("st-1", saved, c.pending));
    StationConfig cfg = store->Load().Config;
    StationConfig out = s->adoptServerPrinter(c.service, runner->PrinterEpoch(), cfg);
    StationConfig stored = store->Load().Config;
    EXPECT_EQ(stored.Printer, c.want) << c.name;
    EXPECT_EQ(stored.AddressPendingSync, c.wantPending) << c.name;
    EXPECT_EQ(out.Printer, c.want) << c.name;
    // A printer changed on the setup page meanwhile wins.
    ASSERT_TRUE(store->UpdatePrinter("st-1", saved, c.pending));
    int64_t epoch = runner->PrinterEpoch();
    runner->PrinterChanged();
    out = s->adoptServerPrinter(c.service, epoch, store->Load().Config);
    EXPECT_EQ(store->Load().Config.Printer, saved) << c.name;
  }
}

TEST_F(SessionTest, PrinterChangedDuringASearchWins) {
  printer.statusFor = [](const std::string&, bool) { return FakePrinter::down("unreachable"); };
  printer::Discovered moved;
  moved.Transport = "lan";
  moved.Address = "127.0.0.7:9100";
  moved.Identity = printer::Identity{.Serial = "SN-1"};
  found = {moved};
  const printer::Profile chosen = LanProfile("127.0.0.20:9100", "NEW");
  duringRescan = [&] {
    ASSERT_TRUE(store->UpdatePrinter("st-1", chosen, false));
    runner->PrinterChanged();
  };
  for (int i = 0; i < 3; i++) {
    runner->InvalidateStatus();
    iterate();
  }
  ASSERT_EQ(rescans, 1);
  EXPECT_EQ(store->Load().Config.Printer, chosen);
  EXPECT_TRUE(api.updates.empty());
}

// A full or read-only state folder: the printed mark of the first job cannot
// be saved, so nothing else starts and nothing new is claimed until a write
// works again; outcomes held still go out. Each change is logged once.
TEST_F(SessionTest, UnsavedPrintedMarkHoldsNewJobsUntilAWriteWorks) {
  // The intent mark of a is saved (the next write); its printed mark is not.
  disk->FailAfterSaves = disk->saves.load() + 1;
  api.claimScript = {FakeAPI::Active({Job("a"), Job("b"), Job("c")}), FakeAPI::ActiveNoJobs()};
  iterate();
  ASSERT_EQ(printer.prints.size(), 1u) << "b and c must wait for the state file";
  ASSERT_EQ(api.reports.size(), 1u);
  EXPECT_EQ(api.reports[0].report.JobID, "a");
  EXPECT_TRUE(api.reports[0].report.Printed);
  State st = runner->Snapshot();
  EXPECT_EQ(Headline(st).Line, "storage");

  // Still failing: no claim at all, on a growing wait, and no new log lines.
  const size_t claims = api.claims.size();
  EXPECT_EQ(iterate().DelayMs, 2000);
  EXPECT_EQ(iterate().DelayMs, 5000);
  EXPECT_EQ(api.claims.size(), claims);
  EXPECT_EQ(printer.prints.size(), 1u);
  EXPECT_EQ(Headline(runner->Snapshot()).Line, "storage");
  EXPECT_EQ(log.count("state file not written: "), 1);
  EXPECT_EQ(log.count("no new job starts until it is"), 1);

  // The disk recovers: the catch-up write puts a's mark on disk and the
  // service's next offer of b and c prints them.
  disk->FailAfterSaves = -1;
  disk->Failing = false;
  api.claimScript = {FakeAPI::Active({Job("b"), Job("c")}), FakeAPI::ActiveNoJobs()};
  iterate();
  EXPECT_EQ(printer.prints.size(), 3u);
  EXPECT_EQ(Headline(runner->Snapshot()).Line, "printing");
  EXPECT_EQ(log.count("state file written again"), 2);  // the store's line and the loop's
  auto reopened = OpenStore(std::make_shared<config::File>(dir.File("config.json")), sealer);
  ASSERT_TRUE(reopened);
  for (const char* job : {"a", "b", "c"}) EXPECT_TRUE((*reopened)->WasPrinted(job, 1)) << job;
}

// A job with a valid id and attempt but no usable ticket is reported failed
// once, like undecodable bytes; the rest of the batch prints.
TEST_F(SessionTest, EmptyOrBlankTicketIsReportedFailed) {
  auto parsed =
      ParseClaim(R"({"role":"active","jobs":[{"jobId":"empty","attempt":1,"escposBase64":""},)"
                 R"({"jobId":"blank","attempt":1,"escposBase64":"   "},{"jobId":"none","attempt":2},)"
                 R"({"jobId":"good","attempt":1,"escposBase64":"SG9sYQ=="}]})");
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->Jobs.size(), 4u);
  ClaimOutcome o = FakeAPI::Active(parsed->Jobs);
  api.claimScript = {o, FakeAPI::ActiveNoJobs()};
  iterate();
  ASSERT_EQ(printer.prints.size(), 1u);
  ASSERT_EQ(api.reports.size(), 4u);
  for (int i = 0; i < 3; i++) {
    EXPECT_FALSE(api.reports[i].report.Printed) << api.reports[i].report.JobID;
    EXPECT_EQ(api.reports[i].report.Error, "unknown");
    EXPECT_TRUE(api.reports[i].report.Retryable);
  }
  EXPECT_TRUE(api.reports[3].report.Printed);
  EXPECT_EQ(log.count("has no printable bytes"), 3);
  // Delivered, so the next claim does not bring them back.
  EXPECT_TRUE(store->PendingReports().empty());
}

// Each trouble that keeps jobs from printing has its own line, never
// "printing": cut or unreadable claims again and again, every job skipped
// for a short lease, a print that failed on a printer that answers online.
TEST_F(SessionTest, ProblemsShowOnTheLine) {
  ClaimOutcome cut = FakeAPI::Active({Job("small")});
  cut.Cut = true;
  ClaimOutcome unreadable;
  unreadable.Kind = OutcomeKind::Failed;
  unreadable.Reason = "invalid claim response";
  unreadable.Unreadable = true;

  api.claimScript = {cut, FakeAPI::ActiveNoJobs()};
  iterate();
  EXPECT_EQ(printer.prints.size(), 1u) << "the complete job of a cut claim prints";
  EXPECT_EQ(Headline(runner->Snapshot()).Line, "printing") << "once is not yet a problem";
  api.claimScript = {unreadable};
  iterate();
  EXPECT_EQ(Headline(runner->Snapshot()).Line, "claim_unreadable");
  api.claimScript = {cut, FakeAPI::ActiveNoJobs()};
  iterate();
  iterate();
  EXPECT_EQ(Headline(runner->Snapshot()).Line, "claim_unreadable") << "whole claims between cut ones";
  EXPECT_EQ(log.count("claim answers keep coming"), 1);
  clock.Advance(core::Millis(kBadClaimWindowMs + 1));
  iterate();
  EXPECT_EQ(Headline(runner->Snapshot()).Line, "printing");
  EXPECT_EQ(log.count("claim answers are read whole again"), 1);

  api.claimScript = {FakeAPI::Active({Job("s1"), Job("s2")}, 15000), FakeAPI::ActiveNoJobs()};
  iterate();
  EXPECT_EQ(Headline(runner->Snapshot()).Line, "lease_short");
  iterate();
  EXPECT_EQ(Headline(runner->Snapshot()).Line, "lease_short") << "until a job prints or fails";
  api.claimScript = {FakeAPI::Active({Job("s1")}), FakeAPI::ActiveNoJobs()};
  iterate();
  EXPECT_EQ(Headline(runner->Snapshot()).Line, "printing");

  printer::Attempt reset;
  reset.Result = {"offline", "La impresora dejó de recibir el ticket."};
  printer.printScript = {reset, printer::Attempt{}};
  api.claimScript = {FakeAPI::Active({Job("r1")}), FakeAPI::ActiveNoJobs()};
  iterate();
  State st = runner->Snapshot();
  EXPECT_EQ(Headline(st).Line, "print_failed");
  EXPECT_EQ(st.Problem, "La impresora dejó de recibir el ticket.");
}

// The line does not say "printing" through a storm of 429 answers, nor
// while the service refuses every job result; each clears when the service
// answers again.
TEST_F(SessionTest, ServiceTroublesShowOnTheLine) {
  ClaimOutcome later;
  later.Kind = OutcomeKind::RetryLater;
  later.RetryMs = 15000;
  ReportResult refused;
  refused.Outcome = ReportOutcome::Dropped;
  refused.Code = "job_not_claimed";
  ReportResult delivered;
  delivered.Outcome = ReportOutcome::Delivered;
  auto line = [&] { return Headline(runner->Snapshot()).Line; };

  api.claimScript = {FakeAPI::ActiveNoJobs(), later, later, later, FakeAPI::ActiveNoJobs()};
  iterate();
  EXPECT_EQ(line(), "printing");
  iterate();
  EXPECT_EQ(line(), "printing") << "one 429 is the service pacing the polls";
  iterate();
  EXPECT_EQ(line(), "throttled");
  iterate();
  EXPECT_EQ(line(), "throttled");
  iterate();
  EXPECT_EQ(line(), "printing");

  // Every result of a batch refused for good (409 and the like).
  {
    std::lock_guard lk(api.mu);
    api.reportScript = {refused};
  }
  api.claimScript = {FakeAPI::Active({Job("a"), Job("b")}), FakeAPI::ActiveNoJobs()};
  iterate();
  EXPECT_EQ(line(), "printing") << "two refusals are not yet a pattern";
  api.claimScript = {FakeAPI::Active({Job("c")}), FakeAPI::ActiveNoJobs()};
  iterate();
  EXPECT_EQ(line(), "reports_refused");
  EXPECT_EQ(log.count("the service keeps refusing job results (3 in a row, last code \"job_not_claimed\")"),
            1);
  iterate();
  EXPECT_EQ(line(), "reports_refused") << "until a result is taken";
  {
    std::lock_guard lk(api.mu);
    api.reportScript = {delivered};
  }
  api.claimScript = {FakeAPI::Active({Job("d")}), FakeAPI::ActiveNoJobs()};
  iterate();
  EXPECT_EQ(line(), "printing");
  EXPECT_EQ(log.count("the service takes job results again"), 1);
  EXPECT_EQ(printer.prints.size(), 4u);
}

// A printer changed on the page while a batch prints takes over from the
// next job; the job being printed ends on the printer it started on.
TEST_F(SessionTest, PrinterChangedDuringABatchTakesTheRestOfIt) {
  const printer::Profile next = LanProfile("127.0.0.2:9100", "SN-2");
  bool changed = false;
  printer.onSend = [&] {  // as the first ticket's bytes go out
    if (changed) return;
    changed = true;
    ASSERT_TRUE(store->UpdatePrinter("st-1", next, false));
    runner->PrinterChanged();
  };
  api.claimScript = {FakeAPI::Active({Job("a"), Job("b"), Job("c")}), FakeAPI::ActiveNoJobs()};
  iterate();
  std::vector<std::string> where;
  for (const auto& p : printer.prints) where.push_back(p.address);
  EXPECT_EQ(where, (std::vector<std::string>{"127.0.0.1:9100", "127.0.0.2:9100", "127.0.0.2:9100"}));
  EXPECT_EQ(log.count("printer changed during a batch; job b #1 and the rest go to 127.0.0.2:9100"), 1);
  // Each ticket is kept with the printer that printed it.
  EXPECT_EQ(recent.List("st-1", "127.0.0.1:9100").size(), 1u);
  EXPECT_EQ(recent.List("st-1", "127.0.0.2:9100").size(), 2u);
}

// The page's snapshot never waits behind the runner's lock while the store
// writes under it (a revoked station cleared on a slow disk).
TEST_F(SessionTest, SnapshotDoesNotWaitForAStoreWrite) {
  iterate();
  const StationConfig cfg = store->Load().Config;
  disk->Hold();
  auto revoke = std::async(std::launch::async, [&] { return s->handleRevoked(false, cfg); });
  ASSERT_TRUE(disk->WaitHeldWrite());
  auto snap = std::async(std::launch::async, [&] { return runner->Snapshot(); });
  const bool answered = snap.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  disk->Release();
  ASSERT_TRUE(answered) << "the snapshot waited for the state file";
  EXPECT_EQ(Headline(snap.get()).Line, "printing") << "the last published state";
  EXPECT_TRUE(revoke.get());
  EXPECT_EQ(Headline(runner->Snapshot()).Line, "revoked");
}

// Ledger ages follow the monotonic clock across wall-clock jumps.
TEST_F(SessionTest, WallClockJumps) {
  const auto hours = [](int h) { return core::Millis(int64_t(h) * 3600 * 1000); };
  api.reportScript = {ReportResult{}};  // outcomes stay undelivered
  api.claimScript = {FakeAPI::Active({Job("j1")}), FakeAPI::ActiveNoJobs()};
  iterate();
  ASSERT_TRUE(store->WasPrinted("j1", 1));
  ASSERT_EQ(store->PendingReports().size(), 1u);

  // Forward seven hours in a minute of real time: nothing is pruned, and the
  // job offered again is reported, not printed.
  clock.Advance(core::Millis(60000));
  wallOffset = hours(7);
  api.reportScript = {ReportResult{ReportOutcome::Delivered, std::nullopt, ""}};
  api.claimScript = {FakeAPI::Active({Job("j1")}), FakeAPI::ActiveNoJobs()};
  iterate();
  EXPECT_EQ(printer.prints.size(), 1u);
  EXPECT_TRUE(store->WasPrinted("j1", 1));
  EXPECT_EQ(log.count("wall clock jumped by 25200 s"), 1);

  // Back ten hours: the mark still goes once six real hours have passed.
  wallOffset = hours(-3);
  iterate();
  EXPECT_TRUE(store->WasPrinted("j1", 1));
  clock.Advance(hours(6) - core::Millis(60000));
  iterate();
  EXPECT_TRUE(store->WasPrinted("j1", 1)) << "six hours after printing, to the millisecond";
  clock.Advance(core::Millis(1));
  iterate();
  EXPECT_FALSE(store->WasPrinted("j1", 1));
}

// Set back while a batch is claimed, after the loop's last look at the
// clock: the printed mark moves with the rest of the ledger, not twice as
// far, and the job offered again is reported, not printed again.
TEST_F(SessionTest, WallClockSetBackDuringABatch) {
  api.claimScript = {FakeAPI::ActiveNoJobs()};
  iterate();
  api.onClaim = [this] { wallOffset = core::Millis(int64_t(-33) * 3600 * 1000); };
  api.claimScript = {FakeAPI::Active({Job("j1")}), FakeAPI::ActiveNoJobs()};
  iterate();
  ASSERT_TRUE(store->WasPrinted("j1", 1));
  ASSERT_TRUE(store->PendingReports().empty()) << "the mark alone keeps the job from printing again";
  api.onClaim = nullptr;
  clock.Advance(core::Millis(1000));
  api.claimScript = {FakeAPI::Active({Job("j1")}), FakeAPI::ActiveNoJobs()};
  iterate();
  EXPECT_EQ(log.count("wall clock jumped by -118800 s"), 1);
  EXPECT_TRUE(store->WasPrinted("j1", 1));
  EXPECT_EQ(printer.prints.size(), 1u);
}

// Set back while nobody watched (across a restart): a ledger from the future
// moves back with the clock instead of staying forever.
TEST_F(SessionTest, LedgerFromTheFutureIsNotKeptForever) {
  const int64_t now = runner->WallMs();
  const int64_t day = 24 * 3600 * 1000;
  ASSERT_OK(store->MarkPrinted("future", 1, now + 30 * day));
  ASSERT_OK(store->MarkPrinted("older", 1, now + 30 * day - 3600 * 1000));
  store->Prune(now);
  EXPECT_TRUE(store->WasPrinted("future", 1));
  EXPECT_TRUE(store->WasPrinted("older", 1));
  store->Prune(now + StationLedger::kMaxAgeMs - 3600 * 1000 + 1);
  EXPECT_FALSE(store->WasPrinted("older", 1));
  EXPECT_TRUE(store->WasPrinted("future", 1));
  store->Prune(now + StationLedger::kMaxAgeMs + 1);
  EXPECT_FALSE(store->WasPrinted("future", 1));
}

}  // namespace
}  // namespace station
