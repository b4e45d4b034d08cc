#include <gtest/gtest.h>

#include "src/core/regex.h"
#include "src/station/state/claim_tokens.h"
#include "src/station/state/report_book.h"
#include "src/station/state/station_ledger.h"
#include "tests/station_state/fakes.h"

using station::ClaimTokensFromJSON;
using station::LedgerFromJSON;
using station::PendingReport;
using station::StationLedger;

namespace {

PendingReport report(std::string job, int64_t attempt, std::string token = "tid-a", int64_t at = 1000) {
  return {std::move(job), attempt, "st-1", std::move(token), true, "", true, at};
}

TEST(StationLedger, CapsNeverDropWhatTheServiceHasNotAcknowledged) {
  // Acknowledged as soon as printed: the newest 500 marks stay.
  StationLedger quick;
  for (int i = 1; i <= 501; ++i) {
    const std::string job = "job-" + std::to_string(i);
    quick.MarkPrinted(job, 1, i);
    quick.Enqueue(report(job, 1));
    quick.Acknowledge(report(job, 1));
  }
  ASSERT_EQ(quick.Printed().size(), 500u);
  EXPECT_FALSE(quick.WasPrinted("job-1", 1));
  EXPECT_TRUE(quick.WasPrinted("job-2", 1));
  EXPECT_TRUE(quick.WasPrinted("job-501", 1));
  EXPECT_FALSE(quick.WasPrinted("job-501", 2));  // another attempt is another job

  // The service answers nothing while 520 orders print: every outcome and
  // every mark stays, whatever the count.
  StationLedger l;
  for (int i = 1; i <= 520; ++i) {
    const std::string job = "job-" + std::to_string(i);
    l.MarkPrinted(job, 1, i);
    l.Enqueue(report(job, 1));
  }
  EXPECT_EQ(l.Printed().size(), 520u);
  EXPECT_EQ(l.PendingReports().size(), 520u);
  EXPECT_TRUE(l.WasPrinted("job-1", 1));
  EXPECT_EQ(l.PendingReports().front().JobID, "job-1");
  // Once the first 30 are acknowledged, the cap may take the oldest of
  // those, and only those.
  for (int i = 1; i <= 30; ++i) l.Acknowledge(report("job-" + std::to_string(i), 1));
  EXPECT_EQ(l.Printed().size(), 500u);
  EXPECT_FALSE(l.WasPrinted("job-20", 1));
  EXPECT_TRUE(l.WasPrinted("job-21", 1));
  EXPECT_TRUE(l.WasPrinted("job-31", 1));
  EXPECT_EQ(l.PendingReports().size(), 490u);

  // Failed outcomes (no mark) are not dropped either; the ledger tells when
  // it is full, so that no new job adds one.
  StationLedger full;
  for (size_t i = 1; i < StationLedger::kMaxPending; ++i) full.Enqueue(report("f-" + std::to_string(i), 1));
  EXPECT_FALSE(full.Full());
  full.Enqueue(report("f-last", 1));
  EXPECT_TRUE(full.Full());
  full.Enqueue(report("f-beyond", 1));  // a job already started still records its outcome
  EXPECT_EQ(full.PendingReports().size(), StationLedger::kMaxPending + 1);
  EXPECT_EQ(full.PendingReports().front().JobID, "f-1");
  full.Acknowledge(report("f-1", 1));
  full.Acknowledge(report("f-2", 1));
  EXPECT_FALSE(full.Full());
}

// A full ledger of printed jobs whose outcomes wait, with every intent mark
// it may hold, reads back whole: a document the reader refused would be
// taken for a damaged one and everything in it lost.
TEST(StationLedger, AFullLedgerReadsBackWhole) {
  StationLedger l;
  for (size_t i = 0; i < StationLedger::kMaxPending; ++i) {
    const std::string job = "job-" + std::to_string(i) + "-0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    l.MarkPrinted(job, 1, 1000 + static_cast<int64_t>(i));
    auto r = report(job, 1, "tid-a", 1000 + static_cast<int64_t>(i));
    r.Error = "timeout";
    l.Enqueue(r);
  }
  for (size_t i = 0; i < StationLedger::kMaxIntents; ++i) l.MarkIntent("sent-" + std::to_string(i), 1, 5000);
  ASSERT_TRUE(l.Full());
  StationLedger back = LedgerFromJSON(core::Indented(l.ToJSON()));
  EXPECT_EQ(back.Printed().size(), l.Printed().size());
  EXPECT_EQ(back.PendingReports().size(), StationLedger::kMaxPending);
  EXPECT_EQ(back.Intents().size(), StationLedger::kMaxIntents);
}

// One mark per job, for its highest printed attempt: a stale offer of a
// lower attempt counts as printed, a higher attempt does not.
TEST(StationLedger, KeepsTheHighestPrintedAttemptOfEachJob) {
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, int64_t>> marks;  // attempt, time
    int64_t kept;                                    // the one attempt left
  } cases[] = {
      {"rising", {{1, 10}, {2, 20}, {3, 30}}, 3},
      {"lower after higher", {{3, 10}, {1, 20}}, 3},
      {"same again", {{2, 10}, {2, 20}}, 2},
  };
  for (const auto& c : cases) {
    StationLedger l;
    for (auto [attempt, at] : c.marks) l.MarkPrinted("j", attempt, at);
    ASSERT_EQ(l.Printed().size(), 1u) << c.name;
    EXPECT_EQ(l.Printed()[0].Key.Attempt, c.kept) << c.name;
    for (int64_t a = 1; a <= c.kept; ++a) EXPECT_TRUE(l.WasPrinted("j", a)) << c.name << " attempt " << a;
    EXPECT_FALSE(l.WasPrinted("j", c.kept + 1)) << c.name;
    EXPECT_FALSE(l.WasPrinted("other", 1)) << c.name;
  }
  // Read back from a document that holds several attempts of one job.
  StationLedger read = LedgerFromJSON(R"({"printed": [
      {"jobId": "j", "attempt": 4, "at": 10}, {"jobId": "j", "attempt": 2, "at": 20}], "reports": []})");
  ASSERT_EQ(read.Printed().size(), 1u);
  EXPECT_EQ(read.Printed()[0].Key.Attempt, 4);
  EXPECT_TRUE(read.WasPrinted("j", 3));
}

