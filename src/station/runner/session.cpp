// One session of the print loop: the iteration, printing a claimed batch and
// delivering outcomes. Follow a job from iterate (claim) to processJobs
// (JobBatch::Run in job_batch.cpp) to the drain (report_drain.cpp).
#include "src/station/runner/session.h"

#include <algorithm>
#include <exception>
#include <optional>

#include "src/core/base64.h"
#include "src/core/text.h"
#include "src/printer/banner.h"
#include "src/printer/lan_printer.h"
#include "src/station/runner/intent_print.h"

namespace station {

Session::Session(RunnerCore& runner, std::shared_ptr<Run> rn)
    : r(runner),
      run(std::move(rn)),
      drain(DrainPorts{
          .ElapsedMs = [this] { return r.ElapsedMs(); },
          .PendingReports = [this] { return r.Options().Store->PendingReports(); },
          .CredentialsFor = [this](const PendingReport& p) { return r.Options().Store->CredentialsFor(p); },
          // The drain picks the context: the run's for flushes and the batch,
          // its own for the final pass at stop.
          .Send =
              [this](const core::Context& ctx, const Credentials& c, const PendingReport& p,
                     int64_t timeoutMs) {
                ReportResult res = r.Options().API->Report(ctx, c, p, timeoutMs);
                noteReportAnswer(res);
                return res;
              },
          .Acknowledge = [this](const PendingReport& p) { r.Options().Store->Acknowledge(p); },
          .ForgetToken = [this](const std::string& id) { return r.Options().Store->ForgetToken(id); },
          .Alive = [this] { return alive(); },
      }),
      cycle(RejectedMessage) {}

void Session::logf(std::string_view line) const {
  if (r.Options().Logf) r.Options().Logf(line);
}

void Session::resetSession(const StationConfig& cfg) {
  stationID = cfg.StationID;
  token = cfg.StationToken;
  cycle.Reset();
  syncAttempt = 0;
  nextSyncAt = 0;
  problem.clear();
  unconfirmedShown = false;
  lastPollAt.reset();
  lastPrintAt.reset();
  printed = 0;
  failed = 0;
  storageFailing = false;
  storageAttempt = 0;
  badClaims = 0;
  lastBadClaimAt = 0;
  claimsUnreadable = false;
  leaseTooShort = false;
  refusedReports = 0;
  reportsRefused = false;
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
    core::Logf(r.Options().Logf, "station iteration failed: {}", e.what());
  } catch (...) {
    core::Logf(r.Options().Logf, "station iteration failed: {}", "unknown fault");
  }
  return {kFaultDelayMs, true};
}

IterationResult Session::iterate(const StationConfig& loaded) {
  StationConfig cfg = loaded;
  Store& store = *r.Options().Store;
  // Ledger ages follow real time: a wall clock set forward must not prune
  // the marks of jobs that may still be offered, one set back must not keep
  // them forever.
  if (const int64_t jump = r.ClockJumpMs(); jump != 0) {
    core::Logf(r.Options().Logf, "wall clock jumped by {} s; ledger times moved with it", jump / 1000);
    store.ShiftLedger(jump);
  }
  store.Prune(r.WallMs());  // also writes again after a failed write
  flushReports();
  if (!alive()) return {0, false};

  // A printed mark that is not on disk protects nothing past a restart: no
  // claim (and so no new job) until the state file takes writes again.
  // Outcomes already held still go out above.
  if (store.SaveFailing()) {
    noteStorage(true);
    publish(cfg);
    return {shortBackoffMs[std::min<size_t>(storageAttempt++, std::size(shortBackoffMs) - 1)], true};
  }
  noteStorage(false);

  const int64_t epoch = r.PrinterEpoch();
  cfg = syncPendingAddress(epoch, std::move(cfg));

  printer::Status st = statusForClaim(cfg.Printer);
  const int64_t claimStart = r.ElapsedMs();
  const Credentials creds{cfg.StationID, cfg.APIBaseURL, cfg.StationToken};
  ClaimOutcome outcome = r.Options().API->Claim(run->ctx, creds, st);
  if (!alive()) return {0, false};
  noteClaimReading(outcome);

  switch (outcome.Kind) {
    case OutcomeKind::Success:
      lastPollAt = r.Options().Now();
      break;
    case OutcomeKind::Refused:
      core::Logf(r.Options().Logf, "claim refused with HTTP 401 {}", outcome.Auth);
      break;
    case OutcomeKind::Rejected:
      core::Logf(r.Options().Logf, "claim rejected with HTTP {} {}", outcome.Status, outcome.Code);
      break;
    case OutcomeKind::Failed:
      core::Logf(r.Options().Logf, "claim failed: {}", outcome.Reason);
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
    const int64_t left = lease.RemainingMs(r.ElapsedMs());
    core::Logf(r.Options().Logf, "claimed {} jobs with {} ms of lease left", d.Response.Jobs.size(), left);
    if (left < kLeaseMarginMs)
      core::Logf(r.Options().Logf, "lease shorter than the {} ms margin", kLeaseMarginMs);
  }
  const bool anyPrinted = processJobs(d.Response.Jobs, lease, cfg, epoch);
  if (!alive()) return {0, false};

  cfg = maybeRescan(epoch, std::move(cfg));
  publish(cfg);
  if (anyPrinted) return {kPollAfterPrintMs, true};
  return {clampPoll(d.Response.NextPollMs, kDefaultPollMs), true};
}

