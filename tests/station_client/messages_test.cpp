// Classification of the service's answers and the request bodies, as tables.
#include "src/station/client/messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/core/text.h"
#include "src/station/client/client.h"

namespace station {
namespace {

using core::Json;

// Three readers look at the same member. Integer takes JSON integers as written, LooseInt also
// takes whole floats and numeric text within 32 bits, and FloatValue takes a finite number or its
// text. What a reader cannot use comes back as no value, not as zero.
TEST(Readers, TolerantReadersTable) {
  struct Case {
    const char* name;
    const char* json;
    std::optional<int64_t> integer;
    std::optional<int64_t> loose;
    std::optional<double> flt;
  };
  // The bounds show where the readers part: 2147483648 is one too many for LooseInt but fine for
  // Integer, and 9223372036854775808, which is 2^63, is left to FloatValue. Integer refuses 3.0
  // and 3e0 for their form, although both are whole.
  const Case cases[] = {
      {"int", R"({"v":3})", 3, 3, 3.0},
      {"float form", R"({"v":3.0})", std::nullopt, 3, 3.0},
      {"exponent", R"({"v":3e0})", std::nullopt, 3, 3.0},
      {"fraction", R"({"v":1.5})", std::nullopt, std::nullopt, 1.5},
      {"string int", R"({"v":" 2 "})", std::nullopt, 2, 2.0},
      {"string float", R"({"v":"2.5"})", std::nullopt, std::nullopt, 2.5},
      {"loose upper bound", R"({"v":2147483647})", 2147483647, 2147483647, 2147483647.0},
      {"beyond loose", R"({"v":2147483648})", 2147483648, std::nullopt, 2147483648.0},
      {"beyond int64", R"({"v":9223372036854775808})", std::nullopt, std::nullopt, 9223372036854775808.0},
      {"bool", R"({"v":true})", std::nullopt, std::nullopt, std::nullopt},
      {"null", R"({"v":null})", std::nullopt, std::nullopt, std::nullopt},
      {"missing", R"({})", std::nullopt, std::nullopt, std::nullopt},
      {"word", R"({"v":"inf"})", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto obj = core::DecodeObject(c.json);
    ASSERT_TRUE(obj);
    EXPECT_EQ(core::Integer(*obj, "v"), c.integer);
    EXPECT_EQ(core::LooseInt(*obj, "v"), c.loose);
    EXPECT_EQ(core::FloatValue(*obj, "v"), c.flt);
  }
  auto obj = core::DecodeObject(R"({"s":"  hola\t","n":5})");
  // Surrounding white space is trimmed, the tab included.
  EXPECT_EQ(core::String(*obj, "s"), "hola");
  // A number is not turned into text; the reader answers as for an empty member.
  EXPECT_EQ(core::String(*obj, "n"), "");
  // DecodeObject needs exactly one complete object: other JSON types, a second value after the
  // first and a missing brace are refused.
  for (const char* bad : {"", "null", "[]", "{} {}", "{\"a\":1", "\"x\""}) {
    EXPECT_FALSE(core::DecodeObject(bad)) << bad;
  }
}

TEST(ParseClaim, UsableAnswers) {
  // The role is the one member a claim cannot do without. The rest stays unset when absent, so the
  // caller can tell "not sent" from zero.
  auto r = ParseClaim(R"({"role":"active"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Role, "active");
  EXPECT_TRUE(r->Jobs.empty());
  EXPECT_FALSE(r->LeaseMs);
  EXPECT_FALSE(r->NextPollMs);
  EXPECT_FALSE(r->Printer);

  struct RoleCase {
    const char* in;
    const char* want;
  };
  // Roles are trimmed but compared by case. A role that is not known still gives a usable answer,
  // marked "unknown", instead of failing the claim.
  for (auto c : {RoleCase{"standby", "standby"}, RoleCase{" revoked ", "revoked"},
                 RoleCase{"ACTIVE", "unknown"}, RoleCase{"boss", "unknown"}}) {
    // The doubled braces are how fmt writes a literal brace.
    auto rr = ParseClaim(fmt::format(R"({{"role":"{}"}})", c.in));
    ASSERT_TRUE(rr) << c.in;
    EXPECT_EQ(rr->Role, c.want) << c.in;
  }
  // A role that is empty, absent or not text makes the answer unusable, as does anything after the
  // closing brace.
  for (const char* bad :
       {R"({"role":""})", R"({"jobs":[]})", R"({"role":5})", "[]", "", "{\"role\":\"active\"} x"}) {
    EXPECT_FALSE(ParseClaim(bad)) << bad;
  }
}

TEST(ParseClaim, JobsAreCheckedOneByOne) {
  // An attempt must be a JSON integer from 1 to 2147483647: 0, -1, 2147483648, 1.5, the text "2"
  // and a missing attempt each drop their job. So do a blank jobId and an element that is not an
  // object. The neighbours are unaffected.
  auto r = ParseClaim(R"({"role":"active","jobs":[
      {"jobId":"a","attempt":0,"escposBase64":"QQ=="},
      {"jobId":"b","attempt":-1,"escposBase64":"QQ=="},
      {"jobId":"c","attempt":2147483648,"escposBase64":"QQ=="},
      {"jobId":"d","attempt":1.5,"escposBase64":"QQ=="},
      {"jobId":"e","attempt":"2","escposBase64":"QQ=="},
      {"jobId":"f","escposBase64":"QQ=="},
      {"jobId":" ","attempt":1,"escposBase64":"QQ=="},
      {"jobId":"g","attempt":1,"escposBase64":"  "},
      "not an object", null, 7,
      {"jobId":" ok1 ","attempt":2,"escposBase64":" QQ== ","orderId":" o-1 ","shortCode":"A7"},
      {"jobId":"ok2","attempt":2147483647,"kind":"test","escposBase64":"QUI="}
  ]})");
  ASSERT_TRUE(r);
  // Of the thirteen elements, g, ok1 and ok2 remain, in the order the service sent them.
  ASSERT_EQ(r->Jobs.size(), 3u);
  // A blank ticket keeps its job: the batch reports it failed.
  EXPECT_EQ(r->Jobs[0], (ClaimJob{"g", 1, "order", "", "", ""}));
  // The texts were trimmed, and a job without a kind counts as "order".
  EXPECT_EQ(r->Jobs[1], (ClaimJob{"ok1", 2, "order", "o-1", "A7", "QQ=="}));
  EXPECT_EQ(r->Jobs[2].JobID, "ok2");
  // The largest attempt accepted; one more, as in job c, is refused.
  EXPECT_EQ(r->Jobs[2].Attempt, 2147483647);
  EXPECT_EQ(r->Jobs[2].Kind, "test");

  // A jobs member of the wrong type reads as no jobs and leaves the claim usable.
  auto notArray = ParseClaim(R"({"role":"active","jobs":{"jobId":"x"}})");
  ASSERT_TRUE(notArray);
  EXPECT_TRUE(notArray->Jobs.empty());
}

// One unusable value costs that value, never the claim and its good jobs.
TEST(ParseClaim, OneBadValueCostsOnlyItself) {
  const std::string job = R"({"jobId":"ok","attempt":1,"escposBase64":"QQ=="})";
  // 1e400 is beyond the largest double, about 1.8e308, so a parser that rejects such a number
  // would throw away the whole answer. These bodies put the bad value in a known member, an
  // unknown one, a job and the printer, and the job "ok" must come through each time.
  struct Case {
    const char* name;
    std::string body;
    size_t jobs;
    std::optional<int64_t> lease;
    std::optional<int64_t> poll;
  } cases[] = {
      {"lease beyond range", R"({"role":"active","leaseSeconds":1e400,"jobs":[)" + job + "]}", 1,
       std::nullopt, std::nullopt},
      {"poll beyond range", R"({"role":"active","nextPollMs":-1e400,"leaseSeconds":30,"jobs":[)" + job + "]}",
       1, 30000, std::nullopt},
      {"unknown key beyond range", R"({"role":"active","x":{"y":[1e99999]},"jobs":[)" + job + "]}", 1,
       std::nullopt, std::nullopt},
      {"attempt beyond range skips its job",
       R"({"role":"active","jobs":[{"jobId":"bad","attempt":1e400,)"
       R"("escposBase64":"QQ=="},)" +
           job + "]}",
       1, std::nullopt, std::nullopt},
      {"invalid UTF-8 in a job's text",
       "{\"role\":\"active\",\"jobs\":[{\"jobId\":\"ok\",\"attempt\":1,"
       "\"orderId\":\"caf\xe9\",\"shortCode\":\"\\udc00\",\"escposBase64\":\"QQ==\"}]}",
       1, std::nullopt, std::nullopt},
      {"invalid UTF-8 in the printer",
       "{\"role\":\"active\",\"printer\":{\"transport\":\"lan\",\"address\":\"10.0.0.5\","
       "\"name\":\"\xff\xfe\"},\"jobs\":[" +
           job + "]}",
       1, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Goes through the status handling as well as the parser, so a refused body would show up as
    // Failed with its reason.
    ClaimOutcome o = ClaimOutcomeFor(200, "", c.body);
    ASSERT_EQ(o.Kind, OutcomeKind::Success) << o.Reason;
    ASSERT_EQ(o.Response->Jobs.size(), c.jobs);
    EXPECT_EQ(o.Response->Jobs[0].JobID, "ok");
    // A job whose orderId is missing passes too, as empty text is valid UTF-8.
    EXPECT_TRUE(core::ValidUTF8(o.Response->Jobs[0].OrderID));
    EXPECT_EQ(o.Response->LeaseMs, c.lease);
    EXPECT_EQ(o.Response->NextPollMs, c.poll);
  }
  auto repaired = ParseClaim(
      "{\"role\":\"active\",\"jobs\":[{\"jobId\":\"ok\",\"attempt\":1,"
      "\"orderId\":\"caf\xe9\",\"escposBase64\":\"QQ==\"}]}");
  ASSERT_TRUE(repaired);
  // \xe9 opens a multi-byte sequence that the closing quote breaks off, so that byte is replaced
  // by U+FFFD and the text around it stays.
  EXPECT_EQ(repaired->Jobs[0].OrderID, "caf\uFFFD");
  auto printer = ParseClaim(
      "{\"role\":\"active\",\"printer\":{\"transport\":\"lan\",\"address\":\"10.0.0.5\","
      "\"name\":\"Cocina \xff\",\"paperWidthMm\":1e400}}");
  ASSERT_TRUE(printer && printer->Printer);
  EXPECT_EQ(printer->Printer->Name, "Cocina \uFFFD");
  // The width out of range counts as absent, and the default of 80 applies.
  EXPECT_EQ(printer->Printer->PaperWidthMm, 80);

  // The service's error text is repaired too, and still cut whole.
  auto e = ParseError("{\"error\":\"bad\",\"message\":\"Fall\xf3 \xe9\",\"n\":1e400}");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, "bad");
  // The two bad bytes are replaced one by one, and the space between them is kept.
  EXPECT_EQ(e->Message, "Fall\uFFFD \uFFFD");
  // The 200 status decides that the report was delivered. An unusable lease must not turn it into
  // a retry.
  EXPECT_EQ(ReportResultFor(200, R"({"leaseSeconds":1e400})").Outcome, ReportOutcome::Delivered);
}

TEST(ParseClaim, LeaseAndPollTable) {
  struct Case {
    const char* name;
    const char* field;
    std::optional<int64_t> lease;
    std::optional<int64_t> poll;
  };
  // Leases are seconds turned into milliseconds and held between 0 and 120000: 2.5 gives 2500, -3
  // gives 0 and 400 gives 120000. Poll times are milliseconds already: 2500.9 loses its fraction,
  // while a negative value is dropped, not raised to 0. 1e300 stops at INT64_MAX, since converting
  // it directly to an integer would be undefined behaviour.
  const Case cases[] = {
      {"lease 45", R"("leaseSeconds":45)", 45000, std::nullopt},
      {"lease 2.5", R"("leaseSeconds":2.5)", 2500, std::nullopt},
      {"lease 0", R"("leaseSeconds":0)", 0, std::nullopt},
      {"lease -3", R"("leaseSeconds":-3)", 0, std::nullopt},
      {"lease text -3", R"("leaseSeconds":"-3")", 0, std::nullopt},
      {"lease capped", R"("leaseSeconds":400)", 120000, std::nullopt},
      {"lease text 45", R"("leaseSeconds":" 45 ")", 45000, std::nullopt},
      {"lease true", R"("leaseSeconds":true)", std::nullopt, std::nullopt},
      {"poll fraction", R"("nextPollMs":2500.9)", std::nullopt, 2500},
      {"poll negative", R"("nextPollMs":-1)", std::nullopt, std::nullopt},
      {"poll text", R"("nextPollMs":"3000")", std::nullopt, 3000},
      {"poll zero", R"("nextPollMs":0)", std::nullopt, 0},
      {"poll huge saturates", R"("nextPollMs":1e300)", std::nullopt, INT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each field is a bare member, placed after the role to form one object.
    auto r = ParseClaim(fmt::format(R"({{"role":"active",{}}})", c.field));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->LeaseMs, c.lease);
    EXPECT_EQ(r->NextPollMs, c.poll);
  }
  // The same conversion as in a claim. An empty body, usual with a 204, simply means that no lease
  // was given.
  EXPECT_EQ(ParseReportLease(R"({"leaseSeconds":30})"), 30000);
  EXPECT_FALSE(ParseReportLease(""));
  EXPECT_FALSE(ParseReportLease("  "));
  EXPECT_FALSE(ParseReportLease("[1]"));
  EXPECT_FALSE(ParseReportLease("{}"));
}

// Only members and array elements read whole survive a cut; nothing deeper
// is ever shortened.
TEST(ClaimOutcomeFor, CutAnswerKeepsWhatWasReadWhole) {
  // cut is the text as received and closed is the expected repair. An empty closed means that
  // nothing could be saved.
  struct Case {
    const char* name;
    std::string cut;
    std::string closed;
  } cases[] = {
      {"inside the second job", R"({"role":"active","jobs":[{"jobId":"a","attempt":1},{"jobId":"b","att)",
       R"({"role":"active","jobs":[{"jobId":"a","attempt":1}]})"},
      {"inside the first job's ticket", R"({"role":"active","jobs":[{"jobId":"a","escposBase64":"QQ)",
       R"({"role":"active"})"},
      {"right after a job", R"({"role":"active","jobs":[{"jobId":"a"})",
       R"({"role":"active","jobs":[{"jobId":"a"}]})"},
      {"a comma inside a text", R"({"role":"active","x":"a,b)", R"({"role":"active"})"},
      {"an escaped quote", R"({"role":"active","x":"a\",b)", R"({"role":"active"})"},
      {"inside the printer", R"({"role":"active","printer":{"transport":"lan","name":"x)",
       R"({"role":"active"})"},
      {"in the first member", R"({"role":"act)", "{}"},
      {"not an object", R"(["role")", ""},
      {"whole after all", R"({"role":"active"})", R"({"role":"active"})"},
  };
  // The repair goes back to the last complete member or element and closes what is still open. Cut
  // inside "att", the first table entry falls back to the end of job a and gains "]}". If not even
  // the first job is whole, the jobs member goes too. Commas and escaped quotes inside a text are
  // not boundaries.
  for (const auto& c : cases) EXPECT_EQ(closeCutObject(c.cut), c.closed) << c.name;

  // The last argument says that the body was cut. Job b breaks off inside its ticket, so it is
  // dropped whole instead of being handed on with half a ticket.
  ClaimOutcome o = ClaimOutcomeFor(
      200, "",
      R"({"role":"active","jobs":[{"jobId":"a","attempt":1,"escposBase64":"QQ=="},{"jobId":"b","attempt":1,"escposBase64":"QQ)",
      true);
  ASSERT_EQ(o.Kind, OutcomeKind::Success);
  // The outcome keeps the mark, so a caller can tell a shortened list from a complete one.
  EXPECT_TRUE(o.Cut);
  ASSERT_EQ(o.Response->Jobs.size(), 1u);
  EXPECT_EQ(o.Response->Jobs[0].JobID, "a");
}