TEST(StationLedger, RepeatedKeysMoveToTheEnd) {
  StationLedger l;
  l.MarkPrinted("a", 1, 10);
  l.MarkPrinted("b", 1, 20);
  l.MarkPrinted("a", 1, 30);
  ASSERT_EQ(l.Printed().size(), 2u);
  EXPECT_EQ(l.Printed().back().Key.JobID, "a");
  EXPECT_EQ(l.Printed().back().At, 30);

  l.Enqueue(report("a", 1));
  l.Enqueue(report("b", 1));
  auto newer = report("a", 1);
  newer.Printed = false;
  newer.Error = "paper_out";
  l.Enqueue(newer);
  ASSERT_EQ(l.PendingReports().size(), 2u);
  EXPECT_EQ(l.PendingReports().back(), newer);

  // Acknowledging the older copy leaves the newer outcome in place.
  l.Acknowledge(report("a", 1));
  EXPECT_EQ(l.PendingReports().size(), 2u);
  l.Acknowledge(newer);
  ASSERT_EQ(l.PendingReports().size(), 1u);
  EXPECT_EQ(l.PendingReports()[0].JobID, "b");
}

TEST(StationLedger, PruneKeepsExactlySixHoursOld) {
  StationLedger l;
  l.MarkPrinted("old", 1, 1000);
  l.MarkPrinted("new", 1, 2000);
  l.Enqueue(report("old", 1, "t", 1000));
  l.Enqueue(report("new", 1, "t", 2000));
  l.Prune(1000 + StationLedger::kMaxAgeMs);
  EXPECT_EQ(l.Printed().size(), 2u);
  EXPECT_EQ(l.PendingReports().size(), 2u);
  l.Prune(1001 + StationLedger::kMaxAgeMs);
  ASSERT_EQ(l.Printed().size(), 1u);
  EXPECT_EQ(l.Printed()[0].Key.JobID, "new");
  ASSERT_EQ(l.PendingReports().size(), 1u);
  EXPECT_EQ(l.PendingReports()[0].JobID, "new");
}

