// One session of the print loop: what the loop remembers about the saved
// station between iterations, and one iteration (prune, retry outcomes, sync
// the printer address, measure the printer, claim, then print or wait).
//
// A Session is used from its loop's task only. It sees the runner through
// RunnerCore: whether its run is current, and writes of the State that apply
// only while it is.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/printer/records.h"
#include "src/station/runner/claim_cycle.h"
#include "src/station/runner/job_batch.h"
#include "src/station/runner/report_drain.h"
#include "src/station/runner/runner_core.h"

namespace station {

struct IterationResult {
  int64_t DelayMs = 0;
  bool Continue = false;
};

// Rescan limits and schedule (milliseconds).
inline constexpr int64_t rescanBackoffMs[] = {60000, 120000, 300000, 600000};
inline constexpr int64_t kRescanTimeLimitMs = 20000;
inline constexpr int kLanFailuresBeforeRescan = 3;
inline constexpr int kSilentConnectsBeforeConnectOnly = 3;

// Two cut or unreadable 2xx claims this close together are a problem worth
// showing; it clears after this long without one.
inline constexpr int64_t kBadClaimWindowMs = 600000;

// A confirmation wait leaves at least this much of the lease for the job's
// report.
inline constexpr int64_t kConfirmReserveMs = 10000;
// This many job results in a row refused for good by the service (and none
// taken between them) are a problem worth showing.
inline constexpr int64_t kRefusedReportsToShow = 3;

// Status cache ages.
inline constexpr int64_t kStatusMaxAgeMs = 30000;
inline constexpr int64_t kProblemStatusMaxAgeMs = 10000;
inline constexpr int64_t kStandbyStatusMaxAgeMs = 300000;

class Session {
 public:
  Session(RunnerCore& r, std::shared_ptr<Run> run);

  IterationResult iterateSafely(const StationConfig& cfg);
  IterationResult iterate(const StationConfig& cfg);
  void resetSession(const StationConfig& cfg);
  void resetPrinter(const std::string& address);

  printer::Status statusForClaim(const printer::Profile& p);
  // fromPrint: the status a print saw, which asks less than a full check.
  void recordStatus(bool asked, const printer::Status& st, bool fromPrint = false);
  // Paper near its end, or no longer; logs only when that changes.
  void notePaperLow(bool low);

  // Prints a claimed batch; true when at least one job was printed. A
  // printer change made on the page after epoch (the iteration's) takes over
  // from the next job of the batch.
  bool processJobs(const std::vector<ClaimJob>& jobs, JobLease& lease, const StationConfig& cfg,
                   int64_t epoch);
  printer::Result printJob(const JobLease& lease, const printer::Profile& p, const ClaimJob& job);

  void flushReports();
  void sendFinalReports();

  // The state file stopped (true) or started again (false) taking writes;
  // logs only when that changes.
  void noteStorage(bool failing);
  // Counts cut and unreadable 2xx claims; logs only when the problem
  // appears or clears.
  void noteClaimReading(const ClaimOutcome& o);
  // Counts job results the service refused for good in a row; logs only
  // when the problem appears or clears.
  void noteReportAnswer(const ReportResult& res);

  StationConfig syncPendingAddress(int64_t epoch, StationConfig cfg);
  StationConfig adoptServerPrinter(const std::optional<printer::Profile>& service, int64_t epoch,
                                   StationConfig cfg);
  StationConfig maybeRescan(int64_t epoch, StationConfig cfg);

  void publish(const StationConfig& cfg);
  void showUnreadable();
  // True when the station was cleared and the loop must stop.
  bool handleRevoked(bool tokenInvalid, const StationConfig& cfg);
  void stopFromLoop();

  bool alive() const { return r.Alive(*run); }

  RunnerCore& r;
  std::shared_ptr<Run> run;
  ReportDrain drain;
  ClaimCycle cycle;
  std::string stationID;
  std::string token;
  std::optional<printer::Status> statusCache;
  std::string statusTarget;
  std::optional<bool> statusCapable;
  int64_t silentConnects = 0;
  int64_t lanFailures = 0;
  int64_t rescanAttempt = 0;
  int64_t nextRescanAt = 0;
  int64_t syncAttempt = 0;
  int64_t nextSyncAt = 0;
  std::string problem;
  // problem tells of a ticket the printer did not confirm.
  bool unconfirmedShown = false;
  std::optional<core::WallTime> lastPollAt;
  std::optional<core::WallTime> lastPrintAt;
  int64_t printed = 0;
  int64_t failed = 0;
  bool storageFailing = false;
  int64_t storageAttempt = 0;
  int64_t badClaims = 0;
  int64_t lastBadClaimAt = 0;
  bool claimsUnreadable = false;
  bool leaseTooShort = false;
  bool paperLow = false;
  int64_t refusedReports = 0;
  bool reportsRefused = false;

 private:
  void logf(std::string_view line) const;
};

// The found printer that is the saved one: same serial, or (without serial)
// same network name and model. None for no match or several.
std::optional<printer::Discovered> FindUniqueByIdentity(const std::vector<printer::Discovered>& found,
                                                        const printer::Profile& saved);
// Whether two profiles name the same physical printer.
bool SamePrinter(const printer::Profile& a, const printer::Profile& b);

}  // namespace station
