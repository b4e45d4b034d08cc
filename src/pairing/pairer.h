// Pairing: turning this PC into a store's print station.
//
// Pair proves the chosen printer works by printing the test ticket the
// service prepares for the code, redeems the code for a station and its
// token, stops the print loop, saves the station and starts the loop again.
// Every failure is a pairing Error naming the step, with a Spanish message
// for the person and whether the code is already used up. Once the ticket
// has printed, the caller's cancellation no longer applies: a code the
// service redeemed is never lost halfway. Only the program's stop cuts the
// redemption short, and then it stays kept for the next start.
//
// One pairing runs at a time: a second Pair while one runs fails at once with
// ErrAnotherPairing. A Pairer is safe to share between threads.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "src/core/clock.h"
#include "src/core/context.h"
#include "src/core/error.h"
#include "src/core/sync.h"
#include "src/printer/lan_printer.h"
#include "src/printer/records.h"
#include "src/station/client/client.h"
#include "src/station/client/credentials.h"
#include "src/station/runner/runner.h"
#include "src/station/state/station_config.h"
#include "src/station/state/store.h"

namespace pairing {

// The pairing code's alphabet: no I, L, O, 0 or 1.
inline constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
inline constexpr size_t kCodeLength = 8;
// The test ticket must have printed within this long, busy retries included.
inline constexpr core::Millis kTestPrintBudget{15000};
// Pauses after the first and second redeem attempts that got no answer.
inline constexpr core::Millis kRedeemPauses[] = {core::Millis(2000), core::Millis(5000)};
inline constexpr size_t kMaxLabelRunes = 120;

// The step a pairing failed in.
inline constexpr std::string_view StepCode = "code";
inline constexpr std::string_view StepPrinter = "printer";
inline constexpr std::string_view StepSave = "save";  // device identity, or the redeemed station
inline constexpr std::string_view StepTestTicket = "test_ticket";
inline constexpr std::string_view StepPrint = "print";
inline constexpr std::string_view StepRedeem = "redeem";

// Pair's answer while another pairing runs (a plain error, not an Error).
inline const core::Error ErrAnotherPairing = core::NewSentinel("another pairing is running");

// A failed pairing. Its text is Message; unwrapping gives Err.
class Error : public core::ErrorNode {
 public:
  Error(std::string_view step, std::string message, bool codeUsed, core::Error err)
      : Step(step), Message(std::move(message)), CodeUsed(codeUsed), Err(std::move(err)) {}
  std::string Text() const override { return Message; }
  core::Error Unwrap() const override { return Err; }

  std::string Step;     // one of the Step* values
  std::string Message;  // Spanish, shown to the person as it is
  bool CodeUsed;        // the service consumed the code: a new one is needed
  core::Error Err;      // the underlying failure, or empty
};

// What pairing needs of the ordering service. Implementations are safe to
// call from several threads at once.
class API {
 public:
  virtual ~API() = default;
  virtual core::Result<station::PairingTicket> PairingTestTicket(const core::Context& ctx,
                                                                 std::string_view base, std::string_view code,
                                                                 const printer::Profile& p) = 0;
  virtual core::Result<station::Redeemed> Redeem(const core::Context& ctx, std::string_view base,
                                                 const station::RedeemRequest& req) = 0;
  virtual core::Error Unlink(const core::Context& ctx, const station::Credentials& c) = 0;
};

// The API over the station client. The client is not owned.
class ClientAPI final : public API {
 public:
  explicit ClientAPI(const station::Client& client) : client_(client) {}
  core::Result<station::PairingTicket> PairingTestTicket(const core::Context& ctx, std::string_view base,
                                                         std::string_view code,
                                                         const printer::Profile& p) override {
    return client_.PairingTestTicket(ctx, base, code, p);
  }
  core::Result<station::Redeemed> Redeem(const core::Context& ctx, std::string_view base,
                                         const station::RedeemRequest& req) override {
    return client_.Redeem(ctx, base, req);
  }
  core::Error Unlink(const core::Context& ctx, const station::Credentials& c) override {
    return client_.Unlink(ctx, c);
  }