TEST(ClaimOutcomeFor, StatusTable) {
  struct Case {
    const char* name;
    int status;
    const char* retryAfter;
    const char* body;
    OutcomeKind kind;
    std::string detail;  // Auth, Reason or Code by kind
    int64_t retryMs = 0;
  };
  // A 2xx needs a usable body, which makes a bare 204 a failure. Of the 401s, the two station
  // codes mean Refused, and another or no code is an ordinary failure. 429 waits between 1000 and
  // 900000 ms, or 15000 when the header is missing or not a number. 408 fails like 302 and 503,
  // while other 4xx are Rejected.
  const Case cases[] = {
      {"success", 200, "", R"({"role":"standby"})", OutcomeKind::Success, ""},
      {"204 no body", 204, "", "", OutcomeKind::Failed, "invalid claim response"},
      {"unusable 2xx", 200, "", "<html>", OutcomeKind::Failed, "invalid claim response"},
      {"token invalid", 401, "", R"({"error":"print_station_token_invalid"})", OutcomeKind::Refused,
       "print_station_token_invalid"},
      {"revoked", 401, "", R"({"error":" print_station_revoked "})", OutcomeKind::Refused,
       "print_station_revoked"},
      {"401 other", 401, "", R"({"error":"nope"})", OutcomeKind::Failed, "HTTP 401 without a station error"},
      {"401 empty", 401, "", "", OutcomeKind::Failed, "HTTP 401 without a station error"},
      {"429 zero", 429, "0", "", OutcomeKind::RetryLater, "", 1000},
      {"429 thirty", 429, " 30 ", "", OutcomeKind::RetryLater, "", 30000},
      {"429 hour", 429, "3600", "", OutcomeKind::RetryLater, "", 900000},
      {"429 date", 429, "Wed, 21 Oct 2026 07:28:00 GMT", "", OutcomeKind::RetryLater, "", 15000},
      {"429 missing", 429, "", "", OutcomeKind::RetryLater, "", 15000},
      {"429 negative", 429, "-5", "", OutcomeKind::RetryLater, "", 1000},
      {"408", 408, "", "", OutcomeKind::Failed, "HTTP 408"},
      {"400 with code", 400, "", R"({"error":"bad_state","message":"Estado inválido"})",
       OutcomeKind::Rejected, "bad_state"},
      {"404 no body", 404, "", "", OutcomeKind::Rejected, ""},
      {"302", 302, "", "", OutcomeKind::Failed, "HTTP 302"},
      {"503", 503, "", R"({"error":"down"})", OutcomeKind::Failed, "HTTP 503"},
      {"101", 101, "", "", OutcomeKind::Failed, "HTTP 101"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClaimOutcome o = ClaimOutcomeFor(c.status, c.retryAfter, c.body);
    EXPECT_EQ(o.Kind, c.kind);
    // Each kind fills fields of its own, so detail is compared with the one that belongs to the
    // expected kind. For Rejected an empty code is valid, as with a 404 without a body.
    switch (c.kind) {
      case OutcomeKind::Success:
        EXPECT_TRUE(o.Response);
        break;
      case OutcomeKind::Refused:
        EXPECT_EQ(o.Auth, c.detail);
        break;
      case OutcomeKind::RetryLater:
        EXPECT_EQ(o.RetryMs, c.retryMs);
        break;
      case OutcomeKind::Rejected:
        EXPECT_EQ(o.Status, c.status);
        EXPECT_EQ(o.Code, c.detail);
        break;
      case OutcomeKind::Failed:
        EXPECT_EQ(o.Reason, c.detail);
        break;
    }
  }
  ClaimOutcome rej = ClaimOutcomeFor(400, "", R"({"error":"bad_state","message":"Estado inválido"})");
  EXPECT_EQ(rej.Message, "Estado inválido");
}

TEST(RetryAfterMs, Forms) {
  // The second argument is the answer, in milliseconds, for text that is not a whole number of
  // seconds. The 7 used below lies under the 1000 floor, so it can come from nowhere but this
  // fallback.
  EXPECT_EQ(RetryAfterMs("", 15000), 15000);
  EXPECT_EQ(RetryAfterMs("abc", 7), 7);
  EXPECT_EQ(RetryAfterMs("1.5", 7), 7);
  // Twenty digits do not fit in 64 bits, so the text counts as unreadable and gives the fallback,
  // not the 900000 ceiling.
  EXPECT_EQ(RetryAfterMs("99999999999999999999", 7), 7);
  // 900 s × 1000 is exactly the ceiling, and the 901 below is held to the same value.
  EXPECT_EQ(RetryAfterMs("900", 7), 900000);
  EXPECT_EQ(RetryAfterMs("901", 7), 900000);
  EXPECT_EQ(RetryAfterMs("+2", 7), 2000);
  EXPECT_EQ(RetryAfterMs(" +30 ", 7), 30000);
  EXPECT_EQ(RetryAfterMs("+-3", 7), 7);  // one sign at most
  EXPECT_EQ(RetryAfterMs("-+3", 7), 7);
  // Huge negative counts are below the floor; none overflows on the way.
  EXPECT_EQ(RetryAfterMs("-9300000000000000", 7), 1000);
  // The smallest 64-bit integer still parses, so the floor applies. Multiplying by 1000 before
  // limiting the value would overflow.
  EXPECT_EQ(RetryAfterMs("-9223372036854775808", 7), 1000);
  // One step further the parse itself fails, so this gives the fallback and not the floor.
  EXPECT_EQ(RetryAfterMs("-99999999999999999999", 7), 7);
}

TEST(ReportResultFor, StatusTable) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    ReportOutcome want;
    const char* code;
  };
  // Most 4xx answers drop the report, 409 for a stale attempt included. A 401 depends on its code:
  // revoked drops the report, an invalid token has its own outcome, and another code is retried.
  // 408, 429, 302 and 500 are retried too. The code is passed on for 4xx answers, whereas the
  // "boom" of the 500 is not.
  const Case cases[] = {
      {"204 empty", 204, "", ReportOutcome::Delivered, ""},
      {"400 any code", 400, R"({"error":"whatever"})", ReportOutcome::Dropped, "whatever"},
      {"404 no body", 404, "", ReportOutcome::Dropped, ""},
      {"409 stale", 409, R"({"error":"print_job_attempt_stale"})", ReportOutcome::Dropped,
       "print_job_attempt_stale"},
      {"401 revoked", 401, R"({"error":"print_station_revoked"})", ReportOutcome::Dropped,
       "print_station_revoked"},
      {"401 token", 401, R"({"error":"print_station_token_invalid"})", ReportOutcome::TokenInvalid,
       "print_station_token_invalid"},
      {"401 other", 401, R"({"error":"x"})", ReportOutcome::Retry, "x"},
      {"408", 408, R"({"error":"slow"})", ReportOutcome::Retry, "slow"},
      {"429", 429, "", ReportOutcome::Retry, ""},
      {"500", 500, R"({"error":"boom"})", ReportOutcome::Retry, ""},
      {"302", 302, "", ReportOutcome::Retry, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReportResult r = ReportResultFor(c.status, c.body);
    EXPECT_EQ(r.Outcome, c.want);
    EXPECT_EQ(r.Code, c.code);
  }
  ReportResult d = ReportResultFor(200, R"({"leaseSeconds":"15"})");
  // A delivered report can carry a new lease, and numeric text is accepted for it: "15" becomes
  // 15000 ms.
  EXPECT_EQ(d.Outcome, ReportOutcome::Delivered);
  EXPECT_EQ(d.LeaseMs, 15000);
  EXPECT_FALSE(ReportResultFor(204, "").LeaseMs);
  EXPECT_EQ(String(ReportOutcome::TokenInvalid), "token_invalid");
  EXPECT_EQ(String(ReportOutcome::Delivered), "delivered");
}

