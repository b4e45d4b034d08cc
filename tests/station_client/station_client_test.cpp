// The station client against the fake ordering service over real HTTP on
// loopback: every operation, its classified outcomes and its failures.
#include "src/station/client/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/core/json.h"

#include <thread>

#include "src/core/text.h"
#include "tests/station_client/test_env.h"
#include "tests/support/expect_ok.h"
#include "tools/fake-ordering-service/fake_service.h"

namespace station {
namespace {

// Our own output, read back with the JSON library.
std::optional<core::Json> jsonOf(std::string_view text) {
  // With exceptions turned off, a failed parse yields a discarded value instead of throwing.
  // Mapping it to nullopt lets a test stop at an ASSERT before it indexes into the body.
  auto j = core::Json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

using namespace std::chrono_literals;

constexpr const char* kVersion = "windows-1.4.0";
// Spells the version out again, so a change to kVersion does not carry over to this text.
constexpr const char* kUA = "QuorvelRudovovov/windows-1.4.0";

// GoogleTest builds a new fixture for each test, so jobs, roles, recorded requests and queued
// failures never pass from one test to the next.
class StationClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start answers with an error text, empty on success. A fatal failure here also skips the test
    // body, which could do nothing without a URL and a token.
    ASSERT_EQ(svc.Start(), "");
    st = svc.AddStation();
    creds = {st.ID, svc.URL(), st.Token};
    client = makeClient(http);
  }

  // The client keeps only the address of h, so h has to outlive it. A temporary would bind to this
  // parameter and leave the pointer dangling.
  Client makeClient(const http::Client& h) {
    Client c;
    c.HTTP = &h;
    c.AppVersion = kVersion;
    c.UserAgent = kUA;
    return c;
  }

  static printer::Profile lan(const std::string& addr = "192.168.1.20:9100") {
    return printer::NewLanProfile(addr, "Cocina", "TM-T20III", std::nullopt, 80);
  }
  static printer::Status online() {
    printer::Status s;
    s.Online = true;
    s.StatusSupported = true;
    s.PaperOut = false;
    return s;
  }
  // Gives the newest recorded request, so it must be read before another call is made. The check
  // is EXPECT because ASSERT cannot be used in a function that returns a value; the empty record
  // keeps back() from running on an empty list.
  fake::Recorded last() {
    auto r = svc.Requests();
    EXPECT_FALSE(r.empty());
    return r.empty() ? fake::Recorded{} : r.back();
  }
  // Finds the APIError inside an error. The reference points into e, so e must stay alive while it
  // is used. If there is none the test fails, and the static stand-by with status -1 keeps the
  // reference valid while matching no status expected here.
  static const APIError& api(const core::Error& e) {
    static const APIError none(-1, "", "", core::Error());
    auto* a = core::As<APIError>(e);
    EXPECT_TRUE(a) << e.Text();
    return a ? *a : none;
  }

