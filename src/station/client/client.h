// The client of the ordering service's print-station API.
//
// Two calls work before a station exists (Redeem and PairingTestTicket,
// authorised by the pairing code); the others run as a saved station, against
// the base address saved with it, and carry its token in the header
// "x-quorvel-print-station-token". Failures are APIError values with a
// Spanish text; Claim and Report never fail, they classify (messages.h).
//
// A Client holds no mutable state: one instance is shared by the runner, the
// report drain and the setup page's handlers. Nothing is retried here.
//
// The station token never appears in an error text or a text form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/context.h"
#include "src/core/error.h"
#include "src/http/client.h"
#include "src/printer/records.h"
#include "src/station/client/credentials.h"
#include "src/station/client/messages.h"

namespace station {

inline constexpr std::string_view kTokenHeader = "x-quorvel-print-station-token";

// The error of every call except claim and report.
class APIError : public core::ErrorNode {
 public:
  APIError(int status, std::string code, std::string message, core::Error err)
      : Status(status), Code(std::move(code)), Message(std::move(message)), Err(std::move(err)) {}
  // Message, or the fixed text for Status.
  std::string Text() const override;
  core::Error Unwrap() const override { return Err; }

  int Status;           // 0 when no answer was received
  std::string Code;     // the service's error code
  std::string Message;  // for a person
  core::Error Err;      // transport, JSON or validation cause
};

struct RedeemRequest {
  std::string Code;
  std::string DeviceInstallationID;
  std::string DeviceLabel;
  printer::Profile Printer;
  std::string CurrentStationToken;  // left out when empty
};
// "RedeemRequest(device=<id>, printer=<address>, proof=<true|false>)": never
// the code or the token.
std::string String(const RedeemRequest& r);

// The service's view of a station.
struct StationView {
  std::string ID;
  std::string DeviceInstallationID;
  std::string DeviceLabel;
  std::string DeviceKind;
  std::string Status;
  std::optional<printer::Profile> Printer;
  bool Online = false;
  std::string LastSeenAt;
};

struct Redeemed {
  StationView Station;
  std::string StationToken;
  std::string StoreID;
  std::string StoreName;
};

struct PairingTicket {
  std::string Escpos;  // ticket bytes
  std::string StoreName;
};

// base + "/" + path, with the base's path prefix kept and trailing slashes
// and fragment dropped; empty when base is not an http(s) URL with a host.
std::string Endpoint(std::string_view base, std::string_view path);
// Endpoint of "api/printing/station/jobs" + "/" + the escaped id + "/result".
std::string ReportURL(std::string_view base, std::string_view jobID);

// Whether err is (or wraps) an APIError 401 with a station error code.
bool IsStationGone(const core::Error& err);
// "timeout" for a network error that timed out, else "network error".
std::string networkReason(const core::Error& err);

// "escposBase64" as ticket bytes: trimmed standard base64 with padding; a
// bad or empty value is an APIError "Quorvel respondió algo inesperado.".
core::Result<std::string> decodeEscpos(std::string_view b64);

class Client {
 public:
  // Made by the application: 30 s per request, redirects never followed.
  // Not owned; must outlive the Client.
  const http::Client* HTTP = nullptr;
  std::string AppVersion;
  std::string UserAgent;  // sent when not empty

  core::Result<Redeemed> Redeem(const core::Context& ctx, std::string_view base,
                                const RedeemRequest& req) const;
  core::Result<PairingTicket> PairingTestTicket(const core::Context& ctx, std::string_view base,
                                                std::string_view code, const printer::Profile& p) const;
  ClaimOutcome Claim(const core::Context& ctx, const Credentials& c, const printer::Status& st) const;
  // timeoutMs > 0 bounds the exchange further.
  ReportResult Report(const core::Context& ctx, const Credentials& c, const PendingReport& r,
                      int64_t timeoutMs) const;
  core::Result<std::string> StationTestTicket(const core::Context& ctx, const Credentials& c,
                                              const std::optional<printer::Profile>& p) const;
  core::Result<StationView> UpdatePrinter(const core::Context& ctx, const Credentials& c,
                                          const printer::Profile& p) const;
  core::Error Unlink(const core::Context& ctx, const Credentials& c) const;

 private:
  struct Exchange {
    int Status = 0;
    std::string RetryAfter;
    std::string Body;
    bool Cut = false;  // Body is the first 16 MiB of a longer answer
  };
  core::Result<Exchange> exchange(const core::Context& ctx, std::string_view method, const std::string& url,
                                  std::string_view token, const std::optional<std::string>& body) const;
  core::Result<core::Value> call(const core::Context& ctx, std::string_view method, const std::string& url,
                                 std::string_view token, const std::optional<std::string>& body,
                                 bool wantAnswer) const;
};

}  // namespace station