printer::Status Session::statusForClaim(const printer::Profile& p) {
  if (statusTarget != p.Address) resetPrinter(p.Address);
  const bool invalidated = r.TakeStatusInvalidated();
  if (statusCache && !invalidated) {
    int64_t maxAge = statusCache->HasProblem() ? kProblemStatusMaxAgeMs : kStatusMaxAgeMs;
    if (cycle.Role == RoleStandby) maxAge = kStandbyStatusMaxAgeMs;
    const int64_t age =
        std::chrono::duration_cast<core::Millis>(r.Options().Now() - statusCache->CheckedAt).count();
    // A negative age means the wall clock was set back: the cached status
    // says nothing about now, and reusing it would last as long as the jump.
    if (age >= 0 && age < maxAge) return *statusCache;
  }
  const bool ask = statusCapable.value_or(true);
  printer::Status st = r.Options().Printer->Status(run->ctx, p, ask);
  recordStatus(ask, st);
  return st;
}

void Session::recordStatus(bool asked, const printer::Status& given, bool fromPrint) {
  printer::Status st = given;
  // A print's precheck does not ask for the printer status byte: an offline
  // or error that a full check found stands until a full check clears it,
  // and keeps its age so that check comes when it is due.
  if (fromPrint && st.StatusSupported && st.Error.empty() && statusCache && statusCache->StatusSupported &&
      statusCache->Online && statusCache->Error == printer::CodeOffline) {
    st.Error = statusCache->Error;
    st.CheckedAt = statusCache->CheckedAt;
  }
  statusCache = st;
  if (st.PaperNearEnd) notePaperLow(*st.PaperNearEnd);
  if (st.StatusSupported) {
    statusCapable = true;
    silentConnects = 0;
  } else if (asked && st.Online && statusCapable != true) {
    if (++silentConnects == kSilentConnectsBeforeConnectOnly) {
      logf("printer never answered DLE EOT; status checks are connect-only now");
      statusCapable = false;
    }
  }
  // A ticket left in doubt stays on the line until a ticket prints: a
  // printer that looks fine now says nothing of it.
  if (st.Online && st.Error.empty() && !unconfirmedShown) problem.clear();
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
  s.StorageFailing = storageFailing;
  s.ClaimsUnreadable = claimsUnreadable;
  s.LeaseTooShort = leaseTooShort;
  s.PrinterConfirms = r.Options().Printer->LearnedAt(cfg.Printer.Address).Level;
  s.PaperLow = paperLow;
  s.Throttled = cycle.Throttled();
  s.ReportsRefused = reportsRefused;
  s.LastPollAt = lastPollAt;
  s.LastPrintAt = lastPrintAt;
  s.Printed = printed;
  s.Failed = failed;
  r.Publish(*run, std::move(s));
}