// Times edited by hand, at the ends of the 64-bit range: pruning compares
// without overflow, so an entry from the far past goes and one from the far
// future (not old) stays.
TEST(StationLedger, PruneSurvivesEditedTimes) {
  auto l = LedgerFromJSON(R"({"printed":[{"jobId":"future","attempt":1,"at":9223372036854775807}],"reports":[
      {"jobId":"past","attempt":1,"stationId":"s","tokenId":"t","createdAtMs":-9223372036854775808},
      {"jobId":"future","attempt":1,"stationId":"s","tokenId":"t","createdAtMs":9223372036854775807}]})");
  ASSERT_EQ(l.PendingReports().size(), 2u);
  l.Prune(1760000000000);
  ASSERT_EQ(l.PendingReports().size(), 1u);
  EXPECT_EQ(l.PendingReports()[0].JobID, "future");
  EXPECT_EQ(l.Printed().size(), 1u);
  l.Prune(-9223372036854775807 - 1);  // and a clock at the bottom of the range
  EXPECT_EQ(l.PendingReports().size(), 1u);
  EXPECT_EQ(l.Printed().size(), 1u);
}

TEST(LedgerFromJSON, SkipsBrokenElementsAlone) {
  auto l = LedgerFromJSON(R"({
    "printed": [
      {"jobId": "late", "attempt": 1, "at": 300},
      {"jobId": "zero-at", "attempt": 1, "at": 0},
      {"jobId": "neg", "attempt": -1, "at": 5},
      {"jobId": 7, "attempt": 1, "at": 5},
      {"jobId": "frac", "attempt": 1.5, "at": 5},
      {"jobId": "big", "attempt": 2147483648, "at": 5},
      {"jobId": "", "attempt": 1, "at": 5},
      {"jobId": " spaced ", "attempt": 2147483647, "at": 100},
      {"jobId": "late", "attempt": 1, "at": 200},
      "junk",
      {"jobId": "early", "attempt": 3, "at": 100}
    ],
    "reports": [
      {"jobId": "r1", "attempt": 1, "stationId": "s", "tokenId": "t", "createdAtMs": 9},
      {"jobId": "r2", "attempt": 1, "stationId": "s"},
      {"jobId": "r3", "attempt": 1, "stationId": "", "tokenId": "t"},
      {"jobId": "r4", "attempt": 1, "stationId": "s", "tokenId": "t", "printed": "yes", "retryable": false, "error": "paper_out", "createdAtMs": "9"},
      {"jobId": "r1", "attempt": 1, "stationId": "s", "tokenId": "t2", "printed": true, "createdAtMs": 10}
    ],
    "extra": 1
  })");
  // Sorted by time, document order among equal times; of the repeated
  // "late" the last after sorting (the later time) stays.
  ASSERT_EQ(l.Printed().size(), 3u);
  EXPECT_EQ(l.Printed()[0].Key, (station::ClaimKey{" spaced ", 2147483647}));
  EXPECT_EQ(l.Printed()[1].Key.JobID, "early");
  EXPECT_EQ(l.Printed()[2].Key.JobID, "late");
  EXPECT_EQ(l.Printed()[2].At, 300);

  ASSERT_EQ(l.PendingReports().size(), 2u);
  // r1 replaced in its place by the later element.
  EXPECT_EQ(l.PendingReports()[0], (PendingReport{"r1", 1, "s", "t2", true, "", true, 10}));
  EXPECT_EQ(l.PendingReports()[1], (PendingReport{"r4", 1, "s", "t", false, "paper_out", false, 0}));

  for (const char* text : {"", "[]", "null", "{\"printed\": {}, \"reports\": 5}", "{\"printed\": ["}) {
    auto e = LedgerFromJSON(text);
    EXPECT_TRUE(e.Printed().empty() && e.PendingReports().empty()) << text;
  }
}

TEST(StationLedger, DocumentRoundTrips) {
  StationLedger l;
  l.MarkPrinted("j", 2, 50);
  l.Enqueue({"j", 2, "s", "t", false, "cover_open", false, 60});
  l.Enqueue({"k", 1, "s", "t", true, "", true, 70});
  EXPECT_EQ(
      core::Compact(l.ToJSON()),
      R"({"printed":[{"jobId":"j","attempt":2,"at":50}],"reports":[)"
      R"({"jobId":"j","attempt":2,"stationId":"s","tokenId":"t","printed":false,"error":"cover_open","retryable":false,"createdAtMs":60},)"
      R"({"jobId":"k","attempt":1,"stationId":"s","tokenId":"t","printed":true,"retryable":true,"createdAtMs":70}]})");
  auto back = LedgerFromJSON(core::Compact(l.ToJSON()));
  EXPECT_EQ(back.Printed(), l.Printed());
  EXPECT_EQ(back.PendingReports(), l.PendingReports());
  EXPECT_EQ(core::Compact(StationLedger().ToJSON()), R"({"printed":[],"reports":[]})");
}