  fake::Service svc;
  // Declared ahead of the client that points at it: members are destroyed in reverse order, so the
  // pointer stays good for the client's whole life.
  http::Client http;
  Client client;
  fake::StationInfo st;
  Credentials creds;
  core::Context ctx;
};

TEST_F(StationClientTest, PairingTicketAndRedeem) {
  std::string code = svc.IssueCode();
  // The base URL is given with a trailing slash on purpose; the path checked below must still come
  // out with single slashes. The ticket does not use up the code, since the same one is redeemed
  // next.
  auto ticket = client.PairingTestTicket(ctx, svc.URL() + "/", code, lan());
  ASSERT_TRUE(ticket) << ticket.error().Text();
  // ESC @ is the ESC/POS command that initialises the printer. The hex escape ends at the @
  // because that is not a hex digit.
  EXPECT_TRUE(core::StartsWith(ticket->Escpos, "\x1b@"));
  EXPECT_EQ(ticket->StoreName, "Parrilla Don Tito");
  auto req = last();
  EXPECT_EQ(req.Path, "/api/printing/pairing/test-ticket");
  // Pairing happens before the station has a token, so neither this call nor the redeem may carry
  // one.
  EXPECT_FALSE(req.HasToken);

  RedeemRequest rr{code, "dev-42", "Caja PC", lan(), ""};
  auto red = client.Redeem(ctx, svc.URL(), rr);
  ASSERT_TRUE(red) << red.error().Text();
  EXPECT_FALSE(red->Station.ID.empty());
  EXPECT_FALSE(red->StationToken.empty());
  EXPECT_EQ(red->StoreID, "store-1");
  EXPECT_EQ(red->Station.DeviceInstallationID, "dev-42");
  ASSERT_TRUE(red->Station.Printer);
  EXPECT_EQ(red->Station.Printer->Address, "192.168.1.20:9100");
  req = last();
  EXPECT_FALSE(req.HasToken);
  EXPECT_EQ(req.Method, "POST");
  EXPECT_EQ(req.UserAgent, kUA);
  EXPECT_EQ(req.Accept, "application/json");
  EXPECT_EQ(req.ContentType, "application/json; charset=utf-8");
  auto body = jsonOf(req.Body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["code"], code);
  EXPECT_EQ((*body)["deviceLabel"], "Caja PC");
  EXPECT_EQ((*body)["printer"]["address"], "192.168.1.20:9100");
  // An empty current token is left out of the body altogether, not sent as an empty string.
  EXPECT_FALSE(body->contains("currentStationToken"));

  // The code is used up for any other device: the service's own code and
  // message come back. (The same device retrying a lost answer gets its
  // station again.)
  RedeemRequest other{code, "dev-43", "Otra PC", lan(), ""};
  auto again = client.Redeem(ctx, svc.URL(), other);
  ASSERT_FALSE(again);
  EXPECT_EQ(api(again.error()).Status, 404);
  EXPECT_EQ(api(again.error()).Code, "pairing_code_invalid");
  EXPECT_EQ(again.error().Text(), "El código no existe o ya se usó.");

  // Pairing again with the old token as proof replaces that station.
  std::string code2 = svc.IssueCode();
  RedeemRequest proof{code2, "dev-42", "Caja PC", lan(), red->StationToken};
  auto red2 = client.Redeem(ctx, svc.URL(), proof);
  ASSERT_TRUE(red2) << red2.error().Text();
  // The replaced station can still be looked up by its old id; only its role has changed.
  EXPECT_EQ(svc.Station(red->Station.ID)->Role, "revoked");
  EXPECT_EQ((*jsonOf(last().Body))["currentStationToken"], red->StationToken);
}

TEST_F(StationClientTest, IncompleteRedeemAnswerIsRefused) {
  std::string code = svc.IssueCode();
  // The canned answer holds status, body, Retry-After value and extra headers, and serves one
  // call. This body lacks storeId, so a 200 alone must not count as a pairing.
  svc.FailNext("redeem", 1, {200, R"({"station":{"id":"st_9"},"stationToken":"t"})", "", {}});
  auto r = client.Redeem(ctx, svc.URL(), {code, "d", "l", lan(), ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(api(r.error()).Status, 200);
  EXPECT_EQ(r.error().Text(), "Quorvel respondió algo inesperado.");
  // The error has two layers: Text() is the sentence for the user, Err the technical cause.
  EXPECT_EQ(api(r.error()).Err.Text(), "redeem answer without station, token or store");

  // Here the store is present and the token is two spaces, so the refusal can only come from
  // treating a blank token as missing.
  svc.FailNext("redeem", 1, {200, R"({"station":{"id":"st_9"},"stationToken":"  ","storeId":"s"})", "", {}});
  EXPECT_FALSE(client.Redeem(ctx, svc.URL(), {code, "d", "l", lan(), ""}));
}

TEST_F(StationClientTest, ClaimReportLeaseAndReprint) {
  // The order of queueing matters: the claim below expects j1 first and j2 second.
  std::string j1 = svc.Enqueue({st.ID, "A-1", "Mesa 4", {{2, "Empanada"}}, "order", "", std::nullopt});
  std::string j2 = svc.Enqueue({st.ID, "A-2", "", {}, "order", "", std::nullopt});
  ClaimOutcome o = client.Claim(ctx, creds, online());
  ASSERT_EQ(o.Kind, OutcomeKind::Success) << o.Reason;
  EXPECT_EQ(o.Response->Role, "active");
  EXPECT_EQ(o.Response->LeaseMs, 60000);
  EXPECT_EQ(o.Response->NextPollMs, 5000);
  ASSERT_EQ(o.Response->Jobs.size(), 2u);
  EXPECT_EQ(o.Response->Jobs[0].JobID, j1);
  EXPECT_EQ(o.Response->Jobs[0].Attempt, 1);
  EXPECT_EQ(o.Response->Jobs[0].ShortCode, "A-1");
  auto bytes = decodeEscpos(o.Response->Jobs[0].EscposBase64);
  ASSERT_TRUE(bytes);
  EXPECT_THAT(*bytes, ::testing::HasSubstr("Pedido A-1"));

  auto req = last();
  EXPECT_EQ(req.Token, st.Token);
  auto body = jsonOf(req.Body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["appVersion"], kVersion);
  EXPECT_EQ((*body)["printerState"]["online"], true);
  EXPECT_EQ(svc.Station(st.ID)->AppVersion, kVersion);

  // Job id and attempt repeat what the claim handed out; the service matches the report against
  // both.
  PendingReport rep{j1, 1, st.ID, TokenIDOf(st.Token), true, "", false, 0};
  ReportResult r = client.Report(ctx, creds, rep, 0);
  EXPECT_EQ(r.Outcome, ReportOutcome::Delivered);
  EXPECT_EQ(r.LeaseMs, 60000);
  ASSERT_EQ(svc.Outcomes().size(), 1u);
  EXPECT_EQ(svc.Outcomes()[0].JobID, j1);
  EXPECT_EQ(svc.Outcomes()[0].Result, "printed");
  // Compared as raw text, so the order of the keys counts, and an error or retryable field added
  // to a successful report would fail here.
  EXPECT_EQ(last().Body, R"({"outcome":"printed","attempt":1})");

  // j2 is still leased; when its lease runs out it comes back, same attempt.
  EXPECT_TRUE(client.Claim(ctx, creds, online()).Response->Jobs.empty());
  svc.ExpireLeases();
  o = client.Claim(ctx, creds, online());
  // Only j2 returns: j1 was reported printed, so running out of lease does not bring it back.
  ASSERT_EQ(o.Response->Jobs.size(), 1u);
  EXPECT_EQ(o.Response->Jobs[0].JobID, j2);
  EXPECT_EQ(o.Response->Jobs[0].Attempt, 1);

  // Printed again by the operator: a new attempt; the old one is stale.
  EXPECT_EQ(svc.Reprint(j1), 2);
  o = client.Claim(ctx, creds, online());
  // j2 is absent because the claim just above leased it again.
  ASSERT_EQ(o.Response->Jobs.size(), 1u);
  EXPECT_EQ(o.Response->Jobs[0].Attempt, 2);
  // rep still says attempt 1 while the job is at 2. Sending it again could never succeed, so the
  // result is Dropped and not Retry.
  r = client.Report(ctx, creds, rep, 0);
  EXPECT_EQ(r.Outcome, ReportOutcome::Dropped);
  EXPECT_EQ(r.Code, "print_job_attempt_stale");

  // j2 is still at attempt 1, so this report is current. The token id is left empty, and delivery
  // does not depend on it.
  PendingReport failed{j2, 1, st.ID, "", false, "paper_out", true, 0};
  EXPECT_EQ(client.Report(ctx, creds, failed, 0).Outcome, ReportOutcome::Delivered);
  EXPECT_EQ(svc.Outcomes().back().Error, "paper_out");
  EXPECT_EQ(svc.Outcomes().back().Retryable, true);
}

TEST_F(StationClientTest, ClaimAnswersOverTheWire) {
  struct Case {
    const char* name;
    fake::Canned answer;
    OutcomeKind kind;
    std::string reason;
    // Rows that leave this out expect 0, so a wait appearing on anything but a 429 fails the test.
    int64_t retryMs = 0;
  };
  // Retry-After is in seconds and RetryMs in milliseconds: "30" becomes 30000, and a 429 without
  // the header falls back to 15000. A 401 without a station error code is Failed, not Refused, so
  // it does not tell the station that its token is bad. Rejected has an empty Reason because its
  // details travel in Status, Code and Message, checked after the loop.
  const Case cases[] = {
      {"429 with Retry-After", {429, "", "30", {}}, OutcomeKind::RetryLater, "", 30000},
      {"429 without", {429, "", "", {}}, OutcomeKind::RetryLater, "", 15000},
      {"503", {503, "", "", {}}, OutcomeKind::Failed, "HTTP 503"},
      {"408", {408, "", "", {}}, OutcomeKind::Failed, "HTTP 408"},
      {"302 not followed",
       {302, "", "", {{"Location", "/api/printing/station/claim"}}},
       OutcomeKind::Failed,
       "HTTP 302"},
      {"400 rejected",
       {400, R"({"error":"bad_printer_state","message":"Falta el estado"})", "", {}},
       OutcomeKind::Rejected,
       ""},
      {"200 garbage", {200, "<html>", "", {}}, OutcomeKind::Failed, "invalid claim response"},
      {"401 no code", {401, "", "", {}}, OutcomeKind::Failed, "HTTP 401 without a station error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Canned answers are recorded as requests too, so a followed redirect would show up as before
    // + 2.
    size_t before = svc.Requests().size();
    svc.FailNext("claim", 1, c.answer);
    ClaimOutcome o = client.Claim(ctx, creds, online());
    EXPECT_EQ(o.Kind, c.kind);
    EXPECT_EQ(o.Reason, c.reason);
    EXPECT_EQ(o.RetryMs, c.retryMs);
    EXPECT_EQ(svc.Requests().size(), before + 1);  // one request, no redirect followed
  }
  // The loop used up its canned answer, so the same one is queued again to look at the remaining
  // fields.
  svc.FailNext("claim", 1, {400, R"({"error":"bad_printer_state","message":"Falta el estado"})", "", {}});
  ClaimOutcome rej = client.Claim(ctx, creds, online());
  EXPECT_EQ(rej.Status, 400);
  EXPECT_EQ(rej.Code, "bad_printer_state");
  EXPECT_EQ(rej.Message, "Falta el estado");
}

TEST_F(StationClientTest, ClaimRefusedForGoneStations) {
  svc.SetRole(st.ID, "standby");
  ClaimOutcome standby = client.Claim(ctx, creds, online());
  // Standby is not a refusal: the claim succeeds and the role in the answer tells the station
  // where it stands.
  ASSERT_EQ(standby.Kind, OutcomeKind::Success);
  EXPECT_EQ(standby.Response->Role, "standby");

  Credentials wrong = creds;
  wrong.Token = "not-a-token";
  ClaimOutcome bad = client.Claim(ctx, wrong, online());
  EXPECT_EQ(bad.Kind, OutcomeKind::Refused);
  EXPECT_EQ(bad.Auth, "print_station_token_invalid");

  Credentials empty = creds;
  empty.Token.clear();
  // No token at all and a wrong token lead to the same code, so the caller needs only one path for
  // both.
  EXPECT_EQ(client.Claim(ctx, empty, online()).Auth, "print_station_token_invalid");
  EXPECT_FALSE(last().HasToken);  // an empty token sends no header

  svc.Revoke(st.ID);
  ClaimOutcome revoked = client.Claim(ctx, creds, online());
  EXPECT_EQ(revoked.Kind, OutcomeKind::Refused);
  // The token is the one that worked at the start of the test; the service tells a revoked station
  // apart from an unknown token.
  EXPECT_EQ(revoked.Auth, "print_station_revoked");
}

TEST_F(StationClientTest, ClaimFailuresBeforeAnAnswer) {
  size_t before = svc.Requests().size();
  Credentials badBase = creds;
  badBase.APIBaseURL = "ftp://127.0.0.1";
  ClaimOutcome o = client.Claim(ctx, badBase, online());
  EXPECT_EQ(o.Kind, OutcomeKind::Failed);
  EXPECT_EQ(o.Reason, "invalid API base URL");
  EXPECT_EQ(svc.Requests().size(), before);  // nothing sent

  // A lost answer: the service leased the job, the station never heard.
  ASSERT_FALSE(svc.Enqueue({st.ID, "", "", {}, "order", "", std::nullopt}).empty());
  svc.DropNext("claim", 1);
  o = client.Claim(ctx, creds, online());
  EXPECT_EQ(o.Kind, OutcomeKind::Failed);
  EXPECT_EQ(o.Reason, "network error");
  // Looks at the service's side to prove the claim was handled there. To the station it is a plain
  // network error, and it cannot know that a job is now leased to it.
  EXPECT_EQ(svc.Jobs().back().State, "leased");

  http::Options quick;
  // Far below the 5 s delay, so the client's limit ends the call first and gives "timeout", a
  // different reason from "network error".
  quick.Timeout = 200ms;
  http::Client quickHTTP(quick);
  Client quickClient = makeClient(quickHTTP);
  svc.DelayNext("claim", 1, 5s);
  o = quickClient.Claim(ctx, creds, online());
  EXPECT_EQ(o.Reason, "timeout");

  svc.DelayNext("claim", 1, 5s);
  auto [cctx, cancel] = core::WithCancel(ctx);
  // Cancels from another thread, because Claim blocks this one. The 100 ms let the request get
  // under way and stay well inside the 5 s delay. The thread holds its own copy of cancel, and
  // jthread joins when it is destroyed, so it cannot outlive the test.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  o = client.Claim(cctx, creds, online());
  EXPECT_EQ(o.Kind, OutcomeKind::Failed);
  EXPECT_EQ(o.Reason, "cancelled");
}

TEST_F(StationClientTest, ReportOutcomesOverTheWire) {
  std::string j = svc.Enqueue({st.ID, "", "", {}, "order", "", std::nullopt});
  // The job has to be leased first, so that the report below names a job at attempt 1 that this
  // station holds.
  ASSERT_EQ(client.Claim(ctx, creds, online()).Response->Jobs.size(), 1u);
  PendingReport rep{j, 1, st.ID, "", true, "", false, 0};

  svc.FailNext("report", 1, {500, R"({"error":"boom"})", "", {}});
  EXPECT_EQ(client.Report(ctx, creds, rep, 0).Outcome, ReportOutcome::Retry);
  svc.FailNext("report", 1, {429, "", "5", {}});
  // Unlike a claim, a 429 has no outcome of its own here; it is Retry, just like the 500.
  EXPECT_EQ(client.Report(ctx, creds, rep, 0).Outcome, ReportOutcome::Retry);

  // The answer is lost after the service recorded the outcome: retry.
  svc.DropNext("report", 1);
  EXPECT_EQ(client.Report(ctx, creds, rep, 0).Outcome, ReportOutcome::Retry);
  // One outcome after three reports: the canned 500 and 429 took the place of the service's own
  // handling and recorded nothing, while the dropped one did.
  EXPECT_EQ(svc.Outcomes().size(), 1u);

  // The report's own limit, below the client's.
  svc.DelayNext("report", 1, 5s);
  EXPECT_EQ(client.Report(ctx, creds, rep, 150).Outcome, ReportOutcome::Retry);

  Credentials badBase = creds;
  badBase.APIBaseURL = "not a url";
  // A bad address says nothing about the job, so the report is kept for another try and not
  // dropped.
  EXPECT_EQ(client.Report(ctx, badBase, rep, 0).Outcome, ReportOutcome::Retry);

  Credentials wrong = creds;
  wrong.Token = "stale";
  ReportResult ti = client.Report(ctx, wrong, rep, 0);
  // Kept apart from Dropped: the token is at fault here, not the report.
  EXPECT_EQ(ti.Outcome, ReportOutcome::TokenInvalid);
  EXPECT_EQ(ti.Code, "print_station_token_invalid");

  // An id with a slash and a space stays one path segment.
  PendingReport odd{"a/b c", 1, st.ID, "", true, "", false, 0};
  ReportResult nf = client.Report(ctx, creds, odd, 0);
  EXPECT_EQ(nf.Outcome, ReportOutcome::Dropped);
  // Target keeps the escapes as sent: the slash is %2F and the space %20. Left bare, the slash
  // would split the id into two segments and the request would miss the result route.
  EXPECT_EQ(last().Target, "/api/printing/station/jobs/a%2Fb%20c/result");

  svc.Revoke(st.ID);
  ReportResult gone = client.Report(ctx, creds, rep, 0);
  // With the same job and token as before, a revoked station gets Dropped where a bad token gets
  // TokenInvalid: no later try can deliver for a station that is gone.
  EXPECT_EQ(gone.Outcome, ReportOutcome::Dropped);
  EXPECT_EQ(gone.Code, "print_station_revoked");
}

TEST_F(StationClientTest, StationTestTicketAndUpdatePrinter) {
  auto t = client.StationTestTicket(ctx, creds, lan());
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_TRUE(core::StartsWith(*t, "\x1b@"));
  EXPECT_EQ(last().Token, st.Token);
  auto t2 = client.StationTestTicket(ctx, creds, std::nullopt);
  ASSERT_TRUE(t2) << t2.error().Text();
  // Without a printer the body is still a JSON object, not an empty body.
  EXPECT_EQ(last().Body, "{}");

  // Each body fails at a different point: empty ticket, invalid base64, missing key, not JSON,
  // nothing at all. A 200 with any of them must end in the same user text, never in an empty
  // ticket sent to the printer.
  for (const char* body : {R"({"escposBase64":""})", R"({"escposBase64":"!!!"})", R"({})", "not json", ""}) {
    svc.FailNext("station-test-ticket", 1, {200, body, "", {}});
    auto bad = client.StationTestTicket(ctx, creds, lan());
    ASSERT_FALSE(bad) << body;
    EXPECT_EQ(bad.error().Text(), "Quorvel respondió algo inesperado.") << body;
  }

  auto view = client.UpdatePrinter(ctx, creds, lan("10.0.0.9:9100"));
  ASSERT_TRUE(view) << view.error().Text();
  EXPECT_EQ(view->ID, st.ID);
  ASSERT_TRUE(view->Printer);
  EXPECT_EQ(view->Printer->Address, "10.0.0.9:9100");
  EXPECT_EQ(last().Method, "PATCH");
  // The change is checked in the returned view, in the service's own record and, below, in the
  // next claim, so an answer that merely echoes the request would not pass.
  EXPECT_EQ(svc.Station(st.ID)->Printer["address"], "10.0.0.9:9100");
  // The printer comes back with claims from now on.
  EXPECT_EQ(client.Claim(ctx, creds, online()).Response->Printer->Address, "10.0.0.9:9100");

  auto refused = client.UpdatePrinter(ctx, creds, lan("printer.local"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(api(refused.error()).Status, 400);
  // The service's own message becomes the error text unchanged.
  EXPECT_EQ(refused.error().Text(), "La impresora no es válida.");
}

TEST_F(StationClientTest, UnlinkThenGone) {
  EXPECT_OK(client.Unlink(ctx, creds));
  EXPECT_EQ(last().Method, "DELETE");
  EXPECT_TRUE(svc.Station(st.ID)->Unlinked);
  core::Error again = client.Unlink(ctx, creds);
  ASSERT_TRUE(again);
  // Unlinking twice is an error, but one a caller can recognise as "already gone" and tell apart
  // from a failed call.
  EXPECT_TRUE(IsStationGone(again));
  EXPECT_EQ(client.Claim(ctx, creds, online()).Kind, OutcomeKind::Refused);
}

TEST_F(StationClientTest, CallFailureTexts) {
  struct Case {
    const char* name;
    fake::Canned answer;
    int status;
    const char* text;
  };
  // The wording follows a precedence: a message from the service wins, then a sentence for the
  // status, then a general one that quotes the status number, as with 302. A 200 that cannot be
  // read has its own text.
  const Case cases[] = {
      {"302 not followed",
       {302, "", "", {{"Location", "/elsewhere"}}},
       302,
       "Quorvel rechazó el pedido (HTTP 302)."},
      {"503 empty", {503, "", "", {}}, 503, "Quorvel no responde. Probá de nuevo en un rato."},
      {"429 empty", {429, "", "", {}}, 429, "Demasiados intentos. Esperá un minuto."},
      {"400 service message",
       {400, R"({"error":"x","message":"Revisá la impresora"})", "", {}},
       400,
       "Revisá la impresora"},
      {"200 not json", {200, "oops", "", {}}, 200, "Quorvel respondió algo inesperado."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc.FailNext("update-printer", 1, c.answer);
    auto r = client.UpdatePrinter(ctx, creds, lan());
    ASSERT_FALSE(r);
    EXPECT_EQ(api(r.error()).Status, c.status);
    EXPECT_EQ(r.error().Text(), c.text);
  }

  svc.DropNext("unlink", 1);
  core::Error lost = client.Unlink(ctx, creds);
  ASSERT_TRUE(lost);
  // Status 0 means that no HTTP answer arrived; the cause is then in Err.
  EXPECT_EQ(api(lost).Status, 0);
  EXPECT_EQ(lost.Text(), "No hay conexión con Quorvel. Revisá internet.");
  EXPECT_TRUE(api(lost).Err);

  size_t before = svc.Requests().size();
  // Host and port without a scheme are not accepted as a base URL, and the check comes before
  // anything is sent.
  auto badBase = client.PairingTestTicket(ctx, "127.0.0.1:80", "K7QM4XPA", lan());
  ASSERT_FALSE(badBase);
  EXPECT_EQ(badBase.error().Text(), "La dirección de Quorvel no es válida.");
  EXPECT_EQ(api(badBase.error()).Err.Text(), "invalid API base URL");
  EXPECT_EQ(svc.Requests().size(), before);
}

// An answer is read up to 16 MiB and no further, and what was read is judged
// by the readers: an unexpected answer, not a lost connection; a 2xx report
// delivered, not retried.
TEST_F(StationClientTest, BodyOverSixteenMiBIsCutAndJudged) {
  // The filler alone is 16 MiB (16777216 bytes) and 17 bytes of JSON come before it, so the
  // closing quote and brace fall past the limit and what is read is not valid JSON.
  std::string big = R"({"escposBase64":")" + std::string((16u << 20), 'A') + R"("})";
  svc.FailNext("station-test-ticket", 1, {200, big, "", {}});
  auto r = client.StationTestTicket(ctx, creds, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(api(r.error()).Status, 200);
  EXPECT_EQ(r.error().Text(), "Quorvel respondió algo inesperado.");
  // The size limit must not surface as the cause, or callers could take a bad answer for a
  // transport failure.
  EXPECT_FALSE(core::Is(r.error(), http::ErrBodyTooLarge)) << r.error().Text();

  // A cut claim gives the jobs read whole; the one cut in half waits.
  const std::string small = R"({"jobId":"j%","attempt":1,"escposBase64":"SG9sYQ=="})";
  std::string jobs;
  // Each round fills a fresh copy of the template, giving j1, j2 and j3. The comma after each is
  // needed because the oversized job follows.
  for (char n : {'1', '2', '3'}) jobs += std::string(small).replace(small.find('%'), 1, 1, n) + ",";
  // Role and lease stand ahead of the jobs, so they are read before the cut. The fourth job's 17
  // MiB string is still open when the limit is reached, which leaves three whole jobs.
  svc.FailNext(
      "claim", 1,
      {200,
       R"({"role":"active","leaseSeconds":60,"jobs":[)" + jobs +
           R"({"jobId":"big","attempt":1,"escposBase64":")" + std::string(17u << 20, 'A') + R"("}]})",
       "",
       {}});
  ClaimOutcome claim = client.Claim(ctx, creds, online());
  ASSERT_EQ(claim.Kind, OutcomeKind::Success) << claim.Reason;
  EXPECT_TRUE(claim.Cut);
  ASSERT_EQ(claim.Response->Jobs.size(), 3u);
  EXPECT_EQ(claim.Response->Jobs[2].JobID, "j3");
  EXPECT_EQ(claim.Response->LeaseMs, 60000);
  // Cut before anything usable: unreadable, as a whole answer that is not a claim.
  svc.FailNext("claim", 1,
               {200, R"({"pad":")" + std::string(16u << 20, 'p') + R"(","role":"active"})", "", {}});
  claim = client.Claim(ctx, creds, online());
  EXPECT_EQ(claim.Kind, OutcomeKind::Failed);
  EXPECT_EQ(claim.Reason, "invalid claim response");
  EXPECT_TRUE(claim.Unreadable && claim.Cut);

  // One byte over the limit and nothing but spaces: the 2xx status alone makes the report
  // delivered, and with no lease in the body LeaseMs stays unset.
  svc.FailNext("report", 1, {200, std::string((16u << 20) + 1, ' '), "", {}});
  ReportResult rep = client.Report(
      ctx, creds, PendingReport{"job-big", 1, st.ID, TokenIDOf(st.Token), true, "", true, 5}, 0);
  EXPECT_EQ(rep.Outcome, ReportOutcome::Delivered);
  EXPECT_FALSE(rep.LeaseMs);
}

TEST_F(StationClientTest, TokenNeverInErrorTexts) {
  const std::string token = st.Token;
  std::vector<std::string> texts;
  svc.DropNext("station-test-ticket", 1);
  texts.push_back(client.StationTestTicket(ctx, creds, std::nullopt).error().Text());
  svc.FailNext("station-test-ticket", 1, {500, "", "", {}});
  texts.push_back(client.StationTestTicket(ctx, creds, std::nullopt).error().Text());
  Credentials dead = creds;
  // Nothing is expected to listen on port 1, so the call fails while connecting and the error
  // carries the transport's own causes.
  dead.APIBaseURL = "http://127.0.0.1:1";
  auto e = client.UpdatePrinter(ctx, dead, lan());
  ASSERT_FALSE(e);
  texts.push_back(e.error().Text());
  // Walks the chain down to the innermost cause, since a token could hide in a wrapped error that
  // the outer text does not show.
  for (core::Error c = e.error(); c; c = c.Unwrap()) texts.push_back(c.Text());
  // The printable form of a redeem request is checked as well, because the request holds both
  // secrets: the pairing code and the current token.
  texts.push_back(String(RedeemRequest{"K7QM4XPA", "dev", "label", lan(), token}));
  for (const auto& t : texts) {
    EXPECT_THAT(t, ::testing::Not(::testing::HasSubstr(token))) << t;
    EXPECT_THAT(t, ::testing::Not(::testing::HasSubstr("K7QM4XPA"))) << t;
  }
}

}  // namespace
}  // namespace station

namespace station {
namespace {

// Stands outside the fixture because that one starts its service without a certificate. The CA
// comes first so that it is destroyed after the service and clients that were given its files.
TEST(StationClientTls, ClaimOverHttpsWithTestCA) {
  testenv::TestCA ca;
  ASSERT_TRUE(ca.ok()) << "openssl could not make the test certificates";
  fake::Options o;
  o.CertFile = ca.certFile();
  o.KeyFile = ca.keyFile();
  fake::Service svc(o);
  ASSERT_EQ(svc.Start(), "");
  ASSERT_THAT(svc.URL(), ::testing::StartsWith("https://127.0.0.1:"));
  fake::StationInfo st = svc.AddStation();
  Credentials creds{st.ID, svc.URL(), st.Token};
  printer::Status online;
  online.Online = true;
  {
    http::Options ho;
    // Trust is set per HTTP client, so two clients can meet the same service with opposite
    // results.
    ho.CAFile = ca.caFile();
    http::Client h(ho);
    Client c;
    c.HTTP = &h;
    ClaimOutcome ok = c.Claim(core::Context(), creds, online);
    EXPECT_EQ(ok.Kind, OutcomeKind::Success) << ok.Reason;

    http::Client untrusting;  // the system store does not know the test CA
    Client u;
    u.HTTP = &untrusting;
    ClaimOutcome refused = u.Claim(core::Context(), creds, online);
    EXPECT_EQ(refused.Kind, OutcomeKind::Failed);
    // A failed certificate check has no reason of its own; it looks like any other connection
    // failure.
    EXPECT_EQ(refused.Reason, "network error");
  }
  EXPECT_EQ(svc.Requests().size(), 1u);  // the untrusted handshake never got to a request
}

}  // namespace
}  // namespace station
