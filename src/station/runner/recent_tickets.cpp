/*
 * Keeps a bounded queue of printed tickets: Add appends at the back and evicts from the front.
 * List and Find return copies, so a caller can go on using a ticket after it has been evicted.
 */
#include "src/station/runner/recent_tickets.h"

#include "src/printer/records.h"

namespace station {

void RecentTickets::Add(const std::string& stationID, const std::string& printer, const ClaimJob& job,
                        std::string bytes, core::WallTime at) {
  std::lock_guard lock(mu_);
  // The id is taken before the size check, so a ticket too large to keep still uses one up and
  // leaves a gap.
  const uint64_t id = nextID_++;
  if (bytes.size() > kMaxBytes) return;
  bytes_ += bytes.size();
  tickets_.push_back(
      {id, stationID, printer, job.JobID, job.Attempt, job.ShortCode, at, 0, std::move(bytes)});
  // The newest ticket fits within kMaxBytes on its own, so the loop ends before it would be
  // removed.
  while (tickets_.size() > kMaxTickets || bytes_ > kMaxBytes) {
    bytes_ -= tickets_.front().Bytes.size();
    tickets_.pop_front();
  }
}

std::vector<RecentTicket> RecentTickets::List(const std::string& stationID,
                                              const std::string& printer) const {
  std::lock_guard lock(mu_);
  std::vector<RecentTicket> out;
  for (auto it = tickets_.rbegin(); it != tickets_.rend(); ++it) {
    if (it->StationID != stationID || !printer::SameAddress(it->Printer, printer)) continue;
    RecentTicket t = *it;
    t.Bytes.clear();
    out.push_back(std::move(t));
  }
  return out;
}

std::optional<RecentTicket> RecentTickets::Find(uint64_t id, const std::string& stationID) const {
  std::lock_guard lock(mu_);
  for (const auto& t : tickets_) {
    if (t.ID == id && t.StationID == stationID) return t;
  }
  return std::nullopt;
}

int RecentTickets::CountCopy(uint64_t id) {
  std::lock_guard lock(mu_);
  for (auto& t : tickets_) {
    if (t.ID == id) return ++t.Copies;
  }
  return 0;
}

// nextID_ is left alone, so an id listed earlier cannot match a ticket added later.
void RecentTickets::Clear() {
  std::lock_guard lock(mu_);
  tickets_.clear();
  bytes_ = 0;
}

}  // namespace station
