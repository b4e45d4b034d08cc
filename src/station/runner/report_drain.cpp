#include "src/station/runner/report_drain.h"

#include <algorithm>
#include <set>

namespace station {

Delivery ReportDrain::Deliver(const core::Context& ctx, const std::optional<Credentials>& creds,
                              int64_t timeoutMs, const PendingReport& r) {
  Delivery d;
  Credentials use;
  if (creds && TokenIDOf(creds->Token) == r.TokenID) {
    use = *creds;
  } else {
    ReportCredentials rc = Ports.CredentialsFor(r);
    switch (rc.Kind) {
      case CredsKind::Unavailable:
        d.Result.Outcome = ReportOutcome::Retry;
        d.Result.Code = std::string(CodeCredentialsUnavailable);
        return d;
      case CredsKind::None:
        // No token can deliver this outcome any more: give it up.
        Ports.Acknowledge(r);
        d.Result.Outcome = ReportOutcome::Dropped;
        d.Result.Code = std::string(CodeNoCredentials);
        d.Acknowledged = true;
        return d;
      case CredsKind::Found:
        use = std::move(rc.Creds);
        break;
    }
  }
  d.Result = Ports.Send(ctx, use, r, timeoutMs);
  switch (d.Result.Outcome) {
    case ReportOutcome::Delivered:
    case ReportOutcome::Dropped:
      Ports.Acknowledge(r);
      d.Acknowledged = true;
      break;
    case ReportOutcome::TokenInvalid:
      // The saved station's own token is never forgotten here; the claim
      // loop finds out about it by itself.
      d.Acknowledged = Ports.ForgetToken(TokenIDOf(use.Token));
      break;
    case ReportOutcome::Retry:
      break;
  }
  return d;
}

DrainCounts ReportDrain::Flush(const core::Context& ctx, int maxMisses) {
  std::set<std::string> skipped;
  DrainCounts c;
  int misses = 0;
  for (const PendingReport& r : Ports.PendingReports()) {
    // A stopped loop goes on to its final pass, which has its own time box.
    if (ctx.Done() || (Ports.Alive && !Ports.Alive())) break;
    if (skipped.contains(r.TokenID)) continue;
    Delivery d = Deliver(ctx, std::nullopt, 0, r);
    if (d.Result.Outcome == ReportOutcome::TokenInvalid || d.Result.Code == CodeCredentialsUnavailable) {
      skipped.insert(r.TokenID);
    }
    if (d.Acknowledged) {
      c.Answered++;
      misses = 0;
    } else if (++misses >= maxMisses) {
      break;
    }
  }
  c.Pending = static_cast<int64_t>(Ports.PendingReports().size());
  return c;
}

DrainCounts ReportDrain::SendFinal(int64_t totalMs, int64_t perReportMs) {
  std::set<std::string> skipped;
  DrainCounts c;
  const int64_t start = Ports.ElapsedMs();
  // The clock port may be a test's fake: the real deadline bounds the pass too.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(totalMs));
  for (const PendingReport& r : Ports.PendingReports()) {
    if (skipped.contains(r.TokenID)) continue;
    int64_t left = start + totalMs - Ports.ElapsedMs();
    if (left <= 0) break;
    Delivery d = Deliver(ctx, std::nullopt, std::min(left, perReportMs), r);
    if (d.Acknowledged) c.Answered++;
    if (d.Result.Outcome == ReportOutcome::TokenInvalid) {
      skipped.insert(r.TokenID);
      continue;
    }
    if (!d.Acknowledged) break;
  }
  cancel();
  c.Pending = static_cast<int64_t>(Ports.PendingReports().size());
  return c;
}

}  // namespace station
