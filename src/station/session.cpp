// One session of the print loop: the iteration, printing a claimed batch and
// delivering outcomes. Follow a job from iterate (claim) to processJobs
// (JobBatch::Run in job_batch.cpp) to the drain (report_drain.cpp).
#include "src/station/session.h"

#include <algorithm>
#include <exception>

#include "src/core/base64.h"
#include "src/printer/lan_printer.h"

namespace station {

Session::Session(Runner& runner, std::shared_ptr<Run> rn)
    : r(runner),
      run(std::move(rn)),
      drain(DrainPorts{
          .ElapsedMs = [this] { return r.elapsedMs(); },
          .PendingReports = [this] { return r.opts_.Store->PendingReports(); },
          .CredentialsFor = [this](const PendingReport& p) { return r.opts_.Store->CredentialsFor(p); },
          // A fresh root: the final delivery at stop must not be cut off by the stop.
          .Send = [this](const Credentials& c, const PendingReport& p,
                         int64_t timeoutMs) { return r.opts_.API->Report(core::Context::Background(), c, p, timeoutMs); },
          .Acknowledge = [this](const PendingReport& p) { r.opts_.Store->Acknowledge(p); },
          .ForgetToken = [this](const std::string& id) { return r.opts_.Store->ForgetToken(id); },
      }),
      cycle(RejectedMessage) {}

void Session::logf(std::string_view line) const {
  if (r.opts_.Logf) r.opts_.Logf(line);
}

void Session::resetSession(const StationConfig& cfg) {
  stationID = cfg.StationID;
  token = cfg.StationToken;
  cycle.Reset();
  syncAttempt = 0;
  nextSyncAt = 0;
  problem.clear();
  lastPollAt.reset();
  lastPrintAt.reset();
  printed = 0;
  failed = 0;
  resetPrinter(cfg.Printer.Address);
}

void Session::resetPrinter(const std::string& address) {
  statusCache.reset();
  statusTarget = address;
  statusCapable.reset();
  silentConnects = 0;
  lanFailures = 0;
  rescanAttempt = 0;
  nextRescanAt = 0;
}

IterationResult Session::iterateSafely(const StationConfig& cfg) {
  try {
    return iterate(cfg);
  } catch (const std::exception& e) {
    core::Logf(r.opts_.Logf, "station iteration failed: {}", e.what());
  } catch (...) {
    core::Logf(r.opts_.Logf, "station iteration failed: {}", "unknown fault");
  }
  return {kFaultDelayMs, true};
}

IterationResult Session::iterate(const StationConfig& loaded) {
  StationConfig cfg = loaded;
  Store& store = *r.opts_.Store;
  store.Prune(r.wallMs());
  flushReports();
  if (!alive()) return {0, false};

  const int64_t epoch = r.printerEpoch_.load();
  cfg = syncPendingAddress(epoch, std::move(cfg));

  printer::Status st = statusForClaim(cfg.Printer);
  const int64_t claimStart = r.elapsedMs();
  const Credentials creds{cfg.StationID, cfg.APIBaseURL, cfg.StationToken};
  ClaimOutcome outcome = r.opts_.API->Claim(run->ctx, creds, st);
  if (!alive()) return {0, false};

  switch (outcome.Kind) {
    case OutcomeKind::Success:
      lastPollAt = r.opts_.Now();
      break;
    case OutcomeKind::Refused:
      core::Logf(r.opts_.Logf, "claim refused with HTTP 401 {}", outcome.Auth);
      break;
    case OutcomeKind::Rejected:
      core::Logf(r.opts_.Logf, "claim rejected with HTTP {} {}", outcome.Status, outcome.Code);
      break;
    case OutcomeKind::Failed:
      core::Logf(r.opts_.Logf, "claim failed: {}", outcome.Reason);
      break;
    case OutcomeKind::RetryLater:
      break;
  }

  ClaimDecision d = cycle.Next(outcome);
  if (d.Kind == DecisionKind::Wait) {
    publish(cfg);
    return {d.DelayMs, true};
  }
  if (d.Kind == DecisionKind::Revoked) {
    if (handleRevoked(d.TokenInvalid, cfg)) return {0, false};
    return {kNewerStationDelayMs, true};
  }

  cfg = adoptServerPrinter(d.Response.Printer, epoch, std::move(cfg));
  JobLease lease{claimStart + d.Response.LeaseMs.value_or(kDefaultLeaseMs)};
  if (!d.Response.Jobs.empty()) {
    const int64_t left = lease.RemainingMs(r.elapsedMs());
    core::Logf(r.opts_.Logf, "claimed {} jobs with {} ms of lease left", d.Response.Jobs.size(), left);
    if (left < kLeaseMarginMs) core::Logf(r.opts_.Logf, "lease shorter than the {} ms margin", kLeaseMarginMs);
  }
  const bool anyPrinted = processJobs(d.Response.Jobs, lease, cfg);
  if (!alive()) return {0, false};

  cfg = maybeRescan(epoch, std::move(cfg));
  publish(cfg);
  if (anyPrinted) return {kPollAfterPrintMs, true};
  return {clampPoll(d.Response.NextPollMs, kDefaultPollMs), true};
}

printer::Status Session::statusForClaim(const printer::Profile& p) {
  if (statusTarget != p.Address) resetPrinter(p.Address);
  const bool invalidated = r.statusInvalidated_.exchange(false);
  if (statusCache && !invalidated) {
    int64_t maxAge = statusCache->HasProblem() ? kProblemStatusMaxAgeMs : kStatusMaxAgeMs;
    if (cycle.Role == RoleStandby) maxAge = kStandbyStatusMaxAgeMs;
    const int64_t age =
        std::chrono::duration_cast<core::Millis>(r.opts_.Now() - statusCache->CheckedAt).count();
    // A negative age means the wall clock was set back: the cached status
    // says nothing about now, and reusing it would last as long as the jump.
    if (age >= 0 && age < maxAge) return *statusCache;
  }
  const bool ask = statusCapable.value_or(true);
  printer::Status st = r.opts_.Printer->Status(run->ctx, p, ask);
  recordStatus(ask, st);
  return st;
}

void Session::recordStatus(bool asked, const printer::Status& st) {
  statusCache = st;
  if (st.StatusSupported) {
    statusCapable = true;
    silentConnects = 0;
  } else if (asked && st.Online && statusCapable != true) {
    if (++silentConnects == kSilentConnectsBeforeConnectOnly) {
      logf("printer never answered DLE EOT; status checks are connect-only now");
      statusCapable = false;
    }
  }
  if (st.Online && st.Error.empty()) problem.clear();
  if (st.Online) {
    lanFailures = 0;
    rescanAttempt = 0;
    nextRescanAt = 0;
  } else if (printer::IsConnectivity(st.Error)) {
    lanFailures++;
  }
}

void Session::publish(const StationConfig& cfg) {
  State s;
  s.Running = true;
  s.Station = SummaryOf(cfg);
  s.Role = cycle.Role;
  s.ServerUnreachable = cycle.ServerUnreachable;
  s.Rejection = cycle.ShownRejection();
  s.PrinterStatus = statusCache;
  s.Problem = problem;
  s.LastPollAt = lastPollAt;
  s.LastPrintAt = lastPrintAt;
  s.Printed = printed;
  s.Failed = failed;
  std::lock_guard lk(r.mu_);
  if (r.current_ == run) r.state_ = std::move(s);
}

void Session::showUnreadable() {
  std::optional<StationSummary> summary = r.opts_.Store->Summary();
  logf("saved station cannot be read this time; retrying");
  std::lock_guard lk(r.mu_);
  if (r.current_ != run) return;
  r.state_.Running = true;
  r.state_.Unreadable = true;
  r.state_.Station = std::move(summary);
}

bool Session::handleRevoked(bool tokenInvalid, const StationConfig& cfg) {
  std::lock_guard lk(r.mu_);
  if (r.current_ != run) return true;
  // Runner lock, then the store's: the clear must not race a Start or a save.
  if (r.opts_.Store->Clear(cfg.StationID, cfg.StationToken, tokenInvalid)) {
    core::Logf(r.opts_.Logf, "station {} revoked; stopping", cfg.StationID);
    r.current_ = nullptr;
    State s;
    s.Revoked = true;
    s.Role = std::string(RoleRevoked);
    s.Station = SummaryOf(cfg);
    s.PrinterStatus = statusCache;
    s.LastPollAt = lastPollAt;
    s.LastPrintAt = lastPrintAt;
    s.Printed = printed;
    s.Failed = failed;
    r.state_ = std::move(s);
    return true;
  }
  core::Logf(r.opts_.Logf, "station {} revoked; a new station or token is already saved", cfg.StationID);
  return false;
}

void Session::stopFromLoop() {
  std::lock_guard lk(r.mu_);
  if (r.current_ != run) return;
  r.current_ = nullptr;
  r.state_ = State{};
}

// ---- printing a batch ------------------------------------------------------

bool Session::processJobs(const std::vector<ClaimJob>& jobs, JobLease& lease, const StationConfig& cfg) {
  if (jobs.empty()) return false;
  Store& store = *r.opts_.Store;
  const Credentials creds{cfg.StationID, cfg.APIBaseURL, cfg.StationToken};
  const core::LogFunc& log = r.opts_.Logf;
  JobBatch b;
  b.StationID = cfg.StationID;
  b.TokenID = TokenIDOf(cfg.StationToken);
  b.Lease = &lease;
  b.ElapsedMs = [this] { return r.elapsedMs(); };
  b.WallMs = [this] { return r.wallMs(); };
  b.Alive = [this] { return alive(); };
  b.WasPrinted = [&store](const ClaimJob& j) { return store.WasPrinted(j.JobID, j.Attempt); };
  b.MarkPrinted = [&store](int64_t at, const ClaimJob& j) { store.MarkPrinted(j.JobID, j.Attempt, at); };
  b.Record = [&store, &creds](const PendingReport& p) { store.Record(creds, p); };
  b.Deliver = [this, &creds](const PendingReport& p) { return drain.Deliver(creds, 0, p).Result; };
  b.Print = [this, &lease, &cfg](const ClaimJob& j) { return printJob(lease, cfg.Printer, j); };
  b.OnStart = [&log](int64_t left, const ClaimJob& j) {
    core::Logf(log, "job {} #{} starts with {} ms of lease left", j.JobID, j.Attempt, left);
  };
  b.OnSkip = [&log](int64_t left, const ClaimJob& j) {
    core::Logf(log, "job {} #{} skipped: {} ms of lease left", j.JobID, j.Attempt, std::max<int64_t>(left, 0));
  };
  b.OnPrinted = [this, &cfg](const ClaimJob&) {
    printed++;
    lastPrintAt = r.opts_.Now();
    problem.clear();
    publish(cfg);
  };
  b.OnFailed = [this, &cfg, &log](const printer::Result& res, const ClaimJob& j) {
    failed++;
    if (res.Code != printer::CodeUnknown) problem = res.Message.empty() ? printer::MessageFor(res.Code) : res.Message;
    core::Logf(log, "job {} #{} failed: {}", j.JobID, j.Attempt, res.Code);
    publish(cfg);
  };
  b.OnLeaseRenewed = [&log](int64_t left, const PendingReport& p) {
    core::Logf(log, "lease renewed by the result of {} #{}: {} ms left", p.JobID, p.Attempt, left);
  };
  BatchResult res = b.Run(jobs);
  if (!res.Skipped.empty() || !res.ReportedAgain.empty()) {
    core::Logf(log, "batch: {} printed, {} failed, {} skipped, {} reported again", res.Printed.size(),
               res.Failed.size(), res.Skipped.size(), res.ReportedAgain.size());
  }
  return !res.Printed.empty();
}

printer::Result Session::printJob(const JobLease& lease, const printer::Profile& p, const ClaimJob& job) {
  std::string bytes;
  if (!core::Base64Decode(core::TrimSpace(job.EscposBase64), bytes, /*strict=*/false) || bytes.empty()) {
    core::Logf(r.opts_.Logf, "job {} #{} has no printable bytes", job.JobID, job.Attempt);
    return printer::Result{std::string(printer::CodeUnknown), "El ticket recibido no es válido"};
  }
  const bool precheck = statusCapable.value_or(true);
  // The printer may start, and retry a busy printer, only while the margin is left.
  printer::Budget budget = [this, &lease] {
    return core::Millis(lease.DeadlineMs - r.elapsedMs() - kLeaseMarginMs);
  };
  printer::Attempt a =
      printer::PrintRetryingBusy(run->ctx, *r.opts_.Printer, p, bytes, precheck, budget, r.opts_.PrintPause);
  if (a.Status) recordStatus(precheck, *a.Status);
  return a.Result;
}

// ---- delivering outcomes ----------------------------------------------------

void Session::flushReports() {
  if (r.opts_.Store->PendingReports().empty()) return;
  DrainCounts c = drain.Flush(kFlushMaxMisses);
  if (c.Pending > 0) core::Logf(r.opts_.Logf, "results: {} answered, {} still pending", c.Answered, c.Pending);
}

void Session::sendFinalReports() {
  try {
    if (r.opts_.Store->PendingReports().empty()) return;
    DrainCounts c = drain.SendFinal(kFinalTotalMs, kFinalPerReportMs);
    core::Logf(r.opts_.Logf, "final results: {} answered, {} still pending", c.Answered, c.Pending);
  } catch (const std::exception& e) {
    core::Logf(r.opts_.Logf, "final results not sent: {}", e.what());
  } catch (...) {
    core::Logf(r.opts_.Logf, "final results not sent: {}", "unknown fault");
  }
}

}  // namespace station
