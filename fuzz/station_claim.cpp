// fuzz-deps: station_client
// Claim answers: the first two bytes pick the HTTP status, the next byte the
// length of a Retry-After text, the rest is the body. Whatever comes, the
// outcome keeps the classification's own rules.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/core/json.h"
#include "src/core/text.h"
#include "src/printer/records.h"
#include "src/station/client/messages.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}

void checkResponse(const station::ClaimResponse& r) {
  check(r.Role == "active" || r.Role == "standby" || r.Role == "revoked" || r.Role == "unknown");
  if (r.LeaseMs) check(*r.LeaseMs >= 0 && *r.LeaseMs <= 120000);
  if (r.NextPollMs) check(*r.NextPollMs >= 0);
  for (const auto& j : r.Jobs) {
    check(!j.JobID.empty() && j.JobID == core::TrimSpace(j.JobID));
    check(j.Attempt >= 1 && j.Attempt <= 2147483647);
    // A job without ticket bytes is kept, so that it is reported failed.
    check(!j.Kind.empty());
  }
  if (r.Printer) {
    check(r.Printer->Transport == "lan");
    check(printer::NormalizeAddress(r.Printer->Address) == r.Printer->Address);
    check(r.Printer->PaperWidthMm == 58 || r.Printer->PaperWidthMm == 76 || r.Printer->PaperWidthMm == 80);
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  int status = (data[0] << 8 | data[1]) % 600;
  size_t raLen = std::min<size_t>(data[2] % 16, size - 3);
  std::string_view retryAfter(reinterpret_cast<const char*>(data + 3), raLen);
  std::string_view body(reinterpret_cast<const char*>(data + 3 + raLen), size - 3 - raLen);

  if (auto r = station::ParseClaim(body)) checkResponse(*r);
  station::ClaimOutcome o = station::ClaimOutcomeFor(status, retryAfter, body);
  using K = station::OutcomeKind;
  switch (o.Kind) {
    case K::Success:
      check(status >= 200 && status <= 299 && o.Response.has_value());
      checkResponse(*o.Response);
      break;
    case K::Refused:
      check(status == 401 && (o.Auth == "print_station_revoked" || o.Auth == "print_station_token_invalid"));
      break;
    case K::RetryLater:
      check(status == 429 && o.RetryMs >= 1000 && o.RetryMs <= 900000);
      break;
    case K::Rejected:
      check(status >= 400 && status <= 499 && status != 401 && status != 408 && status != 429);
      break;
    case K::Failed:
      check(!o.Reason.empty());
      break;
  }
  return 0;
}
