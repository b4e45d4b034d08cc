// One claimed batch of print jobs: which to print, skip or only report again,
// printing within the claim's lease, and recording every outcome before it is
// sent.
//
// Two promises live here. A job (id and attempt) that the ledger holds as
// printed is never printed again, only reported again; nor is an attempt
// below a printed one (a stale offer), nor one below another attempt of the
// same job in the claim. A higher attempt of a printed job is the service
// asking for another copy: it prints. A job starts only
// while at least the lease margin is left, so its outcome can still reach the
// service in time. The batch reaches the store, the printer, the clock and
// the service only through the functions it is given.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "src/printer/records.h"
#include "src/station/client/credentials.h"
#include "src/station/client/messages.h"
#include "src/station/runner/claim_cycle.h"

namespace station {

// The deadline of one claim, in milliseconds since the runner's base.
struct JobLease {
  int64_t DeadlineMs = 0;
  int64_t RemainingMs(int64_t nowMs) const { return DeadlineMs - nowMs; }
  bool AllowsStart(int64_t nowMs) const { return RemainingMs(nowMs) >= kLeaseMarginMs; }
};

struct BatchResult {
  std::vector<std::string> Printed;
  std::vector<std::string> Failed;
  std::vector<std::string> Skipped;
  std::vector<std::string> ReportedAgain;
  // Not started because the state file takes no writes: a printed mark that
  // cannot be saved protects nothing, so no job starts until it can.
  std::vector<std::string> Held;
  // Not started because the ledger is full of outcomes the service has not
  // acknowledged: offered again once it takes them.
  std::vector<std::string> Waiting;
  size_t LeaseSkips = 0;  // of Skipped, those the lease left no time for
  bool Stopped = false;
};

struct JobBatch {
  std::string StationID;
  std::string TokenID;
  JobLease* Lease = nullptr;  // shared with the iteration; renewed in place
  std::function<int64_t()> ElapsedMs;
  std::function<int64_t()> WallMs;
  std::function<bool()> Alive;
  std::function<bool(const ClaimJob&)> WasPrinted;
  // Whether the state file takes writes now; every job may start when absent.
  std::function<bool()> Saving;
  // Whether the ledger has room for another outcome; every job may start
  // when absent.
  std::function<bool()> Room;
  // A printed job's mark and its outcome, saved in one write.
  std::function<void(const PendingReport&)> RecordPrinted;
  std::function<void(const PendingReport&)> Record;
  std::function<ReportResult(const PendingReport&)> Deliver;
  std::function<printer::Result(const ClaimJob&)> Print;
  std::function<void(int64_t remainingMs, const ClaimJob&)> OnStart;
  std::function<void(int64_t remainingMs, const ClaimJob&)> OnSkip;
  std::function<void(const ClaimJob&)> OnPrinted;
  std::function<void(const printer::Result&, const ClaimJob&)> OnFailed;
  std::function<void(int64_t remainingMs, const PendingReport&)> OnLeaseRenewed;

  BatchResult Run(const std::vector<ClaimJob>& jobs);
  void recordAndSend(const PendingReport& r);
  void send(const PendingReport& r);

  PendingReport printedReport(const ClaimJob& job, int64_t atMs) const;
  PendingReport failedReport(const ClaimJob& job, const printer::Result& res, int64_t atMs) const;
};

}  // namespace station
