// fuzz-deps: station
// LedgerFromJSON on arbitrary text: never fails, and its written form reads
// back to the same ledger.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/station/state/station_ledger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto l = station::LedgerFromJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& p : l.Printed())
    if (p.Key.JobID.empty() || p.Key.Attempt < 1 || p.At <= 0) std::abort();
  for (const auto& r : l.PendingReports())
    if (r.JobID.empty() || r.StationID.empty() || r.TokenID.empty() || r.Attempt < 1) std::abort();
  auto back = station::LedgerFromJSON(core::Compact(l.ToJSON()));
  if (back.Printed() != l.Printed() || back.PendingReports() != l.PendingReports()) std::abort();
  return 0;
}
