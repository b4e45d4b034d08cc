/*
 * Turns a station's configuration into a short printable line and into a summary for display;
 * neither carries the token or the API base address.
 */
#include "src/station/state/station_config.h"

#include <fmt/format.h>

namespace station {

std::string ToString(const StationConfig& c) {
  return fmt::format("StationConfig(stationId={}, storeId={}, printer={})", c.StationID, c.StoreID,
                     c.Printer.Address);
}

std::ostream& operator<<(std::ostream& os, const StationConfig& c) { return os << ToString(c); }

StationSummary SummaryOf(const StationConfig& c) {
  // Filled by position, so the order must follow StationSummary's members; swapping two of the
  // strings would still compile.
  return {c.StationID, c.StoreID, c.StoreName, c.Printer, c.AddressPendingSync};
}

}  // namespace station
