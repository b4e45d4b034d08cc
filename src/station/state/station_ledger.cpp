/*
 * Keeps three lists: printed marks, reports waiting for delivery, and intent marks for jobs being
 * sent. A job normally passes from MarkIntent to MarkPrinted, which clears its intents, then to
 * Enqueue and finally Acknowledge, which lets its printed mark be dropped for room. Prune and
 * Shift treat the times of all three lists alike. The ledger is written either as a JSON tree or
 * directly as indented text, and those two forms must stay in step; reading skips bad elements and
 * rebuilds the lists through the same helpers that keep one entry per key.
 */
#include "src/station/state/station_ledger.h"

#include <algorithm>
#include <climits>
#include <unordered_set>

#include <fmt/format.h>

#include "src/core/text.h"

namespace station {

namespace {

constexpr int64_t kMaxAttempt = 2147483647;

// A non-empty string taken as it is (not trimmed).
const std::string* rawString(const core::Value& obj, std::string_view key) {
  const core::Value* v = core::Field(obj, key);
  if (!v || !v->is_string() || v->text().empty()) return nullptr;
  return &v->text();
}

// Fills key only on success. Attempts run from 1 to kMaxAttempt: 0 and 2147483648 are both
// refused.
bool readKey(const core::Value& obj, ClaimKey& key) {
  const std::string* job = rawString(obj, "jobId");
  auto attempt = core::Integer(obj, "attempt");
  if (!job || !attempt || *attempt < 1 || *attempt > kMaxAttempt) return false;
  key = {*job, *attempt};
  return true;
}

bool sameKey(const PendingReport& r, const std::string& job, int64_t attempt) {
  return r.JobID == job && r.Attempt == attempt;
}

}  // namespace

// Leaves at most one mark per job, with its highest attempt. If attempt 2 is marked, adding
// attempt 1 changes nothing even with a later time, while adding attempt 2 or 3 replaces the mark
// and moves it to the end.
void StationLedger::addPrinted(PrintedEntry e) {
  for (const PrintedEntry& p : printed_) {
    if (p.Key.JobID == e.Key.JobID && p.Key.Attempt > e.Key.Attempt) return;
  }
  std::erase_if(printed_, [&](const PrintedEntry& p) { return p.Key.JobID == e.Key.JobID; });
  printed_.push_back(std::move(e));
}

void StationLedger::capPrinted(std::string_view marking) {
  if (printed_.size() <= kMaxPrinted) return;
  // A mark whose outcome the service has not acknowledged stays: the service
  // offers such a job again, and only the mark keeps it off the paper. The
  // job being marked counts as waiting: its outcome is recorded next.
  std::unordered_set<std::string_view> waiting;
  for (const PendingReport& r : reports_) waiting.insert(r.JobID);
  if (!marking.empty()) waiting.insert(marking);
  size_t excess = printed_.size() - kMaxPrinted;
  std::vector<PrintedEntry> kept;
  kept.reserve(printed_.size());
  for (PrintedEntry& p : printed_) {
    if (excess > 0 && !waiting.contains(p.Key.JobID)) {
      --excess;
      continue;
    }
    // Survivors are moved in their old order, so the list stays oldest first and the next call
    // again drops from the front.
    kept.push_back(std::move(p));
  }
  printed_ = std::move(kept);
}

void StationLedger::MarkPrinted(const std::string& jobID, int64_t attempt, int64_t atMs) {
  addPrinted({{jobID, attempt}, atMs});
  // Passing the job protects its new mark, as its report is not in reports_ until Enqueue is
  // called.
  capPrinted(jobID);
  // Matches by job alone, and runs even when addPrinted kept a higher attempt instead.
  std::erase_if(intents_, [&](const PrintedEntry& p) { return p.Key.JobID == jobID; });
}

void StationLedger::MarkIntent(const std::string& jobID, int64_t attempt, int64_t atMs) {
  // Marking the same attempt again moves it to the end with the new time instead of adding a
  // second entry.
  ClearIntent(jobID, attempt);
  intents_.push_back({{jobID, attempt}, atMs});
  // With 101 marks this erases just the first. The size test also keeps end() - kMaxIntents from
  // pointing before the start.
  if (intents_.size() > kMaxIntents) intents_.erase(intents_.begin(), intents_.end() - kMaxIntents);
}

void StationLedger::ClearIntent(const std::string& jobID, int64_t attempt) {
  const ClaimKey key{jobID, attempt};
  std::erase_if(intents_, [&](const PrintedEntry& p) { return p.Key == key; });
}

bool StationLedger::HasIntent(const std::string& jobID, int64_t attempt) const {
  const ClaimKey key{jobID, attempt};
  return std::any_of(intents_.begin(), intents_.end(), [&](const PrintedEntry& p) { return p.Key == key; });
}

// Looks at the job alone, unlike HasIntent: an intent for attempt 1 makes the job uncertain while
// attempt 2 is being considered.
bool StationLedger::Uncertain(const std::string& jobID) const {
  return std::any_of(intents_.begin(), intents_.end(),
                     [&](const PrintedEntry& p) { return p.Key.JobID == jobID; });
}

void StationLedger::Enqueue(const PendingReport& r) {
  // The old report is removed rather than overwritten, so the new one goes to the end of the
  // queue; putReport keeps the place instead.
  std::erase_if(reports_, [&](const PendingReport& p) { return sameKey(p, r.JobID, r.Attempt); });
  reports_.push_back(r);
}

void StationLedger::putReport(const PendingReport& r) {
  for (auto& p : reports_) {
    if (sameKey(p, r.JobID, r.Attempt)) {
      p = r;
      return;
    }
  }
  reports_.push_back(r);
}

void StationLedger::Acknowledge(const PendingReport& r) {
  auto it = std::find_if(reports_.begin(), reports_.end(),
                         [&](const PendingReport& p) { return sameKey(p, r.JobID, r.Attempt); });
  // The key alone is not enough: if Enqueue replaced the report while the old one was being
  // delivered, the newer one must stay queued.
  if (it != reports_.end() && *it == r) {
    reports_.erase(it);
    capPrinted();  // its mark may go now
  }
}

// Does not call capPrinted, so marks this releases stay until a later MarkPrinted or Acknowledge,
// or until Prune finds them too old.
void StationLedger::DropToken(const std::string& tokenID) {
  std::erase_if(reports_, [&](const PendingReport& p) { return p.TokenID == tokenID; });
}

namespace {
// now - at > maxAge without overflowing on an edited time: a difference
// beyond the 64-bit range is as old (or as new) as a time can be.
bool olderThan(int64_t nowMs, int64_t atMs, int64_t maxAgeMs) {
  int64_t age = 0;
  if (__builtin_sub_overflow(nowMs, atMs, &age)) return atMs < nowMs;
  // Strictly greater: an entry exactly maxAgeMs old stays, and a time in the future gives a
  // negative age and stays too.
  return age > maxAgeMs;
}
}  // namespace

void StationLedger::Prune(int64_t nowMs) {
  std::erase_if(printed_, [&](const PrintedEntry& p) { return olderThan(nowMs, p.At, kMaxAgeMs); });
  std::erase_if(reports_, [&](const PendingReport& p) { return olderThan(nowMs, p.CreatedAtMs, kMaxAgeMs); });
  std::erase_if(intents_, [&](const PrintedEntry& p) { return olderThan(nowMs, p.At, kMaxAgeMs); });
}

namespace {
int64_t shifted(int64_t at, int64_t delta) {
  // A report read without a usable time has 0. Shifting it forward could make it look recent, and
  // Prune would then keep it.
  if (at == 0) return 0;
  int64_t out = 0;
  // The sum can pass the upper end only with a positive delta and the lower end only with a
  // negative one, so the sign picks the limit.
  if (__builtin_add_overflow(at, delta, &out)) return delta > 0 ? INT64_MAX : INT64_MIN;
  return out;
}
}  // namespace

void StationLedger::Shift(int64_t deltaMs) {
  for (auto& p : printed_) p.At = shifted(p.At, deltaMs);
  for (auto& r : reports_) r.CreatedAtMs = shifted(r.CreatedAtMs, deltaMs);
  for (auto& i : intents_) i.At = shifted(i.At, deltaMs);
}

// Scans every entry instead of trusting the last of each list, because reports are loaded in
// document order and the times passed in need not rise.
std::optional<int64_t> StationLedger::NewestMs() const {
  std::optional<int64_t> newest;
  for (const auto& p : printed_) newest = std::max(newest.value_or(p.At), p.At);
  for (const auto& r : reports_) newest = std::max(newest.value_or(r.CreatedAtMs), r.CreatedAtMs);
  for (const auto& i : intents_) newest = std::max(newest.value_or(i.At), i.At);
  return newest;
}

bool StationLedger::WasPrinted(const std::string& jobID, int64_t attempt) const {
  // A mark holds only the job's highest printed attempt, hence >=: a mark for attempt 3 answers
  // true for 1 to 3 and false for 4.
  return std::any_of(printed_.begin(), printed_.end(),
                     [&](const PrintedEntry& p) { return p.Key.JobID == jobID && p.Key.Attempt >= attempt; });
}

core::OrderedJson ReportToJSON(const PendingReport& r) {
  core::OrderedJson j = core::OrderedJson::object();
  j["jobId"] = r.JobID;
  j["attempt"] = r.Attempt;
  j["stationId"] = r.StationID;
  j["tokenId"] = r.TokenID;
  j["printed"] = r.Printed;
  // Left out when empty; LedgerFromValue reads a missing error back as empty.
  if (!r.Error.empty()) j["error"] = r.Error;
  j["retryable"] = r.Retryable;
  j["createdAtMs"] = r.CreatedAtMs;
  return j;
}

namespace {
core::OrderedJson entriesToJSON(const std::vector<PrintedEntry>& entries) {
  core::OrderedJson out = core::OrderedJson::array();
  for (const auto& p : entries) {
    core::OrderedJson e = core::OrderedJson::object();
    e["jobId"] = p.Key.JobID;
    e["attempt"] = p.Key.Attempt;
    e["at"] = p.At;
    out.push_back(std::move(e));
  }
  return out;
}
}  // namespace

core::OrderedJson StationLedger::ToJSON() const {
  core::OrderedJson reports = core::OrderedJson::array();
  for (const auto& r : reports_) reports.push_back(ReportToJSON(r));
  core::OrderedJson doc = core::OrderedJson::object();
  doc["printed"] = entriesToJSON(printed_);
  doc["reports"] = std::move(reports);
  if (!intents_.empty()) doc["intents"] = entriesToJSON(intents_);
  return doc;
}

// Copies s as it stands when it is valid UTF-8 and needs no escape, which saves building a JSON
// value for ordinary ids.
void AppendJSONString(std::string& out, std::string_view s) {
  bool plain = core::ValidUTF8(s);
  for (char c : s) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative, count as
    // control characters and send all non-ASCII text down the slow path.
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) {
      plain = false;
      break;
    }
  }
  if (!plain) {  // escapes and repairs exactly as the JSON library does
    out += core::Compact(core::OrderedJson(std::string(s)));
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

namespace {
void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}
// Writes key unescaped, so it must be plain text. Pass first = true only for an object's first
// member, or the comma before it is missing or doubled.
void member(std::string& out, int depth, std::string_view key, bool first) {
  if (!first) out += ',';
  newline(out, depth);
  out += '"';
  out += key;
  out += "\": ";
}
// An array of {"jobId", "attempt", "at"} as a member at depth + 1.
void appendEntries(std::string& out, int depth, const std::vector<PrintedEntry>& entries) {
  if (entries.empty()) {
    out += "[]";
    return;
  }
  out += '[';
  bool firstEntry = true;
  for (const auto& p : entries) {
    if (!firstEntry) out += ',';
    firstEntry = false;
    newline(out, depth + 2);
    out += '{';
    member(out, depth + 3, "jobId", true);
    AppendJSONString(out, p.Key.JobID);
    member(out, depth + 3, "attempt", false);
    out += fmt::format_int(p.Key.Attempt).c_str();
    member(out, depth + 3, "at", false);
    out += fmt::format_int(p.At).c_str();
    newline(out, depth + 2);
    out += '}';
  }
  newline(out, depth + 1);
  out += ']';
}
}  // namespace

