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

// A redemption about to be sent, kept until its station is saved: a process
// that dies between the service's answer and the save finds it at the next
// start and asks again, as the same installation, for the same station.
struct PendingRedeem {
  std::string APIBaseURL;
  std::string Code;  // the pairing code; sealed like the token on disk
  std::string DeviceInstallationID;
  std::string DeviceLabel;
  printer::Profile Printer;

  bool operator==(const PendingRedeem&) const = default;
};

}  // namespace station