TEST(ParseError, CodeMessageAndCut) {
  // No result means there was nothing to tell: an empty body, one that is not JSON, or an object
  // whose code and message are both blank.
  EXPECT_FALSE(ParseError(""));
  EXPECT_FALSE(ParseError("not json"));
  EXPECT_FALSE(ParseError(R"({"error":"","message":"  "})"));
  // A message without a code is enough for a result.
  auto onlyMsg = ParseError(R"({"message":" Hola "})");
  ASSERT_TRUE(onlyMsg);
  EXPECT_EQ(onlyMsg->Message, "Hola");

  // 200 code points of two bytes each: cut to 160 whole characters.
  std::string longMsg;
  for (int i = 0; i < 200; ++i) longMsg += "ñ";
  auto e = ParseError(fmt::format(R"({{"error":"x","message":"{}"}})", longMsg));
  ASSERT_TRUE(e);
  // The limit counts characters, not bytes: 160 × 2 bytes makes 320. A cut at 160 bytes would keep
  // just 80 of these letters, and one at an odd byte would split a letter.
  EXPECT_EQ(core::RuneCount(e->Message), 160u);
  EXPECT_EQ(e->Message.size(), 320u);
  EXPECT_TRUE(core::ValidUTF8(e->Message));
  std::string exact(160, 'a');
  // A message exactly at the limit comes back unchanged, with no mark added.
  EXPECT_EQ(ParseError(fmt::format(R"({{"message":"{}"}})", exact))->Message, exact);
}

