#include "src/station/recent_tickets.h"

namespace station {

void RecentTickets::Add(const std::string& stationID, const ClaimJob& job, std::string bytes,
                        core::WallTime at) {
  std::lock_guard lock(mu_);
  const uint64_t id = nextID_++;
  if (bytes.size() > kMaxBytes) return;
  bytes_ += bytes.size();
  tickets_.push_back({id, stationID, job.JobID, job.Attempt, job.ShortCode, at, std::move(bytes)});
  while (tickets_.size() > kMaxTickets || bytes_ > kMaxBytes) {
    bytes_ -= tickets_.front().Bytes.size();
    tickets_.pop_front();
  }
}

std::vector<RecentTicket> RecentTickets::List(const std::string& stationID) const {
  std::lock_guard lock(mu_);
  std::vector<RecentTicket> out;
  for (auto it = tickets_.rbegin(); it != tickets_.rend(); ++it) {
    if (it->StationID != stationID) continue;
    out.push_back({it->ID, it->StationID, it->JobID, it->Attempt, it->ShortCode, it->PrintedAt, {}});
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

}  // namespace station
