// Delivery of job outcomes. Every outcome is in the ledger before it is sent;
// the drain sends it with the token that claimed its job (which may belong to
// a station paired earlier) and removes it only once the service has answered
// it for good.
//
// The drain reaches the store, the clock and the service only through its
// ports and keeps no state between calls. It runs on the loop's task.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/context.h"
#include "src/station/client/credentials.h"
#include "src/station/client/messages.h"
#include "src/station/state/report_book.h"

namespace station {

// The drain's own codes.
inline constexpr std::string_view CodeCredentialsUnavailable = "credentials_unavailable";
inline constexpr std::string_view CodeNoCredentials = "no_credentials";

inline constexpr int kFlushMaxMisses = 3;
inline constexpr int64_t kFinalTotalMs = 15000;
inline constexpr int64_t kFinalPerReportMs = 5000;

struct DrainPorts {
  std::function<int64_t()> ElapsedMs;
  std::function<std::vector<PendingReport>()> PendingReports;
  std::function<ReportCredentials(const PendingReport&)> CredentialsFor;
  // One delivery, ended early when ctx ends; timeoutMs <= 0 adds no deadline.
  std::function<ReportResult(const core::Context& ctx, const Credentials&, const PendingReport&,
                             int64_t timeoutMs)>
      Send;
  std::function<void(const PendingReport&)> Acknowledge;
  std::function<bool(const std::string& tokenID)> ForgetToken;
  // Whether the loop's run still goes on; a flush ends between reports once
  // it does not. Always when absent.
  std::function<bool()> Alive;
};

struct Delivery {
  ReportResult Result;
  bool Acknowledged = false;
};

struct DrainCounts {
  int64_t Answered = 0;
  int64_t Pending = 0;
  bool operator==(const DrainCounts&) const = default;
};

class ReportDrain {
 public:
  explicit ReportDrain(DrainPorts ports) : Ports(std::move(ports)) {}

  // Delivers one report on ctx, with creds when they hold the report's
  // token, else with what the store keeps for it.
  Delivery Deliver(const core::Context& ctx, const std::optional<Credentials>& creds, int64_t timeoutMs,
                   const PendingReport& r);
  // One pass over the pending reports on the loop's ctx; ends after
  // maxMisses unanswered deliveries in a row, and between reports once ctx
  // ended or the run is no longer alive (what is left stays pending).
  DrainCounts Flush(const core::Context& ctx, int maxMisses);
  // A pass bounded to totalMs of real time, each report to perReportMs, on
  // its own root context so that the stop that led to it does not cut it off;
  // the first report not answered (other than an invalid token) ends it.
  DrainCounts SendFinal(int64_t totalMs, int64_t perReportMs);

  DrainPorts Ports;
};

}  // namespace station
