#include "src/station/runner/job_batch.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

namespace station {

PendingReport JobBatch::printedReport(const ClaimJob& job, int64_t atMs) const {
  PendingReport r;
  r.JobID = job.JobID;
  r.Attempt = job.Attempt;
  r.StationID = StationID;
  r.TokenID = TokenID;
  r.Printed = true;
  r.Retryable = true;
  r.CreatedAtMs = atMs;
  return r;
}

PendingReport JobBatch::failedReport(const ClaimJob& job, const printer::Result& res, int64_t atMs) const {
  PendingReport r = printedReport(job, atMs);
  r.Printed = false;
  r.Error = res.Code;
  r.Retryable = printer::Retryable(res.Code);
  return r;
}

BatchResult JobBatch::Run(const std::vector<ClaimJob>& jobs) {
  BatchResult out;
  // Only the highest attempt of a job in the claim may print: two attempts
  // of one ticket are one ticket on paper.
  std::map<std::string, int64_t> highest;
  for (const ClaimJob& j : jobs) {
    auto [it, added] = highest.emplace(j.JobID, j.Attempt);
    if (!added) it->second = std::max(it->second, j.Attempt);
  }
  // Claim order is kept; a job listed twice is handled once. WasPrinted
  // also holds for an attempt below a printed one (a stale offer).
  std::set<std::pair<std::string, int64_t>> seen;
  std::vector<const ClaimJob*> again, fresh, lower;
  for (const ClaimJob& j : jobs) {
    if (!seen.emplace(j.JobID, j.Attempt).second) continue;
    if (WasPrinted(j)) {
      again.push_back(&j);
    } else if (j.Attempt < highest[j.JobID]) {
      lower.push_back(&j);
    } else {
      fresh.push_back(&j);
    }
  }

  // Printed before (maybe by a run that died before reporting): report only.
  std::vector<PendingReport> reports;
  for (const ClaimJob* j : again) reports.push_back(printedReport(*j, WallMs()));
  for (const PendingReport& r : reports) Record(r);
  for (const PendingReport& r : reports) {
    if (!Alive()) {
      out.Stopped = true;
      return out;
    }
    send(r);
    out.ReportedAgain.push_back(r.JobID);
  }

  // After the first failure with a known cause the printer is not touched
  // again in this batch: the rest fail the same way.
  std::optional<printer::Result> sticky;
  for (const ClaimJob* jp : fresh) {
    const ClaimJob& job = *jp;
    if (!Alive()) {
      out.Stopped = true;
      return out;
    }
    // Every new job adds an outcome, printed or failed: none while the
    // ledger is full (nothing recorded, offered again later).
    if (Room && !Room()) {
      out.Waiting.push_back(job.JobID);
      continue;
    }
    if (!sticky) {
      // Held jobs are neither printed nor reported: the service offers
      // them again when their lease ends.
      if (Saving && !Saving()) {
        out.Held.push_back(job.JobID);
        continue;
      }
      int64_t remaining = Lease->RemainingMs(ElapsedMs());
      if (remaining < kLeaseMarginMs) {
        out.Skipped.push_back(job.JobID);
        out.LeaseSkips++;
        if (OnSkip) OnSkip(remaining, job);
        continue;
      }
      if (OnStart) OnStart(remaining, job);
    }
    const int64_t at = WallMs();
    printer::Result res = sticky ? *sticky : Print(job);
    if (!res.OK() && !Alive()) {
      // Failed because of the stop: nothing is recorded, the service offers it again.
      out.Stopped = true;
      return out;
    }
    if (res.Code == printer::CodeNotStarted) {
      out.Skipped.push_back(job.JobID);
      if (OnSkip) OnSkip(Lease->RemainingMs(ElapsedMs()), job);
      continue;
    }
    if (!res.OK()) {
      if (res.Code != printer::CodeUnknown && !sticky) sticky = res;
      out.Failed.push_back(job.JobID);
      if (OnFailed) OnFailed(res, job);
      recordAndSend(failedReport(job, res, at));
      continue;
    }
    // The printed mark and the outcome go to disk together, before anything
    // is sent: the outcome never exists there without the mark.
    const PendingReport printed = printedReport(job, at);
    RecordPrinted(printed);
    out.Printed.push_back(job.JobID);
    if (OnPrinted) OnPrinted(job);
    send(printed);
  }

  // A lower attempt beside a higher one in the claim: reported again once
  // the higher one is on paper; otherwise left to be offered again, like a
  // job not started.
  for (const ClaimJob* j : lower) {
    if (!WasPrinted(*j)) continue;
    if (!Alive()) {
      out.Stopped = true;
      return out;
    }
    recordAndSend(printedReport(*j, WallMs()));
    out.ReportedAgain.push_back(j->JobID);
  }
  return out;
}

void JobBatch::recordAndSend(const PendingReport& r) {
  Record(r);
  send(r);
}

void JobBatch::send(const PendingReport& r) {
  const int64_t start = ElapsedMs();
  ReportResult res = Deliver(r);
  if (res.Outcome != ReportOutcome::Delivered) return;
  const int64_t now = ElapsedMs();
  // An expired lease is never renewed; a live one takes the service's word,
  // counted from before the report was sent.
  if (res.LeaseMs && Lease->DeadlineMs > now) {
    Lease->DeadlineMs = start + *res.LeaseMs;
    if (OnLeaseRenewed) OnLeaseRenewed(Lease->DeadlineMs - now, r);
  }
}

}  // namespace station
