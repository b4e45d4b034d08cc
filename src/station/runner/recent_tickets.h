// The last tickets this PC printed, so the setup page can print one again.
//
// Held in memory only and never written anywhere: tickets carry customers'
// names. At most 10 tickets and 4 MiB of ticket bytes are kept (the oldest
// go first); a ticket larger than that is not kept. Each ticket remembers
// the printer that printed it, so a copy goes nowhere else, and how many
// copies of it were printed. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/core/clock.h"
#include "src/station/client/messages.h"

namespace station {

struct RecentTicket {
  uint64_t ID = 0;  // 1, 2, 3… in print order; never reused while the process runs
  std::string StationID;
  std::string Printer;  // the address of the printer that printed it
  std::string JobID;
  int64_t Attempt = 0;
  std::string ShortCode;
  core::WallTime PrintedAt{};
  int Copies = 0;     // copies printed from the page
  std::string Bytes;  // the service's ESC/POS, without any banner of ours
};

class RecentTickets {
 public:
  static constexpr size_t kMaxTickets = 10;
  static constexpr size_t kMaxBytes = 4 << 20;

  void Add(const std::string& stationID, const std::string& printer, const ClaimJob& job, std::string bytes,
           core::WallTime at);
  // The station's tickets printed by the printer at that address, newest
  // first, without their bytes.
  std::vector<RecentTicket> List(const std::string& stationID, const std::string& printer) const;
  // One of the station's tickets with its bytes.
  std::optional<RecentTicket> Find(uint64_t id, const std::string& stationID) const;
  // One more copy of the ticket was printed; the count now (0 when the
  // ticket is gone).
  int CountCopy(uint64_t id);
  // Forgets every ticket (the printer was changed).
  void Clear();

 private:
  mutable std::mutex mu_;             // guards everything below
  std::deque<RecentTicket> tickets_;  // oldest first
  size_t bytes_ = 0;                  // sum of the kept tickets' bytes
  uint64_t nextID_ = 1;
};

}  // namespace station
