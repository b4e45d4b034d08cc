// The batch's rules on plain functions: what is printed, skipped, failed or
// only reported again, in which order things are written, and the lease.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <deque>
#include <set>

#include "src/station/runner/job_batch.h"

namespace station {
namespace {

ClaimJob job(std::string id, int64_t attempt = 1) {
  ClaimJob j;
  j.JobID = std::move(id);
  j.Attempt = attempt;
  j.EscposBase64 = "G0A=";
  return j;
}

printer::Result fail(std::string code, std::string msg = "") { return {std::move(code), std::move(msg)}; }

struct Harness {
  JobLease lease{100000};
  int64_t elapsed = 0;
  int64_t wall = 1'700'000'000'000;
  bool alive = true;
  std::set<std::pair<std::string, int64_t>> printedLedger;
  std::vector<std::string> events;  // in order: print/mark and record/record/deliver/onPrinted/onFailed
  std::vector<PendingReport> recorded;
  std::deque<printer::Result> printResults;  // empty: success
  std::optional<int64_t> reportLease;
  int64_t printTakesMs = 0;
  bool room = true;
  std::vector<std::string> logs;

  JobBatch batch() {
    JobBatch b;
    b.StationID = "st";
    b.TokenID = TokenIDOf("tok");
    b.Lease = &lease;
    b.ElapsedMs = [this] { return elapsed; };
    b.WallMs = [this] { return wall; };
    b.Alive = [this] { return alive; };
    // As the ledger answers: this attempt or a higher one was printed.
    b.WasPrinted = [this](const ClaimJob& j) {
      auto it = printedLedger.lower_bound({j.JobID, j.Attempt});
      return it != printedLedger.end() && it->first == j.JobID;
    };
    b.Room = [this] { return room; };
    b.RecordPrinted = [this](const PendingReport& r) {
      printedLedger.insert({r.JobID, r.Attempt});
      recorded.push_back(r);
      events.push_back(fmt::format("mark and record {} {}", r.JobID, r.CreatedAtMs));
    };
    b.Record = [this](const PendingReport& r) {
      recorded.push_back(r);
      events.push_back("record " + r.JobID);
    };
    b.Deliver = [this](const PendingReport& r) {
      events.push_back("deliver " + r.JobID);
      ReportResult res;
      res.Outcome = ReportOutcome::Delivered;
      res.LeaseMs = reportLease;
      elapsed += 100;
      return res;
    };
    b.Print = [this](const ClaimJob& j) {
      events.push_back("print " + j.JobID);
      elapsed += printTakesMs;
      wall += printTakesMs;
      if (printResults.empty()) return printer::Result{};
      auto r = printResults.front();
      printResults.pop_front();
      return r;
    };
    b.OnPrinted = [this](const ClaimJob& j) { events.push_back("printed " + j.JobID); };
    b.OnFailed = [this](const printer::Result& r, const ClaimJob& j) {
      events.push_back(fmt::format("failed {} {}", j.JobID, r.Code));
    };
    b.OnSkip = [this](int64_t left, const ClaimJob& j) {
      logs.push_back(fmt::format("skip {} {}", j.JobID, left));
    };
    b.OnLeaseRenewed = [this](int64_t left, const PendingReport& r) {
      logs.push_back(fmt::format("renewed {} {}", r.JobID, left));
    };
    return b;
  }
  int prints() const {
    return static_cast<int>(std::count_if(events.begin(), events.end(),
                                          [](const std::string& e) { return e.starts_with("print "); }));
  }
};

TEST(JobBatch, PrintedJobWritesInOrder) {
  Harness h;
  BatchResult r = h.batch().Run({job("a")});
  EXPECT_EQ(r.Printed, (std::vector<std::string>{"a"}));
  EXPECT_EQ(h.events, (std::vector<std::string>{"print a", "mark and record a 1700000000000", "printed a",
                                                "deliver a"}));
  ASSERT_EQ(h.recorded.size(), 1u);
  const PendingReport& p = h.recorded[0];
  EXPECT_TRUE(p.Printed);
  EXPECT_TRUE(p.Retryable);
  EXPECT_EQ(p.Error, "");
  EXPECT_EQ(p.StationID, "st");
  EXPECT_EQ(p.TokenID, TokenIDOf("tok"));
  EXPECT_EQ(p.CreatedAtMs, 1'700'000'000'000) << "the time the print began";
}

TEST(JobBatch, DuplicatesAndJobsPrintedBeforeAreNotPrinted) {
  Harness h;
  h.printedLedger.insert({"old", 2});
  BatchResult r = h.batch().Run({job("old", 2), job("a"), job("a"), job("old", 2)});
  EXPECT_EQ(r.ReportedAgain, (std::vector<std::string>{"old"}));
  EXPECT_EQ(r.Printed, (std::vector<std::string>{"a"}));
  EXPECT_EQ(h.prints(), 1);
  ASSERT_EQ(h.events.size(), 6u);
  EXPECT_EQ(h.events[0], "record old") << "reported again before anything is printed";
  EXPECT_EQ(h.events[1], "deliver old");
  EXPECT_TRUE(h.recorded[0].Printed);
}

// Attempts of one job: only the highest attempt in the claim, and only one
// above every printed attempt, reaches the printer. A lower attempt is
// reported printed (once the ticket is on paper), never printed.
TEST(JobBatch, OnlyTheHighestAttemptOfAJobPrints) {
  struct Case {
    const char* name;
    std::set<std::pair<std::string, int64_t>> ledger;
    std::vector<ClaimJob> claim;
    std::deque<printer::Result> results;
    std::vector<std::pair<std::string, int64_t>> printed;   // attempts sent to the printer
    std::vector<std::pair<std::string, int64_t>> reported;  // printed reports, in order
  } cases[] = {
      {"a stale lower attempt after a higher one", {{"x", 3}}, {job("x", 1)}, {}, {}, {{"x", 1}}},
      {"two attempts in one claim", {}, {job("x", 1), job("x", 2)}, {}, {{"x", 2}}, {{"x", 2}, {"x", 1}}},
      {"two attempts, the higher listed first",
       {},
       {job("x", 2), job("x", 1)},
       {},
       {{"x", 2}},
       {{"x", 2}, {"x", 1}}},
      {"a new attempt of a printed job is the service asking for a copy",
       {{"x", 1}},
       {job("x", 2)},
       {},
       {{"x", 2}},
       {{"x", 2}}},
      {"a printed attempt, a stale one and a new one together",
       {{"x", 2}},
       {job("x", 1), job("x", 2), job("x", 3)},
       {},
       {{"x", 3}},
       {{"x", 1}, {"x", 2}, {"x", 3}}},
      {"the higher attempt fails: the lower one is neither printed nor reported",
       {},
       {job("x", 1), job("x", 2)},
       {fail("paper_out")},
       {{"x", 2}},
       {}},
  };
  for (const auto& c : cases) {
    Harness h;
    h.printedLedger = c.ledger;
    h.printResults = c.results;
    std::vector<std::pair<std::string, int64_t>> sent;
    JobBatch b = h.batch();
    auto print = b.Print;
    b.Print = [&](const ClaimJob& j) {
      sent.emplace_back(j.JobID, j.Attempt);
      return print(j);
    };
    b.Run(c.claim);
    EXPECT_EQ(sent, c.printed) << c.name;
    std::vector<std::pair<std::string, int64_t>> reported;
    for (const auto& p : h.recorded) {
      if (p.Printed) reported.emplace_back(p.JobID, p.Attempt);
    }
    EXPECT_EQ(reported, c.reported) << c.name;
  }
}

TEST(JobBatch, AFullLedgerStartsNoNewJobButStillReportsAgain) {
  Harness h;
  h.printedLedger.insert({"old", 1});
  h.room = false;
  BatchResult r = h.batch().Run({job("old"), job("a"), job("b")});
  EXPECT_EQ(r.Waiting, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.ReportedAgain, (std::vector<std::string>{"old"}));
  EXPECT_EQ(h.prints(), 0);
  ASSERT_EQ(h.recorded.size(), 1u) << "nothing recorded for the jobs that wait";

  // A sticky failure would record one failed outcome per job: it waits too.
  Harness s;
  s.printResults = {fail("paper_out")};
  JobBatch b = s.batch();
  b.Room = [&s] { return s.recorded.empty(); };
  BatchResult sr = b.Run({job("a"), job("b"), job("c")});
  EXPECT_EQ(sr.Failed, (std::vector<std::string>{"a"}));
  EXPECT_EQ(sr.Waiting, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(s.recorded.size(), 1u);
}

TEST(JobBatch, ShortLeaseSkipsEveryNewJobWithoutRecording) {
  Harness h;
  h.lease.DeadlineMs = 15000;
  BatchResult r = h.batch().Run({job("a"), job("b")});
  EXPECT_EQ(r.Skipped, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(h.prints(), 0);
  EXPECT_TRUE(h.recorded.empty());
  EXPECT_EQ(h.logs, (std::vector<std::string>{"skip a 15000", "skip b 15000"}));
}

TEST(JobBatch, StickyFailureTouchesThePrinterOnce) {
  Harness h;
  h.printResults = {fail("paper_out", "La impresora no tiene papel")};
  BatchResult r = h.batch().Run({job("a"), job("b"), job("c"), job("d")});
  EXPECT_EQ(r.Failed.size(), 4u);
  EXPECT_EQ(h.prints(), 1);
  ASSERT_EQ(h.recorded.size(), 4u);
  for (const auto& p : h.recorded) {
    EXPECT_FALSE(p.Printed);
    EXPECT_EQ(p.Error, "paper_out");
    EXPECT_TRUE(p.Retryable);
  }
  // Not even the lease is checked again once the failure is sticky.
  Harness late;
  late.printResults = {fail("offline")};
  late.printTakesMs = 70000;
  r = late.batch().Run({job("a"), job("b")});
  EXPECT_EQ(r.Failed, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(r.Skipped.empty());
}

TEST(JobBatch, UnknownFailsOnlyItsOwnJobAndCodesDecideRetryable) {
  Harness h;
  h.printResults = {fail("unknown", "El ticket recibido no es válido")};
  BatchResult r = h.batch().Run({job("bad"), job("good")});
  EXPECT_EQ(r.Failed, (std::vector<std::string>{"bad"}));
  EXPECT_EQ(r.Printed, (std::vector<std::string>{"good"}));

  struct Case {
    const char* code;
    bool retryable;
  } cases[] = {{"not_paired", false}, {"permission_denied", false}, {"timeout", true}, {"cover_open", true}};
  for (const auto& c : cases) {
    Harness k;
    k.printResults = {fail(c.code)};
    k.batch().Run({job("x")});
    ASSERT_EQ(k.recorded.size(), 1u) << c.code;
    EXPECT_EQ(k.recorded[0].Retryable, c.retryable) << c.code;
    EXPECT_EQ(k.recorded[0].Error, c.code);
  }
}

TEST(JobBatch, NotStartedIsSkippedAndNotRecorded) {
  Harness h;
  h.printResults = {fail("not_started"), {}};
  BatchResult r = h.batch().Run({job("a"), job("b")});
  EXPECT_EQ(r.Skipped, (std::vector<std::string>{"a"}));
  EXPECT_EQ(r.Printed, (std::vector<std::string>{"b"}));
  ASSERT_EQ(h.recorded.size(), 1u);
  EXPECT_EQ(h.recorded[0].JobID, "b");
}

TEST(JobBatch, StopEndsTheBatchAndAFailureCausedByItIsNotRecorded) {
  Harness h;
  JobBatch b = h.batch();
  b.Print = [&](const ClaimJob&) {
    h.alive = false;
    return fail("unknown");
  };
  BatchResult r = b.Run({job("a"), job("b")});
  EXPECT_TRUE(r.Stopped);
  EXPECT_TRUE(h.recorded.empty());
  EXPECT_TRUE(r.Failed.empty());
}

TEST(JobBatch, DeliveredReportRenewsALiveLease) {
  // Each print takes 15 s and each report 0.1 s. Without renewal the third
  // job starts with 14.8 s left and is skipped.
  Harness n;
  n.lease.DeadlineMs = 45000;
  n.printTakesMs = 15000;
  BatchResult r = n.batch().Run({job("a"), job("b"), job("c")});
  EXPECT_EQ(r.Printed, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.Skipped, (std::vector<std::string>{"c"}));

  // With a 60 s lease in each answer, counted from when the report was sent.
  Harness h;
  h.lease.DeadlineMs = 45000;
  h.printTakesMs = 15000;
  h.reportLease = 60000;
  r = h.batch().Run({job("a"), job("b"), job("c")});
  EXPECT_EQ(r.Printed, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_FALSE(h.logs.empty());
  EXPECT_EQ(h.logs.front(), "renewed a 59900");

  // An expired lease is never renewed.
  Harness e;
  e.lease.DeadlineMs = 25000;
  e.printTakesMs = 30000;
  e.reportLease = 60000;
  e.batch().Run({job("a")});
  EXPECT_EQ(e.lease.DeadlineMs, 25000);
}

}  // namespace
}  // namespace station