 private:
  const station::Client& client_;
};

// The print loop as pairing sees it.
class Loop {
 public:
  virtual ~Loop() = default;
  virtual void Start() = 0;
  // The signal closes once the loop has ended, its final report delivery
  // included.
  virtual std::shared_ptr<core::Signal> Stop() = 0;
};

// The Loop over the runner. The runner is not owned.
class RunnerLoop final : public Loop {
 public:
  explicit RunnerLoop(station::Runner& runner) : runner_(runner) {}
  void Start() override { runner_.Start(); }
  std::shared_ptr<core::Signal> Stop() override { return runner_.Stop(); }

 private:
  station::Runner& runner_;
};

struct PairerOptions {
  pairing::API* API = nullptr;          // required; not owned
  printer::Printer* Printer = nullptr;  // required; not owned
  station::Store* Store = nullptr;      // required; not owned
  pairing::Loop* Loop = nullptr;        // required; not owned
  std::string BaseURL;                  // the service origin for new pairings
  std::string Hostname;                 // this PC's host name, for the device label
  std::function<std::string()> NewID;   // NewInstallationID when absent
  core::LogFunc Logf;                   // discards when absent
  core::SleepFunc Sleep;  // redeem and busy-printer pauses; a real wait cut short by cancellation when absent
  core::MonoClock Mono;   // the test print's budget; the system monotonic clock when absent
  // Ends when the program stops. A redemption under way is cut then rather
  // than holding the stop: it was kept before it was sent, so the next start
  // finishes it. The background context (never ends) when absent.
  core::Context Stopping;
};

// A successful pairing.
struct Result {
  station::StationSummary Station;  // the saved station
  std::string Status;               // the station's status as the service gave it
};

class Pairer {
 public:
  explicit Pairer(PairerOptions opts);
  Pairer(const Pairer&) = delete;
  Pairer& operator=(const Pairer&) = delete;

  // Pairs this PC with the code as the person typed it, printing on printer.
  // Fails with a pairing Error, or with ErrAnotherPairing.
  core::Result<Result> Pair(const core::Context& ctx, std::string_view code, const printer::Profile& printer);

  // Finishes a redemption that a previous run kept but never saved (it
  // died between the service's answer and the save): asks again as the same
  // installation, and saves the station the service answers. Run once at
  // start; ctx may cut it short, leaving the redemption kept for the next.
  // Does nothing while a pairing runs.
  void ResumePending(const core::Context& ctx);

  const PairerOptions& options() const { return opts_; }

 private:
  // Stops the loop, saves the redeemed station and starts the loop again.
  core::Error saveRedeemed(const core::Context& keep, const station::Redeemed& redeemed,
                           const std::string& baseURL, const printer::Profile& profile,
                           station::StationConfig& cfg);
  std::string currentToken();
  // Drops the kept redemption. A failed write is logged by the store; the
  // next start then asks again and is refused, which forgets it too.
  void forgetKept() { (void)opts_.Store->SetPendingRedeem(std::nullopt); }
  // Redeem at base, asked again (2 s, then 5 s later) while unanswered.
  core::Result<station::Redeemed> redeem(const core::Context& ctx, const std::string& base,
                                         const station::RedeemRequest& req);

  PairerOptions opts_;
  std::mutex mu_;  // held for a whole pairing; only ever try-locked
};

// Upper-cased, without blanks and dashes (hyphen-minus, U+2010, U+2013,
// U+2014); valid when exactly 8 characters of the alphabet remain. An
// invalid code comes back empty.
std::pair<std::string, bool> NormalizeCode(std::string_view typed);

// "PC " and the host name trimmed and upper-cased, at most 120 characters;
// "PC" for an empty host name.
std::string DeviceLabel(std::string_view hostname);

// "pc-" and a random version-4 UUID in lower-case hex.
std::string NewInstallationID();

// A LAN profile rebuilt from a usable address (default name "Rudovovov " and
// the host), valid; anything else comes back with its transport filled in
// and not valid.
std::pair<printer::Profile, bool> cleanProfile(const printer::Profile& p);

// Whether a redeem failure may have gone unanswered: a station client error
// without status, or with 500 and above.
bool retryable(const core::Error& err);

// The installation id of 16 bytes (version and variant bits set here), and
// the bytes used when the system's random source fails.
std::string installationIDFrom(std::array<uint8_t, 16> b);
std::array<uint8_t, 16> fallbackIDBytes(int64_t unixNanos);

}  // namespace pairing