TEST(StationLedger, HandWrittenTextMatchesTheJsonLibrary) {
  StationLedger full;
  const std::string odd[] = {"plain",     "quote\"back\\slash",    "line\nbreak\ttab\x01\x1f",
                             "ñandú ✓ 🍕", "bad utf8 \xff\xfe end", "del \x7f </script>&"};
  int64_t t = 1;
  for (const auto& s : odd) {
    full.MarkPrinted(s, 2147483647, t++);
    full.Enqueue({s, 1, s, s, t % 2 == 0, t % 3 == 0 ? s : "", t % 2 == 1, -t});
  }
  StationLedger empty;
  for (const StationLedger* l : {&full, &empty}) {
    core::OrderedJson doc = core::OrderedJson::object();
    doc["ledger"] = l->ToJSON();
    std::string mine = "{\n  \"ledger\": ";
    l->AppendIndented(mine, 1);
    mine += "\n}";
    EXPECT_EQ(mine, core::Indented(doc));
  }
}

// A job is uncertain while some attempt of it has an intent mark and no
// printed mark came after it; printing any attempt settles the whole job.
TEST(StationLedger, IntentMarksFollowTheJob) {
  StationLedger l;
  l.MarkIntent("a", 1, 10);
  l.MarkIntent("b", 1, 20);
  EXPECT_TRUE(l.Uncertain("a"));
  EXPECT_TRUE(l.HasIntent("a", 1));
  EXPECT_FALSE(l.HasIntent("a", 2));
  EXPECT_FALSE(l.Uncertain("c"));

  l.MarkPrinted("b", 1, 30);
  EXPECT_FALSE(l.Uncertain("b"));

  // A later attempt of an uncertain job: clearing it leaves the earlier mark.
  l.MarkIntent("a", 2, 40);
  l.ClearIntent("a", 2);
  EXPECT_TRUE(l.Uncertain("a"));
  l.MarkPrinted("a", 2, 50);  // the second attempt printed: both marks go
  EXPECT_FALSE(l.Uncertain("a"));
  EXPECT_TRUE(l.Intents().empty());

  for (int i = 1; i <= 101; ++i) l.MarkIntent("i-" + std::to_string(i), 1, i);
  ASSERT_EQ(l.Intents().size(), 100u);
  EXPECT_FALSE(l.Uncertain("i-1"));
  EXPECT_TRUE(l.Uncertain("i-2"));

  l.Prune(2 + StationLedger::kMaxAgeMs);
  EXPECT_TRUE(l.Uncertain("i-2"));
  l.Prune(3 + StationLedger::kMaxAgeMs);
  EXPECT_FALSE(l.Uncertain("i-2"));
  EXPECT_TRUE(l.Uncertain("i-3"));
}

TEST(StationLedger, IntentMarksInTheDocument) {
  StationLedger l;
  l.MarkPrinted("p", 1, 5);
  l.MarkIntent("j", 3, 50);
  EXPECT_EQ(core::Compact(l.ToJSON()), R"({"printed":[{"jobId":"p","attempt":1,"at":5}],"reports":[],)"
                                       R"("intents":[{"jobId":"j","attempt":3,"at":50}]})");
  core::OrderedJson doc = core::OrderedJson::object();
  doc["ledger"] = l.ToJSON();
  std::string mine = "{\n  \"ledger\": ";
  l.AppendIndented(mine, 1);
  mine += "\n}";
  EXPECT_EQ(mine, core::Indented(doc));

  // Read back tolerantly, like printed entries; a mark whose attempt is
  // already printed says nothing.
  auto back = LedgerFromJSON(R"({"printed":[{"jobId":"p","attempt":1,"at":5}],"reports":[],"intents":[
      {"jobId":"j","attempt":3,"at":50}, {"jobId":"p","attempt":1,"at":4}, {"jobId":"x","attempt":0,"at":9},
      {"jobId":"y","attempt":1}, "junk"]})");
  EXPECT_EQ(back.Intents(), l.Intents());
  EXPECT_TRUE(LedgerFromJSON(R"({"printed":[],"reports":[],"intents":{}})").Intents().empty());
}

