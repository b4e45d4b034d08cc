// The claim decision rules: what one answer of the claim endpoint means for
// the loop (print now, wait, or the station is gone), with the counters and
// back-off tables that pace the polls.
//
// A ClaimCycle belongs to one session of the loop and is used from the loop's
// task only; it is not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "src/station/client/messages.h"

namespace station {

// Back-off tables, indexed by consecutive failures; past the end the last
// entry repeats.
inline constexpr int64_t shortBackoffMs[] = {2000, 5000, 10000, 20000, 30000};
inline constexpr int64_t longBackoffMs[] = {60000, 300000, 900000};
int64_t backoffAt(std::span<const int64_t> table, int64_t attempt);

// Claim timing (milliseconds).
inline constexpr int64_t kDefaultLeaseMs = 60000;  // answer without a lease
inline constexpr int64_t kLeaseMarginMs = 20000;   // a job starts only with this much lease left
inline constexpr int64_t kPollAfterPrintMs = 500;  // a batch printed something: more may be queued
inline constexpr int64_t kDefaultPollMs = 5000;    // answer without a next-poll time
inline constexpr int64_t kMinPollMs = 1000;
inline constexpr int64_t kMaxPollMs = 900000;
inline constexpr int64_t kStandbyPollMs = 60000;  // standby answer without a next-poll time
inline constexpr int64_t kUnknownRolePollMs = 30000;
inline constexpr int64_t kFaultDelayMs = 10000;        // after a contained fault of an iteration
inline constexpr int64_t kNewerStationDelayMs = 1000;  // revoked, but a newer station is saved
inline constexpr int kRefusalsBeforeRevoked = 3;
// One "too many requests" is the service pacing us; this many in a row
// means no job is coming through.
inline constexpr int kRetryLatersToShow = 2;

// The service's next-poll time clamped to 1 s..15 min, or fallback when absent.
int64_t clampPoll(std::optional<int64_t> nextPollMs, int64_t fallback);

enum class DecisionKind { Process, Wait, Revoked };

struct ClaimDecision {
  DecisionKind Kind = DecisionKind::Wait;
  ClaimResponse Response;     // Process
  int64_t DelayMs = 0;        // Wait
  bool TokenInvalid = false;  // Revoked: the token itself was refused
};

class ClaimCycle {
 public:
  // rejectedMessage makes the rejection text from the HTTP status when the
  // service sent no message of its own.
  explicit ClaimCycle(std::function<std::string(int)> rejectedMessage);

  ClaimDecision Next(const ClaimOutcome& outcome);
  // The store holds a new token for the same station: refusals start over.
  void OnTokenRotated() { unauthorizedCount = 0; }
  // The rejection to show; hidden while the service is unreachable.
  std::string ShownRejection() const { return ServerUnreachable ? std::string() : Rejection; }
  // The last claims were all answered "too many requests".
  bool Throttled() const { return retryLaterCount >= kRetryLatersToShow; }
  // Back to a fresh cycle, keeping the message maker.
  void Reset();

  station::Role Role{RoleUnknown};
  bool ServerUnreachable = false;
  std::string Rejection;
  int64_t unauthorizedCount = 0;
  int64_t networkAttempt = 0;
  int64_t rejectedAttempt = 0;
  int64_t retryLaterCount = 0;  // claims answered 429 in a row

 private:
  std::function<std::string(int)> rejectedMessage_;
};

}  // namespace station
