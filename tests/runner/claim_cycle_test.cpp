// Claim decision rules, back-off tables and the headline.
#include <gtest/gtest.h>

#include "src/station/runner/claim_cycle.h"
#include "src/station/runner/runner_state.h"

namespace station {
namespace {

// Leaving out nextPoll stands for a service that names no poll time, which is how the default wait
// is reached.
ClaimOutcome success(std::string role, std::optional<int64_t> nextPoll = std::nullopt) {
  ClaimOutcome o;
  o.Kind = OutcomeKind::Success;
  o.Response = ClaimResponse{};
  o.Response->Role = std::move(role);
  o.Response->NextPollMs = nextPoll;
  return o;
}
ClaimOutcome refused(std::string auth = std::string(AuthRevoked)) {
  ClaimOutcome o;
  o.Kind = OutcomeKind::Refused;
  o.Auth = std::move(auth);
  return o;
}
// With an empty message the cycle has to build its own text from the status.
ClaimOutcome rejected(int status, std::string message = "") {
  ClaimOutcome o;
  o.Kind = OutcomeKind::Rejected;
  o.Status = status;
  o.Code = "too_old";
  o.Message = std::move(message);
  return o;
}
ClaimOutcome failed() {
  ClaimOutcome o;
  o.Kind = OutcomeKind::Failed;
  o.Reason = "network error";
  return o;
}

using K = DecisionKind;

// A standby wait comes from the service, held between 1 s and 15 min, with 60 s when none is
// given. An unknown role waits 30 s whatever the service asks: the row asks for 1000 ms and gets
// 30000.
TEST(ClaimCycle, RolesAndPollClamping) {
  struct Case {
    const char* name;
    ClaimOutcome outcome;
    K kind;
    int64_t delay;
  } cases[] = {
      {"standby without next poll", success("standby"), K::Wait, 60000},
      {"standby 200 ms is clamped up", success("standby", 200), K::Wait, 1000},
      {"standby above 15 min is clamped down", success("standby", 5'000'000), K::Wait, 900000},
      {"standby in range", success("standby", 7000), K::Wait, 7000},
      {"unknown role", success("paused", 1000), K::Wait, 30000},
      {"active", success("active", 1000), K::Process, 0},
      {"revoked role", success("revoked"), K::Revoked, 0},
  };
  for (const auto& c : cases) {
    // A new cycle for each row keeps back-off and refusal counts from leaking between rows.
    ClaimCycle cy(RejectedMessage);
    ClaimDecision d = cy.Next(c.outcome);
    EXPECT_EQ(d.Kind, c.kind) << c.name;
    // The delay means something only for a wait; the 0 in the other rows is a filler.
    if (c.kind == K::Wait) {
      EXPECT_EQ(d.DelayMs, c.delay) << c.name;
    }
    // The role is kept as the service sent it, even one the cycle does not know.
    EXPECT_EQ(cy.Role, c.outcome.Response->Role) << c.name;
    EXPECT_FALSE(d.TokenInvalid) << c.name;
  }
}

// The first two refusals wait 2 s and 5 s, and the third in a row revokes the station. One success
// in between starts both the count and the waits again.
TEST(ClaimCycle, ThreeRefusalsRevokeAndSuccessResetsTheCount) {
  ClaimCycle cy(RejectedMessage);
  EXPECT_EQ(cy.Next(refused()).DelayMs, 2000);
  EXPECT_EQ(cy.Next(refused()).DelayMs, 5000);
  EXPECT_EQ(cy.Next(success("active")).Kind, K::Process);
  // Two refusals and a success: the next refusal starts over.
  ClaimDecision d = cy.Next(refused());
  EXPECT_EQ(d.Kind, K::Wait);
  EXPECT_EQ(d.DelayMs, 2000);
  cy.Next(refused());
  // The refusal that completes the three decides TokenInvalid. The two before it carried
  // AuthRevoked, yet the flag is set here.
  d = cy.Next(refused(std::string(AuthTokenInvalid)));
  EXPECT_EQ(d.Kind, K::Revoked);
  EXPECT_TRUE(d.TokenInvalid);

  ClaimCycle other(RejectedMessage);
  other.Next(refused());
  other.Next(refused());
  d = other.Next(refused(std::string(AuthRevoked)));
  EXPECT_EQ(d.Kind, K::Revoked);
  EXPECT_FALSE(d.TokenInvalid);
}

TEST(ClaimCycle, TokenRotationClearsRefusals) {
  ClaimCycle cy(RejectedMessage);
  cy.Next(refused());
  cy.Next(refused());
  // Refusals of the old token must not count against the new one. Without this call the next
  // refusal would be the third and would revoke.
  cy.OnTokenRotated();
  EXPECT_EQ(cy.Next(refused()).Kind, K::Wait);
}

TEST(ClaimCycle, RejectionBacksOffLongAndShowsItsText) {
  ClaimCycle cy(RejectedMessage);
  std::vector<int64_t> waits;
  // Rejections wait 1, 5 and then 15 minutes, and the last entry repeats.
  for (int i = 0; i < 4; i++) waits.push_back(cy.Next(rejected(422)).DelayMs);
  EXPECT_EQ(waits, (std::vector<int64_t>{60000, 300000, 900000, 900000}));
  // The service sent no text, so RejectedMessage made this one from the status.
  EXPECT_EQ(cy.ShownRejection(), "Quorvel rechazó la impresión (HTTP 422). Actualizá Quorvel Rudovovov.");
  cy.Next(rejected(400, "Esta versión ya no se admite"));
  EXPECT_EQ(cy.Rejection, "Esta versión ya no se admite");

  // A network failure hides it; refusals and retry-later keep it; success clears both.
  cy.Next(failed());
  EXPECT_TRUE(cy.ServerUnreachable);
  // The text is hidden and not erased while the server is unreachable, which is why it shows again
  // after the next answer below.
  EXPECT_EQ(cy.ShownRejection(), "");
  ClaimOutcome later;
  later.Kind = OutcomeKind::RetryLater;
  later.RetryMs = 7000;
  // The wait is the one the service asked for and not a table entry. Being told to wait also
  // proves the server reachable, so that flag clears.
  EXPECT_EQ(cy.Next(later).DelayMs, 7000);
  EXPECT_FALSE(cy.ServerUnreachable);
  EXPECT_EQ(cy.ShownRejection(), "Esta versión ya no se admite");
  cy.Next(refused());
  EXPECT_EQ(cy.Rejection, "Esta versión ya no se admite");
  cy.Next(success("active"));
  EXPECT_EQ(cy.Rejection, "");
  // Without the restart this would be the table's last entry, 900000.
  EXPECT_EQ(cy.Next(rejected(422)).DelayMs, 60000) << "a success restarts the rejection table";
}

TEST(ClaimCycle, NetworkFailuresBackOffShortAndStayAtTheLastEntry) {
  ClaimCycle cy(RejectedMessage);
  std::vector<int64_t> waits;
  // Seven failures run past the five entries of the table, so the end shows the last one
  // repeating.
  for (int i = 0; i < 7; i++) waits.push_back(cy.Next(failed()).DelayMs);
  EXPECT_EQ(waits, (std::vector<int64_t>{2000, 5000, 10000, 20000, 30000, 30000, 30000}));
  EXPECT_EQ(cy.Role, "unknown") << "only a success changes the role";
  cy.Next(success("standby"));
  EXPECT_FALSE(cy.ServerUnreachable);
  EXPECT_EQ(cy.Next(failed()).DelayMs, 2000);
}

// One 429 is the service pacing the polls; two in a row, and every one
// after, mean no job comes through, until a claim gets any other answer.
TEST(ClaimCycle, RetryLatersInARowAreThrottling) {
  ClaimOutcome later;
  later.Kind = OutcomeKind::RetryLater;
  later.RetryMs = 15000;
  struct Step {
    ClaimOutcome o;
    bool throttled;
  } steps[] = {
      {later, false}, {later, true},     {later, true},  {success("active"), false}, {later, false},
      {later, true},  {failed(), false}, {later, false}, {rejected(409), false},
  };
  // One cycle runs through all the steps, so a row's expectation depends on the rows before it.
  // Inserting or reordering rows changes what the later ones must say.
  ClaimCycle c(nullptr);
  for (size_t i = 0; i < std::size(steps); ++i) {
    c.Next(steps[i].o);
    EXPECT_EQ(c.Throttled(), steps[i].throttled) << "step " << i;
  }
  // The last step left the count at zero, so two more are needed before Reset has something to
  // clear.
  c.Next(later);
  c.Next(later);
  c.Reset();
  EXPECT_FALSE(c.Throttled());
}

// Most cases set several troubles at once and expect the one that ranks higher, so together they
// pin the order of the rules. From the top it runs revoked, unpaired, stopped, unreadable,
// storage, rejected, standby, unreadable claims, no internet, then the printer's own troubles. A
// new rule needs a case against its neighbours on both sides.
TEST(Headline, FirstRuleThatHoldsDecides) {
  StationSummary st;
  st.StationID = "st-1";
  // A running, paired and active station with no poll yet. It returns a fresh copy, so a case can
  // change its state without touching the others.
  auto base = [&] {
    State s;
    s.Running = true;
    s.Station = st;
    s.Role = "active";
    return s;
  };
  auto status = [](bool online, std::string code) {
    printer::Status p;
    p.Online = online;
    p.Error = std::move(code);
    return p;
  };
  struct Case {
    const char* name;
    State s;
    std::string line, text;
  };
  std::vector<Case> cases;
  {
    State s = base();
    s.Revoked = true;
    // Both the revoked and the unpaired rule hold now, and the order between them decides.
    s.Station.reset();
    cases.push_back({"revoked wins over no station", s, "revoked", "Desvinculada"});
  }
  cases.push_back({"no station", State{}, "unpaired", "Sin vincular"});
  {
    State s = base();
    s.Running = false;
    s.Unreadable = true;
    cases.push_back({"stopped", s, "stopped", "Detenida"});
  }
  {
    State s = base();
    s.Unreadable = true;
    s.Rejection = "x";
    cases.push_back(
        {"unreadable", s, "unreadable", "No se pudo leer la vinculación guardada. Reintentando\u2026"});
  }
  {
    State s = base();
    s.Rejection = "Actualizá";
    s.Role = "standby";
    cases.push_back({"rejection shows its text", s, "rejected", "Actualizá"});
  }
  {
    State s = base();
    s.Role = "standby";
    s.ServerUnreachable = true;
    cases.push_back({"standby", s, "standby", "Otro equipo imprime"});
  }
  {
    State s = base();
    s.ServerUnreachable = true;
    // The printer is out of paper too, but the missing connection is named first.
    s.PrinterStatus = status(false, "paper_out");
    cases.push_back({"no internet", s, "no_internet", "Sin internet"});
  }
  {
    State s = base();
    // An error code counts even when the printer answers as online.
    s.PrinterStatus = status(true, "paper_out");
    s.LastPollAt = core::WallTime{};
    cases.push_back({"online with paper_out", s, "paper_out", "Sin papel"});
  }
  {
    State s = base();
    s.PrinterStatus = status(false, "cover_open");
    cases.push_back({"cover open", s, "cover_open", "Tapa abierta"});
  }
  {
    State s = base();
    // With no code to name the cause, the general offline line is used.
    s.PrinterStatus = status(false, "");
    cases.push_back({"offline without code", s, "printer_offline", "Rudovovov sin conexión"});
  }
  {
    State s = base();
    s.PrinterStatus = status(true, "");
    s.LastPollAt = core::WallTime{};
    // This text is not what the headline shows: a set Problem selects a fixed line.
    s.Problem = "La impresora dejó de recibir el ticket.";
    s.LeaseTooShort = true;
    cases.push_back(
        {"polled, the last print failed", s, "print_failed", "No se pudo imprimir el último pedido"});
  }
  {
    State s = base();
    s.StorageFailing = true;
    s.Rejection = "x";
    s.ServerUnreachable = true;
    cases.push_back(
        {"storage before the service's troubles", s, "storage",
         "No se pudo guardar el estado en esta PC. Los pedidos nuevos esperan hasta poder guardar."});
  }
  {
    State s = base();
    s.StorageFailing = true;
    s.Unreadable = true;
    cases.push_back({"unreadable before storage", s, "unreadable",
                     "No se pudo leer la vinculación guardada. Reintentando\u2026"});
  }
  {
    State s = base();
    s.ClaimsUnreadable = true;
    s.ServerUnreachable = true;
    cases.push_back({"claims unreadable before no internet", s, "claim_unreadable",
                     "Quorvel manda pedidos que no se pueden leer. Avisá a Quorvel."});
  }
  {
    State s = base();
    s.ClaimsUnreadable = true;
    // A station on standby names the other computer as the one printing, ahead of claims it cannot
    // read.
    s.Role = "standby";
    cases.push_back({"standby before claims unreadable", s, "standby", "Otro equipo imprime"});
  }
  {
    State s = base();
    s.LeaseTooShort = true;
    s.LastPollAt = core::WallTime{};
    cases.push_back(
        {"lease too short", s, "lease_short", "Los pedidos llegan con muy poco tiempo para imprimirlos."});
  }
  {
    State s = base();
    s.LeaseTooShort = true;
    s.PrinterStatus = status(true, "paper_out");
    cases.push_back({"printer status before lease", s, "paper_out", "Sin papel"});
  }
  {
    State s = base();
    s.Throttled = true;
    // Refused reports and a short lease hold as well, and throttling ranks above both.
    s.ReportsRefused = true;
    s.LeaseTooShort = true;
    s.LastPollAt = core::WallTime{};
    cases.push_back({"claims answered 429, polled before", s, "throttled",
                     "Quorvel pidió esperar; los pedidos nuevos pueden demorar."});
  }
  {
    State s = base();
    s.Throttled = true;
    s.PrinterStatus = status(false, "");
    cases.push_back({"the printer before throttling", s, "printer_offline", "Rudovovov sin conexión"});
  }
  {
    State s = base();
    s.ReportsRefused = true;
    s.LeaseTooShort = true;
    s.LastPollAt = core::WallTime{};
    cases.push_back({"results refused, polled and printing", s, "reports_refused",
                     "Quorvel no acepta los avisos de pedidos impresos. Avisá a Quorvel."});
  }
  {
    State s = base();
    s.ReportsRefused = true;
    // A ticket that did not print outranks reports the service would not take.
    s.Problem = "La impresora dejó de recibir el ticket.";
    cases.push_back(
        {"a failed print before refused results", s, "print_failed", "No se pudo imprimir el último pedido"});
  }
  // With no trouble set and no poll yet, none of the rules above applies and the line falls
  // through to connecting.
  cases.push_back({"connecting", base(), "connecting", "Conectando con Quorvel\u2026"});
  for (const auto& c : cases) {
    HeadlineText h = Headline(c.s);
    EXPECT_EQ(h.Line, c.line) << c.name;
    EXPECT_EQ(h.Text, c.text) << c.name;
  }
  // String carries the line's code and not the Spanish text, and the print counters do not change
  // which line is chosen.
  State s = base();
  s.Printed = 3;
  s.Failed = 1;
  EXPECT_EQ(String(s), "State(connecting, printed=3, failed=1)");
}

}  // namespace
}  // namespace station