TEST(ProfileFromJSON, DefaultsAndRefusals) {
  // The base text stops before the closing brace, so extra is either empty or starts with a comma.
  auto profile = [](const std::string& extra) {
    auto j = core::DecodeObject(R"({"transport":"lan","address":"192.168.001.020","name":" Cocina ")" +
                                extra + "}");
    // A text that fails to decode is passed on as null, which ProfileFromJSON answers with no
    // profile, so a typing error in a case shows up as a failed ASSERT.
    return ProfileFromJSON(j ? &*j : nullptr);
  };
  auto p = profile("");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Transport, "lan");
  // The parts of the address are read as decimal without their leading zeros, so 020 is 20 and not
  // octal 16. Port 9100 is added when none is given.
  EXPECT_EQ(p->Address, "192.168.1.20:9100");
  EXPECT_EQ(p->Name, "Cocina");
  EXPECT_EQ(p->PaperWidthMm, 80);
  // The default columns follow the width: 48 for 80 mm, 40 for 76 mm and 32 for 58 mm.
  EXPECT_EQ(p->Columns, 48);
  EXPECT_EQ(p->Codepage, "cp850");
  EXPECT_TRUE(p->Cut);
  EXPECT_FALSE(p->Identity);

  struct Case {
    const char* name;
    const char* extra;
    int width, columns;
    const char* codepage;
    bool cut;
  };
  // A usable width wins over the model, even written as "80" or 80.0. With 82, or no width, the
  // model decides, and PT-210 gives 58. Unsupported columns such as 44 fall back to the default
  // for the width. A code page other than "ascii" ends up as cp850. The cut is turned off by false
  // or by a text such as "F" or "0", but not by the number 0.
  const Case cases[] = {
      {"width text", R"(,"paperWidthMm":"80","model":"PT-210")", 80, 48, "cp850", true},
      {"width float form", R"(,"paperWidthMm":80.0,"model":"PT-210")", 80, 48, "cp850", true},
      {"width 58", R"(,"paperWidthMm":58)", 58, 32, "cp850", true},
      {"width 82 inferred from model", R"(,"paperWidthMm":82,"model":"PT-210")", 58, 32, "cp850", true},
      {"width inferred impact", R"(,"model":"TM-U220")", 76, 40, "cp850", true},
      {"model decides before name", R"(,"model":"TM-T20III","name":"Caja 58")", 80, 48, "cp850", true},
      {"columns 42 kept", R"(,"columns":42)", 80, 42, "cp850", true},
      {"columns 44 replaced", R"(,"paperWidthMm":58,"columns":44)", 58, 32, "cp850", true},
      {"codepage ascii", R"(,"codepage":"ascii")", 80, 48, "ascii", true},
      {"codepage other", R"(,"codepage":"cp437")", 80, 48, "cp850", true},
      {"codepage case", R"(,"codepage":"CP850")", 80, 48, "cp850", true},
      {"cut false", R"(,"cut":false)", 80, 48, "cp850", false},
      {"cut text F", R"(,"cut":" F ")", 80, 48, "cp850", false},
      {"cut text 0", R"(,"cut":"0")", 80, 48, "cp850", false},
      {"cut text junk", R"(,"cut":"nope")", 80, 48, "cp850", true},
      {"cut number", R"(,"cut":0)", 80, 48, "cp850", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = profile(c.extra);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->PaperWidthMm, c.width);
    EXPECT_EQ(q->Columns, c.columns);
    EXPECT_EQ(q->Codepage, c.codepage);
    EXPECT_EQ(q->Cut, c.cut);
  }

  EXPECT_FALSE(ProfileFromJSON(nullptr));
  // Unlike the optional settings above, these have no default to fall back on: the transport must
  // be exactly "lan", the address a numeric IP with a port other than 0, and the name not blank.
  for (const char* bad :
       {R"({"transport":"usb","address":"10.0.0.5","name":"x"})",
        R"({"transport":"LAN","address":"10.0.0.5","name":"x"})", R"({"address":"10.0.0.5","name":"x"})",
        R"({"transport":"lan","address":"printer.local:9100","name":"x"})",
        R"({"transport":"lan","address":"10.0.0.5:0","name":"x"})",
        R"({"transport":"lan","address":"10.0.0.5","name":"  "})", R"([1])"}) {
    // Parse accepts any JSON value, so the array in the last entry gets as far as ProfileFromJSON,
    // which must refuse it itself.
    auto j = core::Parse(bad);
    ASSERT_TRUE(j) << bad;
    EXPECT_FALSE(ProfileFromJSON(&*j)) << bad;
  }
}