// Key order, the optional error and the optional intents must match ToJSON, ReportToJSON and
// entriesToJSON; change them together. The opening brace goes at the current position, and only
// the closing one is indented to depth. At depth 1 the member names get 4 spaces, list elements 6
// and their fields 8.
void StationLedger::AppendIndented(std::string& out, int depth) const {
  out += '{';
  member(out, depth + 1, "printed", true);
  appendEntries(out, depth, printed_);
  member(out, depth + 1, "reports", false);
  if (reports_.empty()) {
    out += "[]";
  } else {
    out += '[';
    bool firstEntry = true;
    for (const auto& r : reports_) {
      if (!firstEntry) out += ',';
      firstEntry = false;
      newline(out, depth + 2);
      out += '{';
      member(out, depth + 3, "jobId", true);
      AppendJSONString(out, r.JobID);
      member(out, depth + 3, "attempt", false);
      out += fmt::format_int(r.Attempt).c_str();
      member(out, depth + 3, "stationId", false);
      AppendJSONString(out, r.StationID);
      member(out, depth + 3, "tokenId", false);
      AppendJSONString(out, r.TokenID);
      member(out, depth + 3, "printed", false);
      out += r.Printed ? "true" : "false";
      if (!r.Error.empty()) {
        member(out, depth + 3, "error", false);
        AppendJSONString(out, r.Error);
      }
      member(out, depth + 3, "retryable", false);
      out += r.Retryable ? "true" : "false";
      member(out, depth + 3, "createdAtMs", false);
      out += fmt::format_int(r.CreatedAtMs).c_str();
      newline(out, depth + 2);
      out += '}';
    }
    newline(out, depth + 1);
    out += ']';
  }
  if (!intents_.empty()) {
    member(out, depth + 1, "intents", false);
    appendEntries(out, depth, intents_);
  }
  newline(out, depth);
  out += '}';
}

