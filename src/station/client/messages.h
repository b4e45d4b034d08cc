// The claim and report messages of the print-station API, and how every
// answer of the ordering service, well-formed or not, is classified.
//
// The service is an outside party: texts are trimmed, numbers may come as
// JSON numbers or as text, an invalid job is skipped alone, and an unusable
// answer becomes a classified outcome, never an error or a crash. The object
// readers (DecodeObject, String, Integer, LooseInt, FloatValue) are core/json.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/json.h"
#include "src/printer/records.h"
#include "src/station/client/credentials.h"

namespace station {

// "active", "standby", "revoked" or "unknown".
using Role = std::string;
inline constexpr std::string_view RoleActive = "active";
inline constexpr std::string_view RoleStandby = "standby";
inline constexpr std::string_view RoleRevoked = "revoked";
inline constexpr std::string_view RoleUnknown = "unknown";

// The station error codes of a refused claim.
using AuthError = std::string;
inline constexpr std::string_view AuthRevoked = "print_station_revoked";
inline constexpr std::string_view AuthTokenInvalid = "print_station_token_invalid";

struct ClaimJob {
  std::string JobID;
  int64_t Attempt = 0;
  std::string Kind;
  std::string OrderID;
  std::string ShortCode;
  std::string EscposBase64;

  bool operator==(const ClaimJob&) const = default;
};

struct ClaimResponse {
  station::Role Role;
  std::optional<int64_t> NextPollMs;
  std::optional<printer::Profile> Printer;
  std::vector<ClaimJob> Jobs;
  std::optional<int64_t> LeaseMs;
};

enum class OutcomeKind : int {
  Success = 0,     // 2xx with a usable claim answer
  Refused = 1,     // 401 with a station error code
  RetryLater = 2,  // 429
  Rejected = 3,    // any other 4xx (not 401, 408 or 429)
  Failed = 4,      // everything else
};

struct ClaimOutcome {
  OutcomeKind Kind = OutcomeKind::Failed;
  std::optional<ClaimResponse> Response;  // Success
  AuthError Auth;                         // Refused
  int64_t RetryMs = 0;                    // RetryLater
  int Status = 0;                         // Rejected
  std::string Code;                       // Rejected
  std::string Message;                    // Rejected
  std::string Reason;                     // Failed: English, for the log
  // A 2xx answer longer than the reading limit: what was read whole of it
  // (complete jobs only) is the Response; the rest waits for a later claim.
  bool Cut = false;
  // A 2xx answer that gave no usable claim (Failed, "invalid claim response").
  bool Unreadable = false;
};

enum class ReportOutcome : int { Delivered = 0, Dropped = 1, TokenInvalid = 2, Retry = 3 };

// "delivered", "dropped", "token_invalid", "retry".
std::string_view String(ReportOutcome o);

struct ReportResult {
  ReportOutcome Outcome = ReportOutcome::Retry;
  std::optional<int64_t> LeaseMs;
  std::string Code;
};

// "error" and "message" of an error answer.
struct ServerError {
  std::string Code;
  std::string Message;
};

// Longest service message shown to a person, in code points.
inline constexpr size_t kMaxServiceMessageRunes = 160;

// cut: the body is the first part of a longer answer.
ClaimOutcome ClaimOutcomeFor(int status, std::string_view retryAfter, std::string_view body,
                             bool cut = false);
// The complete part of a JSON object cut short: members of the top object,
// and elements of its arrays, that were read whole, closed again. Nothing
// deeper is ever cut in half, so a half-read job is left out, not shortened.
// Empty when not even the object's start was read.
std::string closeCutObject(std::string_view cut);
ReportResult ReportResultFor(int status, std::string_view body);

// Absent when the answer is unusable (no object, or no role). A job with a
// valid id and attempt is kept even without usable ticket bytes: it is then
// reported failed, never skipped without a word.
std::optional<ClaimResponse> ParseClaim(std::string_view body);
// The lease of a report answer; absent for a blank or non-object body.
std::optional<int64_t> ParseReportLease(std::string_view body);
std::optional<ServerError> ParseError(std::string_view body);

// The service's loose form of a printer profile: defaults filled in, and
// absent for anything this station cannot print on.
std::optional<printer::Profile> ProfileFromJSON(const core::Value* obj);
std::optional<printer::Identity> identityFromJSON(const core::Value* obj);

// The lease rule of "leaseSeconds" on an object: absent, 0 for 0 or less,
// else at most 120 s, in whole milliseconds.
std::optional<int64_t> leaseFrom(const core::Value& obj);

// The body of a report: "outcome", "attempt", "error", "retryable".
std::string ReportRequest(const PendingReport& r);

// The wait a Retry-After header asks for, between 1 s and 900 s, or
// defaultMs when it is not a count of seconds.
int64_t RetryAfterMs(std::string_view header, int64_t defaultMs);

// Compact JSON of a request body; "<", ">" and "&" stay as they are.
std::string mustJSON(const core::OrderedJson& j);

// The claim request: "printerState", then "appVersion" when not empty.
std::string ClaimRequest(const printer::Status& st, std::string_view appVersion);

}  // namespace station