TEST(ProfileFromJSON, Identity) {
  auto withIdentity = [](const char* id) {
    auto j = core::Parse(std::string(R"({"transport":"lan","address":"10.0.0.5","name":"x","identity":)") +
                         id + "}");
    return j ? ProfileFromJSON(&*j) : std::nullopt;
  };
  auto p = withIdentity(R"({"serial":" S1 ","usbVendorId":"1208","usbProductId":3.0})");
  ASSERT_TRUE(p && p->Identity);
  EXPECT_EQ(p->Identity->Serial, "S1");
  // The USB numbers are read loosely, from the text "1208" here and from 3.0 on the next line.
  EXPECT_EQ(p->Identity->UsbVendorID, 1208);
  EXPECT_EQ(p->Identity->UsbProductID, 3);
  auto zero = withIdentity(R"({"usbVendorId":0})");
  ASSERT_TRUE(zero && zero->Identity);
  // Zero is a value that was sent, so it is enough to keep the identity.
  EXPECT_EQ(zero->Identity->UsbVendorID, 0);
  auto empty = withIdentity(R"({"serial":"  ","mdnsName":""})");
  ASSERT_TRUE(empty);
  // Blank texts leave nothing to identify the printer by, so the identity is dropped while the
  // profile stays.
  EXPECT_FALSE(empty->Identity);
  auto notObject = withIdentity(R"("S1")");
  ASSERT_TRUE(notObject);
  // An identity that is not an object costs the identity alone.
  EXPECT_FALSE(notObject->Identity);
}