namespace {
// The valid {"jobId", "attempt", "at"} elements of an array member, sorted
// by time (document order among equal times).
std::vector<PrintedEntry> readEntries(const core::Value& doc, std::string_view key) {
  std::vector<PrintedEntry> kept;
  const core::Value* list = core::Field(doc, key);
  if (!list || !list->is_array()) return kept;
  for (const auto& e : *list) {
    ClaimKey k;
    auto at = core::Integer(e, "at");
    if (!e.is_object() || !readKey(e, k) || !at || *at <= 0) continue;
    kept.push_back({std::move(k), *at});
  }
  // Callers rely on this order: for a repeated key the newest time wins, and dropping from the
  // front drops the oldest.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const PrintedEntry& a, const PrintedEntry& b) { return a.At < b.At; });
  return kept;
}
}  // namespace

StationLedger LedgerFromJSON(std::string_view text) {
  auto doc = core::DecodeObject(text);
  if (!doc) return {};
  return LedgerFromValue(*doc);
}

StationLedger LedgerFromValue(const core::Value& doc) {
  StationLedger l;
  if (!doc.is_object()) return l;
  // The limit is not applied here, since the reports that protect marks are not read yet; a later
  // MarkPrinted or Acknowledge applies it.
  for (PrintedEntry& e : readEntries(doc, "printed")) l.addPrinted(std::move(e));
  if (const core::Value* reports = core::Field(doc, "reports"); reports && reports->is_array()) {
    for (const auto& e : *reports) {
      ClaimKey key;
      if (!e.is_object() || !readKey(e, key)) continue;
      const std::string* stationID = rawString(e, "stationId");
      const std::string* tokenID = rawString(e, "tokenId");
      // Both ids are required because CredentialsFor finds the token by one and matches the saved
      // station by the other.
      if (!stationID || !tokenID) continue;
      PendingReport r;
      r.JobID = key.JobID;
      r.Attempt = key.Attempt;
      r.StationID = *stationID;
      r.TokenID = *tokenID;
      const core::Value* printedFlag = core::Field(e, "printed");
      r.Printed = printedFlag && printedFlag->is_boolean() && printedFlag->boolean();
      const core::Value* retry = core::Field(e, "retryable");
      // A missing or non-boolean flag counts as retryable, whereas printed above defaults to
      // false.
      r.Retryable = !(retry && retry->is_boolean()) || retry->boolean();
      const core::Value* err = core::Field(e, "error");
      if (err && err->is_string()) r.Error = err->text();
      r.CreatedAtMs = core::Integer(e, "createdAtMs").value_or(0);
      // For a repeated job and attempt the last element's content wins, at the first one's place.
      l.putReport(r);
    }
  }
  // Read after "printed", whose marks they may not outlive.
  for (PrintedEntry& e : readEntries(doc, "intents")) {
    // With attempt 2 printed, an intent for 2 is dropped and one for 3 is kept. MarkIntent also
    // applies the intent limit while loading.
    if (!l.WasPrinted(e.Key.JobID, e.Key.Attempt)) l.MarkIntent(e.Key.JobID, e.Key.Attempt, e.At);
  }
  return l;
}

}  // namespace station
