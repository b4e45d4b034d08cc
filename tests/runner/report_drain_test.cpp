// Delivering outcomes through the drain's ports, with an in-memory ledger and
// a scripted service.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include "src/station/runner/report_drain.h"

namespace station {
namespace {

PendingReport report(std::string job, std::string token) {
  PendingReport r;
  r.JobID = std::move(job);
  r.Attempt = 1;
  r.StationID = "st";
  r.TokenID = TokenIDOf(token);
  r.Printed = true;
  r.Retryable = true;
  return r;
}

struct Sent {
  std::string JobID;
  std::string Token;
  int64_t TimeoutMs;
};

// A ledger, the tokens it can open, and a service answering by token.
struct Fixture {
  std::vector<PendingReport> ledger;
  std::map<std::string, std::string> tokens;  // token id -> token, kept
  std::set<std::string> unavailable;          // token ids that do not open now
  std::string current;                        // the saved station's token
  std::map<std::string, ReportOutcome> answerByToken;
  int64_t elapsed = 0;
  int64_t answerTakesMs = 0;
  std::vector<Sent> sent;

  void keep(const std::string& token) { tokens[TokenIDOf(token)] = token; }

  ReportDrain drain() {
    DrainPorts p;
    p.ElapsedMs = [this] { return elapsed; };
    p.PendingReports = [this] { return ledger; };
    p.CredentialsFor = [this](const PendingReport& r) {
      ReportCredentials rc;
      if (unavailable.contains(r.TokenID)) {
        rc.Kind = CredsKind::Unavailable;
      } else if (auto it = tokens.find(r.TokenID); it != tokens.end()) {
        rc.Kind = CredsKind::Found;
        rc.Creds = Credentials{"st", "http://x", it->second};
      }
      return rc;
    };
    p.Send = [this](const core::Context&, const Credentials& c, const PendingReport& r, int64_t timeoutMs) {
      sent.push_back({r.JobID, c.Token, timeoutMs});
      ReportResult res;
      auto it = answerByToken.find(c.Token);
      res.Outcome = it == answerByToken.end() ? ReportOutcome::Delivered : it->second;
      if (answerTakesMs > 0) {
        if (timeoutMs > 0 && answerTakesMs > timeoutMs) {
          elapsed += timeoutMs;
          res.Outcome = ReportOutcome::Retry;
        } else {
          elapsed += answerTakesMs;
        }
      }
      return res;
    };
    p.Acknowledge = [this](const PendingReport& r) { std::erase(ledger, r); };
    p.ForgetToken = [this](const std::string& id) {
      if (id == TokenIDOf(current)) return false;
      std::erase_if(ledger, [&](const PendingReport& r) { return r.TokenID == id; });
      tokens.erase(id);
      return true;
    };
    return ReportDrain(p);
  }
};

TEST(ReportDrain, FlushStopsAfterThreeMisses) {
  Fixture f;
  f.keep("tok");
  for (int i = 0; i < 5; i++) f.ledger.push_back(report(fmt::format("j{}", i), "tok"));
  f.answerByToken["tok"] = ReportOutcome::Retry;
  DrainCounts c = f.drain().Flush(core::Context(), kFlushMaxMisses);
  EXPECT_EQ(f.sent.size(), 3u);
  EXPECT_EQ(c, (DrainCounts{0, 5}));
}

TEST(ReportDrain, FlushDropsAnInvalidOldTokenAndDeliversTheCurrentOnes) {
  Fixture f;
  f.current = "new";
  f.keep("old");
  f.keep("new");
  f.ledger = {report("o1", "old"), report("o2", "old"), report("n1", "new")};
  f.answerByToken["old"] = ReportOutcome::TokenInvalid;
  DrainCounts c = f.drain().Flush(core::Context(), kFlushMaxMisses);
  ASSERT_EQ(f.sent.size(), 2u);
  EXPECT_EQ(f.sent[0].JobID, "o1");
  EXPECT_EQ(f.sent[1].JobID, "n1") << "the second old report is skipped in this pass";
  EXPECT_EQ(f.sent[1].Token, "new");
  EXPECT_EQ(c, (DrainCounts{2, 0}));
}

TEST(ReportDrain, DeliverChoosesCredentials) {
  Fixture f;
  f.current = "cur";
  f.keep("kept");
  ReportDrain d = f.drain();
  Credentials claim{"st", "http://x", "cur"};

  // The claim's own token is used as given.
  f.ledger = {report("a", "cur")};
  Delivery out = d.Deliver(core::Context(), claim, 0, f.ledger[0]);
  EXPECT_TRUE(out.Acknowledged);
  EXPECT_EQ(f.sent.back().Token, "cur");

  // Another token's report goes out with the token kept for it.
  f.ledger = {report("b", "kept")};
  out = d.Deliver(core::Context(), claim, 0, f.ledger[0]);
  EXPECT_EQ(f.sent.back().Token, "kept");
  EXPECT_TRUE(f.ledger.empty());

  // No token left anywhere: dropped without a request.
  size_t before = f.sent.size();
  f.ledger = {report("c", "gone")};
  out = d.Deliver(core::Context(), std::nullopt, 0, f.ledger[0]);
  EXPECT_EQ(out.Result.Outcome, ReportOutcome::Dropped);
  EXPECT_EQ(out.Result.Code, "no_credentials");
  EXPECT_TRUE(out.Acknowledged);
  EXPECT_TRUE(f.ledger.empty());
  EXPECT_EQ(f.sent.size(), before);

  // A token that cannot be opened now: kept, nothing sent.
  f.keep("locked");
  f.unavailable.insert(TokenIDOf("locked"));
  f.ledger = {report("d", "locked")};
  out = d.Deliver(core::Context(), std::nullopt, 0, f.ledger[0]);
  EXPECT_EQ(out.Result.Outcome, ReportOutcome::Retry);
  EXPECT_EQ(out.Result.Code, "credentials_unavailable");
  EXPECT_FALSE(out.Acknowledged);
  EXPECT_EQ(f.ledger.size(), 1u);
  EXPECT_EQ(f.sent.size(), before);

  // Dropped by the service counts as answered; an invalid current token stays.
  f.ledger = {report("e", "cur"), report("f", "cur")};
  f.answerByToken["cur"] = ReportOutcome::Dropped;
  EXPECT_TRUE(d.Deliver(core::Context(), claim, 0, f.ledger[0]).Acknowledged);
  f.answerByToken["cur"] = ReportOutcome::TokenInvalid;
  EXPECT_FALSE(d.Deliver(core::Context(), claim, 0, f.ledger[0]).Acknowledged);
  EXPECT_EQ(f.ledger.size(), 1u);
}

TEST(ReportDrain, FinalDeliveryIsBoundedInTime) {
  Fixture f;
  f.keep("tok");
  for (int i = 0; i < 10; i++) f.ledger.push_back(report(fmt::format("j{}", i), "tok"));
  f.answerTakesMs = 4000;
  DrainCounts c = f.drain().SendFinal(kFinalTotalMs, kFinalPerReportMs);
  ASSERT_EQ(f.sent.size(), 4u);
  EXPECT_EQ(f.sent[0].TimeoutMs, 5000);
  EXPECT_EQ(f.sent[3].TimeoutMs, 3000) << "only 3 s of the 15 s are left";
  EXPECT_EQ(c, (DrainCounts{3, 7}));
}

TEST(ReportDrain, FinalDeliverySkipsAnInvalidTokenAndStopsAtTheFirstMiss) {
  Fixture f;
  f.current = "cur";
  f.keep("old");
  f.keep("cur");
  f.keep("down");
  f.ledger = {report("o1", "old"), report("o2", "old"), report("c1", "cur"), report("d1", "down"),
              report("c2", "cur")};
  f.answerByToken["old"] = ReportOutcome::TokenInvalid;
  f.answerByToken["down"] = ReportOutcome::Retry;
  DrainCounts c = f.drain().SendFinal(kFinalTotalMs, kFinalPerReportMs);
  std::vector<std::string> jobs;
  for (const auto& s : f.sent) jobs.push_back(s.JobID);
  EXPECT_EQ(jobs, (std::vector<std::string>{"o1", "c1", "d1"}));
  EXPECT_EQ(c, (DrainCounts{2, 2}));
}

TEST(ReportDrain, NothingPendingSendsNothing) {
  Fixture f;
  EXPECT_EQ(f.drain().Flush(core::Context(), 3), (DrainCounts{0, 0}));
  EXPECT_EQ(f.drain().SendFinal(15000, 5000), (DrainCounts{0, 0}));
  EXPECT_TRUE(f.sent.empty());
}

}  // namespace
}  // namespace station