TEST(Requests, ReportAndClaimBodies) {
  // The values are positional: job, attempt, station, token, printed, error, retryable and a last
  // number. Station and token must stay out of the body, which names just the outcome, the attempt
  // and, for a failure, the details.
  PendingReport printed{"j1", 3, "st", "tok", true, "", false, 5};
  EXPECT_EQ(ReportRequest(printed), R"({"outcome":"printed","attempt":3})");
  PendingReport failed{"j1", 2, "st", "tok", false, "paper_out", false, 5};
  EXPECT_EQ(ReportRequest(failed),
            R"({"outcome":"failed","attempt":2,"error":"paper_out","retryable":false})");
  failed.Error = "";
  failed.Retryable = true;
  // An empty error is left out of the body, but retryable is still sent with a failure.
  EXPECT_EQ(ReportRequest(failed), R"({"outcome":"failed","attempt":2,"retryable":true})");

  printer::Status st;
  st.Online = true;
  st.PaperOut = false;
  std::string claim = ClaimRequest(st, "windows-1.2.3");
  auto j = Json::parse(claim, nullptr, false);
  ASSERT_TRUE(j.is_object());
  // Position 1 is right after the opening brace, so printerState is the first member. This is
  // checked on the text because the parsed object does not keep the order.
  EXPECT_EQ(claim.find("\"printerState\""), 1u);
  EXPECT_EQ(j["printerState"]["online"], true);
  // A known false is sent as false, not left out.
  EXPECT_EQ(j["printerState"]["paperOut"], false);
  EXPECT_EQ(j["appVersion"], "windows-1.2.3");
  // Without a version the member is absent, not empty.
  EXPECT_THAT(ClaimRequest(st, ""), ::testing::Not(::testing::HasSubstr("appVersion")));

  core::OrderedJson raw = {{"t", "<a & b>"}};
  // Angle brackets and ampersands go out as they are, without HTML-style escapes.
  EXPECT_EQ(mustJSON(raw), R"({"t":"<a & b>"})");
}

