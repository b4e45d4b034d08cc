// The saved station (the pairing result) and its summary as the setup page
// and the runner show it.
#pragma once

#include <ostream>
#include <string>

#include "src/printer/records.h"

namespace station {

struct StationConfig {
  std::string APIBaseURL;
  std::string StationID;
  // The token: empty inside the store, filled in only in what Load hands out.
  std::string StationToken;
  std::string StoreID;
  std::string StoreName;
  printer::Profile Printer;
  // The printer's address was changed here and the service has not confirmed it.
  bool AddressPendingSync = false;

  bool operator==(const StationConfig&) const = default;
};

// "StationConfig(stationId=…, storeId=…, printer=<address>)"; never the token.
std::string ToString(const StationConfig& c);
// Prints ToString, so test failures and log lines never show the token.
std::ostream& operator<<(std::ostream& os, const StationConfig& c);

struct StationSummary {
  std::string StationID;
  std::string StoreID;
  std::string StoreName;
  printer::Profile Printer;
  bool AddressPendingSync = false;

  bool operator==(const StationSummary&) const = default;
};

StationSummary SummaryOf(const StationConfig& c);

}  // namespace station