void Session::showUnreadable() {
  std::optional<StationSummary> summary = r.Options().Store->Summary();
  logf("saved station cannot be read this time; retrying");
  r.Update(*run, [&summary](State& st) {
    st.Running = true;
    st.Unreadable = true;
    st.Station = std::move(summary);
  });
}

bool Session::handleRevoked(bool tokenInvalid, const StationConfig& cfg) {
  // Under the runner's lock, then the store's: the clear must not race a Start or a save.
  RunnerCore::Ending e = r.EndRun(*run, [&]() -> std::optional<State> {
    if (!r.Options().Store->Clear(cfg.StationID, cfg.StationToken, tokenInvalid)) return std::nullopt;
    State s;
    s.Revoked = true;
    s.Role = std::string(RoleRevoked);
    s.Station = SummaryOf(cfg);
    s.PrinterStatus = statusCache;
    s.LastPollAt = lastPollAt;
    s.LastPrintAt = lastPrintAt;
    s.Printed = printed;
    s.Failed = failed;
    return s;
  });
  if (e == RunnerCore::Ending::Ended) {
    core::Logf(r.Options().Logf, "station {} revoked; stopping", cfg.StationID);
  } else if (e == RunnerCore::Ending::Kept) {
    core::Logf(r.Options().Logf, "station {} revoked; a new station or token is already saved",
               cfg.StationID);
  }
  return e != RunnerCore::Ending::Kept;
}

void Session::stopFromLoop() {
  r.EndRun(*run, [] { return std::optional<State>(State{}); });
}

// ---- printing a batch ------------------------------------------------------