TEST(Addresses, EndpointAndReportURL) {
  const std::string want = "https://api.example.com/api/printing/station/claim";
  // Surrounding spaces, repeated final slashes and the fragment are removed from the base, and the
  // path may or may not start with a slash. One slash joins the two in each case.
  for (const char* base : {"https://api.example.com", "https://api.example.com/",
                           "https://api.example.com///", " https://api.example.com#frag "}) {
    EXPECT_EQ(Endpoint(base, "api/printing/station/claim"), want) << base;
    EXPECT_EQ(Endpoint(base, "/api/printing/station/claim"), want) << base;
  }
  // A path in the base is kept, so a service below /pos/ can be reached.
  EXPECT_EQ(Endpoint("http://10.0.0.2:8080/pos/", "api/printing/station"),
            "http://10.0.0.2:8080/pos/api/printing/station");
  EXPECT_EQ(Endpoint("HTTPS://api.example.com", "x"), "https://api.example.com/x");
  for (const char* bad :
       {"", "api.example.com", "ftp://api.example.com", "https://", "http:///path", "mailto:a@b"}) {
    // A base without an http or https scheme, or without a host, gives an empty address. Both
    // builders report it that way, so callers have to check for it before sending.
    EXPECT_EQ(Endpoint(bad, "x"), "") << bad;
    EXPECT_EQ(ReportURL(bad, "j"), "") << bad;
  }
  // The job id has to stay a single path segment: its slash becomes %2F, and its space %20 rather
  // than a plus sign.
  EXPECT_EQ(ReportURL("https://h", "a/b c"), "https://h/api/printing/station/jobs/a%2Fb%20c/result");
  // Letters, digits and the marks - . _ ~ need no escape, so ordinary ids stay readable.
  EXPECT_EQ(ReportURL("https://h", "job-1.x_~"), "https://h/api/printing/station/jobs/job-1.x_~/result");
  // A dot segment would climb the path once normalised.
  EXPECT_EQ(ReportURL("https://h", ".."), "https://h/api/printing/station/jobs/%2E%2E/result");
}

