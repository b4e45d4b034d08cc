// The runner's views of its outside collaborators: the ordering service
// (StationAPI, served by the station Client) and the printer search
// (Rescanner, served by discovery).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "src/core/context.h"
#include "src/core/error.h"
#include "src/printer/records.h"
#include "src/station/client/client.h"
#include "src/station/client/credentials.h"
#include "src/station/client/messages.h"

namespace station {

// Implementations must be safe to call from several threads at once: the
// loop and its final report delivery may overlap a setup page request.
class StationAPI {
 public:
  virtual ~StationAPI() = default;
  virtual ClaimOutcome Claim(const core::Context& ctx, const Credentials& c, const printer::Status& st) = 0;
  // timeoutMs <= 0 adds no deadline.
  virtual ReportResult Report(const core::Context& ctx, const Credentials& c, const PendingReport& r,
                              int64_t timeoutMs) = 0;
  // An error is normally an APIError; Status 0 there means no answer came.
  virtual core::Result<StationView> UpdatePrinter(const core::Context& ctx, const Credentials& c,
                                                  const printer::Profile& p) = 0;
};

// The StationAPI over the station client. The client is not owned.
class ClientAPI final : public StationAPI {
 public:
  explicit ClientAPI(const Client& client) : client_(client) {}
  ClaimOutcome Claim(const core::Context& ctx, const Credentials& c, const printer::Status& st) override {
    return client_.Claim(ctx, c, st);
  }
  ReportResult Report(const core::Context& ctx, const Credentials& c, const PendingReport& r,
                      int64_t timeoutMs) override {
    return client_.Report(ctx, c, r, timeoutMs);
  }
  core::Result<StationView> UpdatePrinter(const core::Context& ctx, const Credentials& c,
                                          const printer::Profile& p) override {
    return client_.UpdatePrinter(ctx, c, p);
  }

 private:
  const Client& client_;
};

// Searches the local network for printers. The station picks its own printer
// among the answers; the profile is only a hint.
using Rescanner = std::function<std::vector<printer::Discovered>(const core::Context& ctx,
                                                                 const printer::Profile& current)>;

}  // namespace station