bool Session::processJobs(const std::vector<ClaimJob>& jobs, JobLease& lease, const StationConfig& cfg,
                          int64_t epoch) {
  if (jobs.empty()) return false;
  Store& store = *r.Options().Store;
  const Credentials creds{cfg.StationID, cfg.APIBaseURL, cfg.StationToken};
  const core::LogFunc& log = r.Options().Logf;
  JobBatch b;
  b.StationID = cfg.StationID;
  b.TokenID = TokenIDOf(cfg.StationToken);
  b.Lease = &lease;
  b.ElapsedMs = [this] { return r.ElapsedMs(); };
  b.WallMs = [this] { return r.WallMs(); };
  b.Alive = [this] { return alive(); };
  b.WasPrinted = [&store](const ClaimJob& j) { return store.WasPrinted(j.JobID, j.Attempt); };
  b.Saving = [&store] { return !store.SaveFailing(); };
  b.Room = [&store] { return !store.LedgerFull(); };
  b.RecordPrinted = [&store, &creds](const PendingReport& p) {
    (void)store.RecordPrinted(creds, p);  // a failed write is logged and stops claims (Saving)
  };
  b.Record = [&store, &creds](const PendingReport& p) { store.Record(creds, p); };
  b.Deliver = [this, &creds](const PendingReport& p) { return drain.Deliver(run->ctx, creds, 0, p).Result; };
  // A printer changed on the page while the batch prints takes over from
  // the next job; the job being printed ends where it started.
  printer::Profile target = cfg.Printer;
  int64_t seenEpoch = epoch;
  b.Print = [this, &lease, &cfg, &target, &seenEpoch](const ClaimJob& j) {
    if (const int64_t now = r.PrinterEpoch(); now != seenEpoch) {
      seenEpoch = now;
      std::optional<StationSummary> saved = r.Options().Store->Summary();
      if (saved && saved->StationID == cfg.StationID) {
        if (!printer::SameAddress(saved->Printer.Address, target.Address)) {
          core::Logf(r.Options().Logf, "printer changed during a batch; job {} #{} and the rest go to {}",
                     j.JobID, j.Attempt, saved->Printer.Address);
          resetPrinter(saved->Printer.Address);
        }
        target = saved->Printer;
      }
    }
    return printJob(lease, target, j);
  };
  b.OnStart = [&log](int64_t left, const ClaimJob& j) {
    core::Logf(log, "job {} #{} starts with {} ms of lease left", j.JobID, j.Attempt, left);
  };
  // One line per batch, not per job: a claim of thousands of jobs with no
  // lease left would flood the log.
  struct FirstSkip {
    std::string jobID;
    int64_t attempt = 0, left = 0;
  };
  std::optional<FirstSkip> firstSkip;
  b.OnSkip = [&firstSkip](int64_t left, const ClaimJob& j) {
    if (!firstSkip) firstSkip = FirstSkip{j.JobID, j.Attempt, std::max<int64_t>(left, 0)};
  };
  b.OnPrinted = [this, &cfg](const ClaimJob&) {
    printed++;
    lastPrintAt = r.Options().Now();
    problem.clear();
    unconfirmedShown = false;
    publish(cfg);
  };
  b.OnFailed = [this, &cfg, &log](const printer::Result& res, const ClaimJob& j) {
    failed++;
    if (res.Code != printer::CodeUnknown)
      problem = res.Message.empty() ? printer::MessageFor(res.Code) : res.Message;
    core::Logf(log, "job {} #{} failed: {}", j.JobID, j.Attempt, res.Code);
    publish(cfg);
  };
  b.OnLeaseRenewed = [&log](int64_t left, const PendingReport& p) {
    core::Logf(log, "lease renewed by the result of {} #{}: {} ms left", p.JobID, p.Attempt, left);
  };
  BatchResult res = b.Run(jobs);
  if (firstSkip) {
    core::Logf(log, "batch: {} jobs skipped, the first ({} #{}) with {} ms of lease left", res.Skipped.size(),
               firstSkip->jobID, firstSkip->attempt, firstSkip->left);
  }
  if (!res.Skipped.empty() || !res.ReportedAgain.empty()) {
    core::Logf(log, "batch: {} printed, {} failed, {} skipped, {} reported again", res.Printed.size(),
               res.Failed.size(), res.Skipped.size(), res.ReportedAgain.size());
  }
  if (!res.Held.empty()) noteStorage(true);
  if (!res.Waiting.empty()) {
    core::Logf(log, "batch: {} jobs wait: {} outcomes are not yet acknowledged by the service",
               res.Waiting.size(), StationLedger::kMaxPending);
  }
  if (!res.Printed.empty() || !res.Failed.empty()) {
    leaseTooShort = false;
  } else if (res.LeaseSkips > 0 && !leaseTooShort) {
    leaseTooShort = true;
    core::Logf(log, "every new job of the claim was skipped: the lease left less than {} ms", kLeaseMarginMs);
  }
  publish(cfg);
  return !res.Printed.empty();
}

printer::Result Session::printJob(const JobLease& lease, const printer::Profile& p, const ClaimJob& job) {
  std::string bytes;
  if (!core::Base64Decode(core::TrimSpace(job.EscposBase64), bytes, /*strict=*/false) || bytes.empty()) {
    core::Logf(r.Options().Logf, "job {} #{} has no printable bytes", job.JobID, job.Attempt);
    return printer::Result{std::string(printer::CodeUnknown), "El ticket recibido no es válido"};
  }
  const bool precheck = statusCapable.value_or(true);
  // The printer may start, and retry a busy printer, only while the margin is left.
  printer::Budget budget = [this, &lease] {
    return core::Millis(lease.DeadlineMs - r.ElapsedMs() - kLeaseMarginMs);
  };
  printer::PrintExtras extras;
  extras.ConfirmBudget = [this, &lease] {
    return core::Millis(lease.DeadlineMs - r.ElapsedMs() - kConfirmReserveMs);
  };
  // While the roll runs out, every ticket says so on top, where the cook sees it.
  std::string noticed;
  if (paperLow) noticed = printer::WithBanner(printer::PaperLowNotice(), bytes);
  const std::string_view ticket = paperLow ? std::string_view(noticed) : std::string_view(bytes);
  printer::Attempt a =
      PrintWithIntent(*r.Options().Store, *r.Options().Printer, job, ticket, r.WallMs(), r.Options().Logf,
                      [&](printer::Printer& marking, std::string_view b) {
                        return printer::PrintRetryingBusy(run->ctx, marking, p, b, precheck, budget,
                                                          r.Options().PrintPause, extras);
                      });
  unconfirmedShown = unconfirmedShown || a.Unconfirmed;
  if (a.Status) recordStatus(precheck, *a.Status, true);
  if (!a.OtherDevice.empty()) {
    core::Logf(r.Options().Logf, "another device answers at {}: {}; the printer is looked for elsewhere",
               p.Address, a.OtherDevice);
  }
  // Another device at the address, or a printer that answered before and
  // now answers nothing: the search of the recovery looks for it elsewhere.
  if (!a.OtherDevice.empty() || a.NotAnswering)
    lanFailures = std::max(lanFailures, int64_t{kLanFailuresBeforeRescan});
  if (a.Result.OK() && r.Options().Recent)
    r.Options().Recent->Add(stationID, p.Address, job, std::move(bytes), r.Options().Now());
  return a.Result;
}