TEST(Texts, RedeemRequestHidesSecrets) {
  RedeemRequest r;
  r.Code = "K7QM4XPA";
  r.DeviceInstallationID = "dev-1";
  r.Printer.Address = "10.0.0.5:9100";
  r.CurrentStationToken = "secret-token-123";
  std::string s = String(r);
  // Neither the pairing code nor the token appears in the text. proof only tells whether a current
  // token is present, as the second half of the test shows by clearing it.
  EXPECT_EQ(s, "RedeemRequest(device=dev-1, printer=10.0.0.5:9100, proof=true)");
  r.CurrentStationToken.clear();
  EXPECT_EQ(String(r), "RedeemRequest(device=dev-1, printer=10.0.0.5:9100, proof=false)");
}

TEST(Texts, APIErrorTexts) {
  struct Case {
    int status;
    const char* message;
    const char* want;
  };
  // Status 0 stands for a call that got no answer. The text is chosen by status unless the service
  // sent a message of its own, which is then shown unchanged, as in the 400 case.
  const Case cases[] = {
      {0, "", "No hay conexión con Quorvel. Revisá internet."},
      {429, "", "Demasiados intentos. Esperá un minuto."},
      {500, "", "Quorvel no responde. Probá de nuevo en un rato."},
      {503, "", "Quorvel no responde. Probá de nuevo en un rato."},
      {302, "", "Quorvel rechazó el pedido (HTTP 302)."},
      {400, "El código ya se usó.", "El código ya se usó."},
  };
  for (const auto& c : cases) {
    APIError e(c.status, "", c.message, core::Error());
    EXPECT_EQ(e.Text(), c.want) << c.status;
  }
  core::Error cause = core::New("dial failed");
  core::Error e = core::Make<APIError>(0, "", "", cause);
  // The cause given to the error stays reachable through Is, although the text shown to the user
  // does not mention it.
  EXPECT_TRUE(core::Is(e, cause));
  // The test looks through wrapping, and needs both the status 401 and one of the two station
  // codes. The same code with 403, or a 401 with another code, does not mean that the station is
  // gone.
  EXPECT_TRUE(IsStationGone(
      core::Wrap("claim", core::Make<APIError>(401, "print_station_revoked", "", core::Error()))));
  EXPECT_TRUE(IsStationGone(core::Make<APIError>(401, "print_station_token_invalid", "", core::Error())));
  EXPECT_FALSE(IsStationGone(core::Make<APIError>(401, "other", "", core::Error())));
  EXPECT_FALSE(IsStationGone(core::Make<APIError>(403, "print_station_revoked", "", core::Error())));
  EXPECT_FALSE(IsStationGone(cause));
}

TEST(Texts, DecodeEscpos) {
  // Spaces around the text are ignored. G0A= decodes to the two bytes 0x1B and 0x40, the second of
  // which is "@".
  EXPECT_EQ(decodeEscpos(" G0A= ").value(), std::string("\x1b@"));
  EXPECT_EQ(decodeEscpos("QUJD").value(), "ABC");
  // Padding is checked strictly: "QQ" lacks it, "Q===" and "QUJD=" have too much, and "QQ=A" and
  // "=QUJ" have it in the wrong place. A blank ticket is refused as well, instead of decoding to
  // nothing.
  for (const char* bad : {"", "   ", "QQ", "Q===", "QQ=A", "Q!==", "QUJD=", "=QUJ"}) {
    auto r = decodeEscpos(bad);
    ASSERT_FALSE(r) << bad;
    auto* api = core::As<APIError>(r.error());
    ASSERT_TRUE(api);
    // The status stays 200 because the answer did arrive and its content is what cannot be used.
    // The user sees a general text, while Err keeps the exact cause.
    EXPECT_EQ(api->Status, 200);
    EXPECT_EQ(r.error().Text(), "Quorvel respondió algo inesperado.");
    EXPECT_EQ(api->Err.Text(), "invalid escposBase64");
  }
}

}  // namespace
}  // namespace station
