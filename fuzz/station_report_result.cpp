// fuzz-deps: station_client
// Report answers: the first two bytes pick the HTTP status, the rest is the
// body. Only a 2xx is delivered, and a granted lease stays within 0..120 s.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/station/client/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int status = (data[0] << 8 | data[1]) % 600;
  std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  station::ReportResult r = station::ReportResultFor(status, body);
  bool two = status >= 200 && status <= 299;
  if ((r.Outcome == station::ReportOutcome::Delivered) != two) std::abort();
  if (r.Outcome == station::ReportOutcome::TokenInvalid &&
      (status != 401 || r.Code != "print_station_token_invalid"))
    std::abort();
  if (r.LeaseMs && (!two || *r.LeaseMs < 0 || *r.LeaseMs > 120000)) std::abort();
  if (!r.Code.empty() && (status < 400 || status > 499)) std::abort();
  if (auto l = station::ParseReportLease(body); l && (*l < 0 || *l > 120000)) std::abort();
  return 0;
}