// ---- problems shown on the page ---------------------------------------------

void Session::notePaperLow(bool low) {
  if (low == paperLow) return;
  paperLow = low;
  logf(low ? "printer paper is near its end; tickets carry a notice until the roll is changed"
           : "printer paper is no longer near its end");
}

void Session::noteStorage(bool failing) {
  if (failing == storageFailing) return;
  storageFailing = failing;
  if (failing) {
    logf("state file not written; no new job starts until it is");
  } else {
    storageAttempt = 0;
    logf("state file written again; jobs start again");
  }
}

void Session::noteClaimReading(const ClaimOutcome& o) {
  const int64_t now = r.ElapsedMs();
  if (o.Cut || o.Unreadable) {
    const bool again = badClaims > 0 && now - lastBadClaimAt <= kBadClaimWindowMs;
    badClaims = again ? badClaims + 1 : 1;
    lastBadClaimAt = now;
    if (badClaims >= 2 && !claimsUnreadable) {
      claimsUnreadable = true;
      core::Logf(r.Options().Logf,
                 "claim answers keep coming {}; jobs that cannot be read whole are not printed",
                 o.Cut ? "cut at 16 MiB" : "unreadable");
    }
    return;
  }
  if (o.Kind == OutcomeKind::Success && claimsUnreadable && now - lastBadClaimAt > kBadClaimWindowMs) {
    claimsUnreadable = false;
    badClaims = 0;
    logf("claim answers are read whole again");
  }
}

void Session::noteReportAnswer(const ReportResult& res) {
  // A revoked station is the claim loop's business, not a refused result.
  if (res.Outcome == ReportOutcome::Dropped && res.Code != AuthRevoked) {
    if (++refusedReports >= kRefusedReportsToShow && !reportsRefused) {
      reportsRefused = true;
      core::Logf(r.Options().Logf, "the service keeps refusing job results ({} in a row, last code {})",
                 refusedReports, res.Code.empty() ? std::string("none") : core::Quote(res.Code));
    }
    return;
  }
  if (res.Outcome != ReportOutcome::Delivered) return;
  refusedReports = 0;
  if (reportsRefused) {
    reportsRefused = false;
    logf("the service takes job results again");
  }
}

// ---- delivering outcomes ----------------------------------------------------

void Session::flushReports() {
  if (r.Options().Store->PendingReports().empty()) return;
  DrainCounts c = drain.Flush(run->ctx, kFlushMaxMisses);
  if (c.Pending > 0)
    core::Logf(r.Options().Logf, "results: {} answered, {} still pending", c.Answered, c.Pending);
}

void Session::sendFinalReports() {
  try {
    if (r.Options().Store->PendingReports().empty()) return;
    DrainCounts c = drain.SendFinal(kFinalTotalMs, kFinalPerReportMs);
    core::Logf(r.Options().Logf, "final results: {} answered, {} still pending", c.Answered, c.Pending);
  } catch (const std::exception& e) {
    core::Logf(r.Options().Logf, "final results not sent: {}", e.what());
  } catch (...) {
    core::Logf(r.Options().Logf, "final results not sent: {}", "unknown fault");
  }
}

}  // namespace station
