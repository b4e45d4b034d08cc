// What the print loop shows: the runner's State, copied out whole by
// Snapshot, and its one-line headline for the person at the PC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/clock.h"
#include "src/printer/confirm.h"
#include "src/printer/records.h"
#include "src/station/client/messages.h"
#include "src/station/state/station_config.h"

namespace station {

struct State {
  bool Running = false;
  bool Revoked = false;
  bool Unreadable = false;
  std::optional<StationSummary> Station;
  station::Role Role;  // "unknown" until a claim succeeds; empty in the all-empty state
  std::optional<printer::Status> PrinterStatus;
  bool ServerUnreachable = false;
  std::string Rejection;
  std::string Problem;
  // The state file takes no writes: no new job starts until it does.
  bool StorageFailing = false;
  // 2xx claim answers came cut or unreadable again and again.
  bool ClaimsUnreadable = false;
  // Every new job of the last batch was skipped: the lease left too little.
  bool LeaseTooShort = false;
  // How the station's printer confirms a ticket, as far as it was learnt.
  printer::Confirms PrinterConfirms = printer::Confirms::Unknown;
  // The printer said its paper is near its end.
  bool PaperLow = false;
  // The last claims were all answered "too many requests".
  bool Throttled = false;
  // The service refused job results for good, again and again.
  bool ReportsRefused = false;
  std::optional<core::WallTime> LastPollAt;
  std::optional<core::WallTime> LastPrintAt;
  int64_t Printed = 0;
  int64_t Failed = 0;
};

// The headline codes, compared exactly.
using Line = std::string;
inline constexpr std::string_view LineRevoked = "revoked";
inline constexpr std::string_view LineUnpaired = "unpaired";
inline constexpr std::string_view LineStopped = "stopped";
inline constexpr std::string_view LineUnreadable = "unreadable";
inline constexpr std::string_view LineRejected = "rejected";
inline constexpr std::string_view LineStandby = "standby";
inline constexpr std::string_view LineNoInternet = "no_internet";
inline constexpr std::string_view LinePaperOut = "paper_out";
inline constexpr std::string_view LineCoverOpen = "cover_open";
inline constexpr std::string_view LinePrinterOffline = "printer_offline";
inline constexpr std::string_view LineStorage = "storage";
inline constexpr std::string_view LineClaimUnreadable = "claim_unreadable";
inline constexpr std::string_view LineLeaseShort = "lease_short";
inline constexpr std::string_view LinePrintFailed = "print_failed";
inline constexpr std::string_view LineThrottled = "throttled";
inline constexpr std::string_view LineReportsRefused = "reports_refused";
inline constexpr std::string_view LinePrinting = "printing";
inline constexpr std::string_view LineConnecting = "connecting";

struct HeadlineText {
  station::Line Line;
  std::string Text;  // Spanish, for the person at the PC
  bool operator==(const HeadlineText&) const = default;
};

// The first rule that holds decides. Every trouble that keeps jobs from
// printing has a line of its own, so "printing" is said only when nothing
// stands in the way; a failed last print (Problem) is one of them.
HeadlineText Headline(const State& s);
// "State(<line>, printed=<n>, failed=<n>)".
std::string String(const State& s);

// The rejection shown when the service refused a claim without a message.
std::string RejectedMessage(int httpStatus);

// A State with only Station set.
State idleState(std::optional<StationSummary> station);

}  // namespace station
