// What a station call needs, and one outcome waiting for delivery. Shared by
// the client, the ledger, the store and the runner.
#pragma once

#include <cstdint>
#include <string>

namespace station {

// The station token is a secret: nothing prints a Credentials whole.
struct Credentials {
  std::string StationID;
  std::string APIBaseURL;
  std::string Token;
};

// One outcome waiting for delivery ("jobId", "attempt", "stationId",
// "tokenId", "printed", "error" left out when empty, "retryable",
// "createdAtMs").
struct PendingReport {
  std::string JobID;
  int64_t Attempt = 0;
  std::string StationID;
  std::string TokenID;
  bool Printed = false;
  std::string Error;
  bool Retryable = false;
  int64_t CreatedAtMs = 0;

  bool operator==(const PendingReport&) const = default;
};

// The id of a token: the first 16 bytes of its SHA-256 as 32 lower-case hex
// digits, so
// outcomes can name the token that claimed them without storing it.
std::string TokenIDOf(const std::string& token);

}  // namespace station
