/*
 * Next folds each claim outcome into a few counters and returns work, a delay or the end of the
 * station. Refusals, rejections, network failures and retry-later answers are counted apart, so
 * one kind does not push another along its back-off table. The counters carry over between calls,
 * so outcomes must be passed in the order they came.
 */
#include "src/station/runner/claim_cycle.h"

#include <algorithm>

namespace station {

// Attempts count from 0: with shortBackoffMs, 0 gives 2000 and 4 or more gives 30000. A negative
// attempt is raised to 0 before the cast, which would otherwise turn it into a huge index and pick
// the longest wait.
int64_t backoffAt(std::span<const int64_t> table, int64_t attempt) {
  if (table.empty()) return 0;
  if (attempt < 0) attempt = 0;
  size_t i = std::min<size_t>(static_cast<size_t>(attempt), table.size() - 1);
  return table[i];
}

// A requested 200 becomes 1000; the fallback is returned as it is, without clamping.
int64_t clampPoll(std::optional<int64_t> nextPollMs, int64_t fallback) {
  if (!nextPollMs) return fallback;
  return std::clamp<int64_t>(*nextPollMs, kMinPollMs, kMaxPollMs);
}

ClaimCycle::ClaimCycle(std::function<std::string(int)> rejectedMessage)
    : rejectedMessage_(std::move(rejectedMessage)) {}

void ClaimCycle::Reset() {
  Role = std::string(RoleUnknown);
  ServerUnreachable = false;
  Rejection.clear();
  unauthorizedCount = 0;
  networkAttempt = 0;
  rejectedAttempt = 0;
  retryLaterCount = 0;
}

ClaimDecision ClaimCycle::Next(const ClaimOutcome& o) {
  ClaimDecision d;
  // Any other outcome, a network failure included, breaks the streak that Throttled reads.
  retryLaterCount = o.Kind == OutcomeKind::RetryLater ? retryLaterCount + 1 : 0;
  if (o.Kind != OutcomeKind::Failed) {
    ServerUnreachable = false;
    networkAttempt = 0;
  }
  switch (o.Kind) {
    case OutcomeKind::Success: {
      unauthorizedCount = 0;
      Rejection.clear();
      rejectedAttempt = 0;
      // A success always carries a response; an empty one reads as an unknown role.
      ClaimResponse resp = o.Response.value_or(ClaimResponse{});
      Role = resp.Role;
      if (Role == RoleActive) {
        d.Kind = DecisionKind::Process;
        d.Response = std::move(resp);
      } else if (Role == RoleRevoked) {
        d.Kind = DecisionKind::Revoked;
      } else if (Role == RoleStandby) {
        d.DelayMs = clampPoll(resp.NextPollMs, kStandbyPollMs);
      } else {
        d.DelayMs = kUnknownRolePollMs;
      }
      return d;
    }
    case OutcomeKind::Refused: {
      // The first two refusals wait 2000 and 5000 ms and the third revokes. Network failures in
      // between do not reset the count.
      int64_t before = unauthorizedCount++;
      if (unauthorizedCount >= kRefusalsBeforeRevoked) {
        d.Kind = DecisionKind::Revoked;
        d.TokenInvalid = o.Auth == AuthTokenInvalid;
      } else {
        d.DelayMs = backoffAt(shortBackoffMs, before);
      }
      return d;
    }
    case OutcomeKind::RetryLater:
      d.DelayMs = o.RetryMs;
      return d;
    case OutcomeKind::Rejected:
      // The text stays until a success or Reset clears it.
      Rejection =
          o.Message.empty() ? (rejectedMessage_ ? rejectedMessage_(o.Status) : std::string()) : o.Message;
      d.DelayMs = backoffAt(longBackoffMs, rejectedAttempt++);
      return d;
    case OutcomeKind::Failed:
      ServerUnreachable = true;
      d.DelayMs = backoffAt(shortBackoffMs, networkAttempt++);
      return d;
  }
  return d;
}

}  // namespace station