TEST(ClaimTokensFromJSON, BrokenStreamsGiveNothing) {
  const std::string good = R"({"stationId":"s","apiBaseUrl":"https://a","token":"dpapi:x"})";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> ids;
  } cases[] = {
      {"two entries, document order", R"({"zz":)" + good + R"(,"aa":)" + good + "}", {"zz", "aa"}},
      {"empty token skipped",
       R"({"a":{"stationId":"s","apiBaseUrl":"u","token":""},"b":)" + good + "}",
       {"b"}},
      {"missing field skipped", R"({"a":{"stationId":"s","token":"t"},"b":)" + good + "}", {"b"}},
      {"null member skipped", R"({"a":null,"b":)" + good + "}", {"b"}},
      {"unknown keys ignored",
       R"({"b":{"x":[1,{"y":2}],"stationId":"s","apiBaseUrl":"u","token":"t"}})",
       {"b"}},
      {"trailing text ignored", R"({"b":)" + good + "} garbage", {"b"}},
      {"number beyond range under an unknown key",
       R"({"b":{"n":1e400,"stationId":"s","apiBaseUrl":"u","token":"t"},"c":)" + good + "}",
       {"b", "c"}},
      {"invalid UTF-8 read as U+FFFD",
       "{\"b\":{\"stationId\":\"s\xff\",\"apiBaseUrl\":\"u\",\"token\":\"t\"},\"c\":" + good + "}",
       {"b", "c"}},
      {"array", "[" + good + "]", {}},
      {"member not an object", R"({"a":"dpapi:x","b":)" + good + "}", {}},
      {"field of wrong type", R"({"a":{"stationId":5,"apiBaseUrl":"u","token":"t"},"b":)" + good + "}", {}},
      {"truncated", R"({"b":)" + good, {}},
      {"not json", "nope", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ClaimTokensFromJSON(c.text).IDs(), c.ids) << c.name;

  auto dup = ClaimTokensFromJSON(R"({"a":{"stationId":"s1","apiBaseUrl":"u","token":"t1"},"b":)" + good +
                                 R"(,"a":{"stationId":"s2","apiBaseUrl":"u","token":"t2"}})");
  EXPECT_EQ(dup.IDs(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(dup.Find("a")->SealedToken, "t2");
}

TEST(ClaimTokens, WrittenInAscendingIdOrder) {
  station::ClaimTokens t;
  t.Put("b", {"s", "u", "dpapi:b"});
  t.Put("a", {"s", "u", "dpapi:a"});
  EXPECT_EQ(
      core::Compact(t.ToJSON()),
      R"({"a":{"stationId":"s","apiBaseUrl":"u","token":"dpapi:a"},"b":{"stationId":"s","apiBaseUrl":"u","token":"dpapi:b"}})");
  t.RetainOnly({"b", "zz"});
  EXPECT_EQ(t.IDs(), std::vector<std::string>{"b"});
  t.Remove("b");
  EXPECT_TRUE(t.IsEmpty());
}

TEST(TokenIDOf, ThirtyTwoLowerHexDigits) {
  core::Regex hex("[0-9a-f]{32}");
  EXPECT_TRUE(hex.FullMatch(station::TokenIDOf("tok-current")));
  EXPECT_TRUE(hex.FullMatch(station::TokenIDOf("")));
  EXPECT_EQ(station::TokenIDOf("tok-current"), "4f83717ce6f594580501784f0421dce6");
  EXPECT_NE(station::TokenIDOf("tok-A"), station::TokenIDOf("tok-B"));
}

class ReportBookTest : public ::testing::Test {
 protected:
  statetest::TableSealer sealer{{{"tok-old", "dpapi:old"}, {"tok-new", "dpapi:new"}}};
  station::Credentials oldCreds{"st-old", "https://a", "tok-old"};
  station::Credentials newCreds{"st-new", "https://b", "tok-new"};
  station::ReportBook book;
};

TEST_F(ReportBookTest, RecordKeepsTheClaimingTokenAndReusesTheCurrentSeal) {
  auto r = report("j1", 1, station::TokenIDOf("tok-old"));
  r.StationID = "st-old";
  book.Record(oldCreds, std::nullopt, r, sealer);
  ASSERT_NE(book.Tokens.Find(r.TokenID), nullptr);
  EXPECT_EQ(*book.Tokens.Find(r.TokenID), (station::TokenEntry{"st-old", "https://a", "dpapi:old"}));
  EXPECT_EQ(sealer.Seals(), 1);

  // The current station's sealed text is reused as it is.
  auto r2 = report("j2", 1, station::TokenIDOf("tok-new"));
  book.Record(newCreds, station::CurrentStation{newCreds, "dpapi:current-copy"}, r2, sealer);
  EXPECT_EQ(book.Tokens.Find(r2.TokenID)->SealedToken, "dpapi:current-copy");
  EXPECT_EQ(sealer.Seals(), 1);

  // The saved station opens the old report even after re-pairing.
  auto found = book.CredentialsFor(sealer, r, {station::LoadKind::Loaded, "st-new", newCreds});
  EXPECT_EQ(found.Kind, station::CredsKind::Found);
  EXPECT_EQ(found.Creds.Token, "tok-old");
  EXPECT_EQ(found.Creds.StationID, "st-old");

  // Acknowledged everywhere: compaction drops both tokens.
  book.Ledger.Acknowledge(r);
  book.Ledger.Acknowledge(r2);
  book.Compact();
  EXPECT_TRUE(book.Tokens.IsEmpty());
}

TEST_F(ReportBookTest, CredentialsForFallsBackInOrder) {
  auto r = report("j1", 1, "tid-not-of-these-creds");
  r.StationID = "st-new";
  book.Record(newCreds, std::nullopt, r, sealer);  // the ids differ: no entry
  EXPECT_TRUE(book.Tokens.IsEmpty());
  ASSERT_EQ(book.Ledger.PendingReports().size(), 1u);

  auto kept = report("j2", 1, station::TokenIDOf("tok-old"));
  kept.StationID = "st-old";
  book.Record(oldCreds, std::nullopt, kept, sealer);

  using station::CredsKind;
  using station::LoadKind;
  station::SavedStation loaded{LoadKind::Loaded, "st-new", newCreds};
  station::SavedStation unreadable{LoadKind::Unreadable, "st-new", {}};
  station::SavedStation none{};
  struct Case {
    const char* name;
    PendingReport r;
    station::SavedStation saved;
    platform::OpenedKind keptKind;
    CredsKind want;
    std::string wantToken;
  } cases[] = {
      {"no entry, saved station is the report's", r, loaded, platform::OpenedKind::Opened, CredsKind::Found,
       "tok-new"},
      {"no entry, saved station unreadable", r, unreadable, platform::OpenedKind::Opened,
       CredsKind::Unavailable, ""},
      {"no entry, no station", r, none, platform::OpenedKind::Opened, CredsKind::None, ""},
      {"kept entry opens", kept, none, platform::OpenedKind::Opened, CredsKind::Found, "tok-old"},
      {"kept entry unavailable", kept, none, platform::OpenedKind::Unavailable, CredsKind::Unavailable, ""},
      {"kept entry lost", kept, loaded, platform::OpenedKind::Lost, CredsKind::None, ""},
  };
  for (const auto& c : cases) {
    sealer.Force("dpapi:old", c.keptKind);
    auto got = book.CredentialsFor(sealer, c.r, c.saved);
    EXPECT_EQ(got.Kind, c.want) << c.name;
    EXPECT_EQ(got.Creds.Token, c.wantToken) << c.name;
  }
}

TEST_F(ReportBookTest, ForgetTokenSparesTheCurrentOne) {
  auto r = report("j1", 1, station::TokenIDOf("tok-old"));
  book.Record(oldCreds, std::nullopt, r, sealer);
  EXPECT_FALSE(book.ForgetToken(r.TokenID, r.TokenID));
  EXPECT_EQ(book.Ledger.PendingReports().size(), 1u);
  EXPECT_TRUE(book.ForgetToken(r.TokenID, "other"));
  EXPECT_TRUE(book.Ledger.PendingReports().empty());
  EXPECT_TRUE(book.Tokens.IsEmpty());
}

}  // namespace
