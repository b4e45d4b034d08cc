// The job ledger: which jobs were printed (so none is printed twice), which
// outcomes still wait for delivery, and which jobs were being sent with no
// printed mark after them (their intent marks: such a ticket may be on paper
// already).
//
// Bounds: everything goes after six hours. Nothing the service has not yet
// acknowledged is dropped for room: an outcome waits until it is delivered
// (or its token is dropped, or six hours pass), and so does the printed mark
// of its job. Beyond those, at most 500 acknowledged marks are kept, and at
// kMaxPending waiting outcomes the ledger is full: no new job starts until
// the service takes some (Full), so the count, and the state file with it,
// stays bounded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/json.h"
#include "src/station/client/credentials.h"

namespace station {

// A job is its id and attempt; a new attempt is a different job.
struct ClaimKey {
  std::string JobID;
  int64_t Attempt = 0;
  bool operator==(const ClaimKey&) const = default;
};

struct PrintedEntry {
  ClaimKey Key;
  int64_t At = 0;  // when it was printed, Unix ms
  bool operator==(const PrintedEntry&) const = default;
};

class StationLedger {
 public:
  static constexpr int64_t kMaxAgeMs = 21600000;  // six hours
  // Marks of jobs with no waiting outcome; a job's mark stays while its
  // outcome waits, whatever the count.
  static constexpr size_t kMaxPrinted = 500;
  // Waiting outcomes at which no new job starts: hours of a busy kitchen
  // with the service unreachable, about 2 MB of state file. With their marks
  // (13 JSON values a printed job) the document stays inside what the state
  // file's reader takes (core::kMaxValues); 10 000 would not, and a file the
  // reader refuses is set aside with everything in it.
  static constexpr size_t kMaxPending = 5000;
  // Intent marks are few (one per job in flight, plus the uncertain ones).
  static constexpr size_t kMaxIntents = 100;

  // One mark per job, its highest printed attempt: moves the job's entry to
  // the end with the new time, unless a higher attempt is marked already.
  // Keeps the newest kMaxPrinted marks among jobs with no waiting outcome.
  // Drops the intent marks of every attempt of the job: it is on paper now.
  void MarkPrinted(const std::string& jobID, int64_t attempt, int64_t atMs);
  // The intent mark: this attempt is being sent to the printer. Keeps the
  // newest 100.
  void MarkIntent(const std::string& jobID, int64_t attempt, int64_t atMs);
  // Forgets one attempt's intent mark (nothing of it reached the printer).
  void ClearIntent(const std::string& jobID, int64_t attempt);
  // Replaces any report of the same job and appends. Never drops another
  // report: Full tells when no new job should add one.
  void Enqueue(const PendingReport& r);
  // Whether kMaxPending outcomes wait for the service.
  bool Full() const { return reports_.size() >= kMaxPending; }
  // Removes the job's report only when it equals r in every field.
  void Acknowledge(const PendingReport& r);
  // Removes every report of the token.
  void DropToken(const std::string& tokenID);
  // Removes entries and reports more than six hours older than now.
  void Prune(int64_t nowMs);
  // Moves every time by delta, keeping each entry's age when the wall clock
  // itself moved (times 0, "prune me", stay 0; sums saturate).
  void Shift(int64_t deltaMs);
  // The newest time held, or none when the ledger is empty.
  std::optional<int64_t> NewestMs() const;

  // Whether this attempt of the job, or a higher one, was printed.
  bool WasPrinted(const std::string& jobID, int64_t attempt) const;
  bool HasIntent(const std::string& jobID, int64_t attempt) const;
  // Whether some attempt of the job was being sent with no printed mark
  // after it: its ticket may or may not be on paper.
  bool Uncertain(const std::string& jobID) const;
  const std::vector<PendingReport>& PendingReports() const { return reports_; }
  const std::vector<PrintedEntry>& Printed() const { return printed_; }
  const std::vector<PrintedEntry>& Intents() const { return intents_; }

  // {"printed": [...], "reports": [...]}, both always present, oldest first,
  // then "intents" ({"jobId", "attempt", "at"}, oldest first) when any is held.
  core::OrderedJson ToJSON() const;
  // The same document appended as core::Indented writes it when nested at
  // the given depth, without building the JSON tree: the store writes the
  // ledger after every print, and with full lists the tree dominated the
  // cost of a save.
  void AppendIndented(std::string& out, int depth) const;

 private:
  friend StationLedger LedgerFromValue(const core::Value& doc);
  void addPrinted(PrintedEntry e);  // MarkPrinted without the cap
  // Drops the oldest acknowledged marks past kMaxPrinted, never marking's.
  void capPrinted(std::string_view marking = {});
  void putReport(const PendingReport& r);  // in place when the key is held

  std::vector<PrintedEntry> printed_;   // oldest first
  std::vector<PendingReport> reports_;  // oldest first
  // Never holds a job that has a printed entry made after the mark:
  // MarkPrinted removes the job's marks.
  std::vector<PrintedEntry> intents_;  // oldest first
};

// Reads a ledger document tolerantly: invalid elements are skipped one by
// one; anything but an object gives an empty ledger. Never fails.
StationLedger LedgerFromJSON(std::string_view text);
// The same for an already parsed value (the state document's "ledger").
StationLedger LedgerFromValue(const core::Value& doc);

// Appends s as a JSON string exactly as core::Indented writes it.
void AppendJSONString(std::string& out, std::string_view s);

// The JSON object of one report, keys in the document's order.
core::OrderedJson ReportToJSON(const PendingReport& r);

}  // namespace station
