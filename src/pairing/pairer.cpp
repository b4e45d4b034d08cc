/*
 * Turns a typed code and a chosen printer into a saved station, and finishes a redemption that an
 * earlier run left open. Pair checks its input, obtains the device identity, prints the test
 * ticket, records the redemption in the store, sends it, and hands the answer to saveRedeemed,
 * which swaps the station while the loop is stopped. ResumePending starts from the stored record
 * and joins the same path at redeem. Both hold one mutex, and both decide through retryable
 * whether the record stays for the next start or is dropped. The free functions normalize codes,
 * labels, ids and printer profiles.
 */
#include "src/pairing/pairer.h"

#include <fmt/format.h>

#include "src/core/json.h"
#include "src/core/text.h"
#include "src/crypto/crypto.h"
#include "src/printer/link.h"

namespace pairing {
namespace {

constexpr std::string_view kSaveMessage =
    "No se pudo guardar la vinculación en esta PC. Generá un código nuevo y probá de nuevo.";

// codeUsed stays false by default because the code is spent in a single case: the service redeemed
// it and the save then failed.
core::Error failure(std::string_view step, std::string message, bool codeUsed = false, core::Error err = {}) {
  return core::Make<Error>(step, std::move(message), codeUsed, std::move(err));
}

// Upper case for ASCII and the Latin-1 letters (á, ñ, ü…): what host names
// of Spanish-speaking shops hold. Other characters stay as they are.
std::string upperLatin(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    const char32_t r = core::DecodeRune(s, i, n);
    if (r >= U'a' && r <= U'z') {
      out.push_back(static_cast<char>(r - U'a' + U'A'));
    } else if (r >= 0xE0 && r <= 0xFE && r != 0xF7 && n == 2) {
      // ÷ (U+00F7) is excluded because 0x20 below it lies ×, and ÿ (U+00FF) because its capital,
      // U+0178, is not 0x20 away.
      const char32_t up = r - 0x20;  // two UTF-8 bytes either way
      // For ñ, U+00F1 becomes U+00D1, written as the bytes 0xC3 0x91.
      out.push_back(static_cast<char>(0xC0 | (up >> 6)));
      out.push_back(static_cast<char>(0x80 | (up & 0x3F)));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

// Line breaks are not separators, so a code containing one is refused by NormalizeCode.
bool isSeparator(char32_t r) {
  return r == U'\t' || r == U' ' || r == U'-' || r == 0x2010 || r == 0x2013 || r == 0x2014;
}

}  // namespace

// For example, "k7qm-4xpa" gives "K7QM4XPA". The length is checked after separators are dropped,
// so grouping and spacing do not matter.
std::pair<std::string, bool> NormalizeCode(std::string_view typed) {
  std::string code;
  for (size_t i = 0; i < typed.size();) {
    size_t n = 1;
    char32_t r = core::DecodeRune(typed, i, n);
    // Advanced before the separator check; otherwise the continue would decode the same separator
    // forever.
    i += n;
    if (isSeparator(r)) continue;
    if (r >= U'a' && r <= U'z') r -= U'a' - U'A';
    // The 0x80 bound must come before the narrowing cast: U+0141 cut down to one byte would be
    // 0x41 and pass as "A".
    if (r == 0 || r >= 0x80 || kCodeAlphabet.find(static_cast<char>(r)) == std::string_view::npos)
      return {"", false};
    code.push_back(static_cast<char>(r));
  }
  if (code.size() != kCodeLength) return {"", false};
  return {code, true};
}

std::string DeviceLabel(std::string_view hostname) {
  const std::string label = "PC " + upperLatin(core::TrimSpace(hostname));
  // The second trim removes the blank that an empty host name leaves after "PC". The limit covers
  // the prefix too, so at most 117 characters of the host name remain.
  return core::CutRunes(core::TrimSpace(label), kMaxLabelRunes);
}

std::string installationIDFrom(std::array<uint8_t, 16> b) {
  // Keeps the low four bits and sets the high ones: 0xAB becomes 0x4B. The next line likewise
  // turns 0xFF into 0xBF.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  const std::span<const uint8_t> all(b);
  return fmt::format("pc-{}-{}-{}-{}-{}", core::Hex(all.subspan(0, 4)), core::Hex(all.subspan(4, 2)),
                     core::Hex(all.subspan(6, 2)), core::Hex(all.subspan(8, 2)),
                     core::Hex(all.subspan(10, 6)));
}

std::array<uint8_t, 16> fallbackIDBytes(int64_t unixNanos) {
  std::array<uint8_t, 16> b{};
  const auto t = static_cast<uint64_t>(unixNanos);
  // Lays out the clock's eight bytes twice, lowest first: 0x0102 gives b[0] = b[8] = 0x02 and b[1]
  // = b[9] = 0x01. The modulo keeps the shift below 64, beyond which it would be undefined.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(t >> (8 * (i % 8)));
  return b;
}

std::string NewInstallationID() {
  std::array<uint8_t, 16> b{};
  // A true result is an error here, so the clock replaces the bytes when the random source fails.
  if (crypto::RandomBytes(b)) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    b = fallbackIDBytes(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  }
  return installationIDFrom(b);
}

std::pair<printer::Profile, bool> cleanProfile(const printer::Profile& p) {
  printer::Profile given = p;
  // A profile without a transport counts as LAN; one with a different transport is refused.
  if (given.Transport.empty()) given.Transport = printer::kTransportLan;
  if (given.Transport != printer::kTransportLan) return {given, false};
  std::string address = printer::NormalizeAddress(p.Address);
  if (address.empty()) return {given, false};
  auto hp = printer::ParseHostPort(address);
  std::string name(core::TrimSpace(p.Name));
  // The default name uses the host without its port, or the whole address when it does not split
  // into host and port.
  if (name.empty()) name = "Rudovovov " + (hp ? hp->Host : address);
  return {printer::NewLanProfile(std::move(address), std::move(name), std::string(core::TrimSpace(p.Model)),
                                 p.Identity, p.PaperWidthMm),
          true};
}

// A 503 or a status of 0 is retryable; a 404 is not, nor is an error of another type. Callers also
// use this to decide whether to forget the kept redemption, so widening or narrowing it changes
// what survives a restart.
bool retryable(const core::Error& err) {
  const auto* api = core::As<station::APIError>(err);
  return api && (api->Status == 0 || api->Status >= 500);
}

Pairer::Pairer(PairerOptions opts) : opts_(std::move(opts)) {
  if (!opts_.NewID) opts_.NewID = NewInstallationID;
  if (!opts_.Sleep) opts_.Sleep = core::RealSleep();
  if (!opts_.Mono) opts_.Mono = core::SystemMono();
}

// The token is returned only for a station saved under the current BaseURL, so one origin's token
// is not sent to another. Empty means there is no such station.
std::string Pairer::currentToken() {
  station::LoadResult l = opts_.Store->Load();
  if (l.Kind == station::LoadKind::Loaded && l.Config.APIBaseURL == opts_.BaseURL) return l.Creds.Token;
  return {};
}

core::Result<station::Redeemed> Pairer::redeem(const core::Context& ctx, const std::string& base,
                                               const station::RedeemRequest& req) {
  // Two pauses allow three attempts. The comparison with the array size returns on the third,
  // before kRedeemPauses could be read past its end.
  for (size_t attempt = 0;; ++attempt) {
    auto r = opts_.API->Redeem(ctx, base, req);
    if (r || !retryable(r.error()) || attempt == std::size(kRedeemPauses) || ctx.Done()) return r;
    core::Logf(opts_.Logf, "pairing: redeem answer lost, retrying: {}", r.error().Text());
    // A pause that is cut short returns the last failed answer, which is retryable, so the caller
    // still sees the redemption as unanswered.
    if (opts_.Sleep(ctx, kRedeemPauses[attempt])) return r;
  }
}

core::Result<Result> Pairer::Pair(const core::Context& ctx, std::string_view typed,
                                  const printer::Profile& chosen) {
  // ResumePending takes the same lock, so Pair also answers ErrAnotherPairing while a kept
  // redemption is being finished.
  std::unique_lock hold(mu_, std::try_to_lock);
  if (!hold.owns_lock()) return core::Fail(ErrAnotherPairing);

  auto [code, codeOK] = NormalizeCode(typed);
  if (!codeOK) return core::Fail(failure(StepCode, "El código tiene 8 letras y números, como K7QM-4XPA."));
  auto [profile, usable] = cleanProfile(chosen);
  if (!usable) return core::Fail(failure(StepPrinter, "Elegí una impresora."));

  // Settled before the service is contacted, so a failure here leaves the code unused.
  station::DeviceResult device = opts_.Store->Device(opts_.NewID, DeviceLabel(opts_.Hostname));
  if (device.Err) {
    core::Logf(opts_.Logf, "pairing: device id not saved: {}", device.Err.Text());
    return core::Fail(failure(StepSave, std::string(kSaveMessage), false, device.Err));
  }

  auto ticket = opts_.API->PairingTestTicket(ctx, opts_.BaseURL, code, profile);
  if (!ticket) {
    core::Logf(opts_.Logf, "pairing: test ticket refused: {}", ticket.error().Text());
    return core::Fail(failure(StepTestTicket, ticket.error().Text(), false, ticket.error()));
  }

  const core::MonoTime printStart = opts_.Mono();
  const printer::Budget budget = [&] {
    // Recomputed at each call from the fixed start: 4 s into the print it gives 11000 ms, and past
    // 15 s it turns negative.
    return std::chrono::duration_cast<core::Millis>(printStart + kTestPrintBudget - opts_.Mono());
  };
  // The person chose whatever answers at that address now: learnt anew,
  // on this test page, which the person watches.
  opts_.Printer->Relearn(profile.Address);
  const printer::Attempt printed =
      printer::PrintRetryingBusy(ctx, *opts_.Printer, profile, ticket->Escpos, true, budget, opts_.Sleep,
                                 printer::PrintExtras{.TestPrint = true});
  if (!printed.Result.OK()) {
    const printer::Result& r = printed.Result;
    core::Logf(opts_.Logf, "pairing: test page not printed at {}: {}", profile.Address, r.Code);
    const std::string why = r.Message.empty() ? printer::MessageFor(r.Code) : r.Message;
    std::string reason = why;
    // The format below adds its own full stop, so one at the end of the reason would be doubled.
    // The wrapped error keeps the unshortened text.
    if (reason.ends_with('.')) reason.pop_back();
    return core::Fail(
        failure(StepPrint,
                fmt::format("{}. El código sigue sirviendo: revisá la impresora y probá de nuevo.", reason),
                false, printer::MakeIOError(r.Code, why)));
  }
  if (ctx.Done())
    return core::Fail(
        failure(StepPrint, "Se canceló la vinculación. El código sigue sirviendo.", false, ctx.Err()));

  // From here on the caller's cancellation no longer applies: once the
  // service has redeemed the code, the station must be saved or unlinked.
  // The program's stop still ends the wait for the service's answer.
  auto [keep, cutKeep] = core::WithCancel(core::WithoutCancel(ctx));
  // Nothing else calls cutKeep, so keep.Done() further down means that the program is stopping.
  const core::Hook onStop = opts_.Stopping.OnDone([cut = cutKeep] { cut(); });
  station::RedeemRequest req;
  req.Code = code;
  req.DeviceInstallationID = device.ID;
  req.DeviceLabel = device.Label;
  req.Printer = profile;
  req.CurrentStationToken = currentToken();
  // Kept before it is sent, so a process that dies before the station is
  // saved asks again at its next start instead of leaving the station the
  // service made without a PC. Not kept: not sent, the code still serves.
  if (core::Error err = opts_.Store->SetPendingRedeem(
          station::PendingRedeem{opts_.BaseURL, code, device.ID, device.Label, profile})) {
    core::Logf(opts_.Logf, "pairing: redemption not kept before sending: {}", err.Text());
    return core::Fail(failure(StepSave, std::string(kSaveMessage), false, err));
  }
  auto redeemed = redeem(keep, opts_.BaseURL, req);
  // Tested ahead of the refusal branch so that a redemption cut by the stop never reaches
  // forgetKept.
  if (!redeemed && keep.Done()) {
    core::Logf(opts_.Logf, "pairing: redemption cut by the stop; the next start finishes it");
    return core::Fail(failure(StepRedeem, redeemed.error().Text(), false, redeemed.error()));
  }
  if (!redeemed) {
    core::Logf(opts_.Logf, "pairing: redeem refused: {}", redeemed.error().Text());
    // Refused: nothing was redeemed. Unanswered: it may have been, so the
    // next start asks again.
    if (!retryable(redeemed.error())) forgetKept();
    return core::Fail(failure(StepRedeem, redeemed.error().Text(), false, redeemed.error()));
  }

  station::StationConfig cfg;
  core::Error saveErr = saveRedeemed(keep, *redeemed, opts_.BaseURL, profile, cfg);
  if (!saveErr) return Result{station::SummaryOf(cfg), redeemed->Station.Status};
  // Unlinked, or tried: nothing to finish, unless the stop cut the unlink.
  if (!keep.Done()) forgetKept();
  return core::Fail(failure(StepSave, std::string(kSaveMessage), true, saveErr));
}

// Returns an empty error once the station is saved, otherwise the save's own error, even if the
// unlink succeeded. The wait for the loop to end uses the background context, so neither the
// caller nor the program's stop shortens it.
core::Error Pairer::saveRedeemed(const core::Context& keep, const station::Redeemed& redeemed,
                                 const std::string& baseURL, const printer::Profile& profile,
                                 station::StationConfig& cfg) {
  cfg.APIBaseURL = baseURL;
  cfg.StationID = redeemed.Station.ID;
  cfg.StationToken = redeemed.StationToken;
  cfg.StoreID = redeemed.StoreID;
  cfg.StoreName = redeemed.StoreName;
  const auto& served = redeemed.Station.Printer;
  // The printer in the service's answer wins if it has an address; otherwise the profile sent with
  // the request is kept.
  cfg.Printer = served && !served->Address.empty() ? *served : profile;
  cfg.AddressPendingSync = false;

  // The loop's final report delivery finishes before the station changes.
  if (auto stopped = opts_.Loop->Stop()) stopped->Wait(core::Context::Background());

  core::Error saveErr = opts_.Store->Save(cfg);
  if (!saveErr) {
    core::Logf(opts_.Logf, "pairing: station {} saved for store {}", cfg.StationID, cfg.StoreName);
    opts_.Loop->Start();
    return {};
  }

  core::Logf(opts_.Logf, "pairing: station {} not saved: {}", cfg.StationID, saveErr.Text());
  // Built from the answer rather than read from the store, which has just failed to save them.
  const station::Credentials creds{cfg.StationID, cfg.APIBaseURL, cfg.StationToken};
  if (core::Error err = opts_.API->Unlink(keep, creds))
    core::Logf(opts_.Logf, "pairing: unsaved station {} not unlinked: {}", cfg.StationID, err.Text());
  // Clears the store only if it reports this very station despite the failed save; an earlier
  // station with another id is left in place.
  if (auto saved = opts_.Store->Summary(); saved && saved->StationID == cfg.StationID)
    opts_.Store->Clear(cfg.StationID, cfg.StationToken, false);
  // The loop was stopped above, so a station that remains in the store needs it started again.
  if (opts_.Store->HasConfig()) opts_.Loop->Start();
  return saveErr;
}

void Pairer::ResumePending(const core::Context& ctx) {
  std::unique_lock hold(mu_, std::try_to_lock);
  if (!hold.owns_lock()) return;  // a pairing runs; it replaces what was kept
  std::optional<station::PendingRedeem> p = opts_.Store->PendingRedemption();
  if (!p) return;
  core::Logf(opts_.Logf, "pairing: finishing the redemption kept at the last run (printer {})",
             p->Printer.Address);
  // The request repeats the stored values, not the current options, so the service sees the same
  // code, installation and label as before.
  station::RedeemRequest req;
  req.Code = p->Code;
  req.DeviceInstallationID = p->DeviceInstallationID;
  req.DeviceLabel = p->DeviceLabel;
  req.Printer = p->Printer;
  // Only the same origin's station may be the proof, as when it was sent.
  station::LoadResult l = opts_.Store->Load();
  if (l.Kind == station::LoadKind::Loaded && l.Config.APIBaseURL == p->APIBaseURL)
    req.CurrentStationToken = l.Creds.Token;
  core::Result<station::Redeemed> redeemed = redeem(ctx, p->APIBaseURL, req);
  if (!redeemed) {
    // Leaving the record in place is what makes the next start ask again; this also covers a pause
    // cut short by ctx.
    if (retryable(redeemed.error())) {
      core::Logf(opts_.Logf, "pairing: kept redemption still unanswered; trying at the next start: {}",
                 redeemed.error().Text());
      return;
    }
    core::Logf(opts_.Logf, "pairing: kept redemption refused; forgetting it: {}", redeemed.error().Text());
    forgetKept();
    return;
  }
  station::StationConfig cfg;
  // Once the service has answered, ctx no longer applies, so the save, or the unlink after a
  // failed save, is not cut by it. A failed save drops the record, since saveRedeemed has already
  // tried to unlink the station.
  if (saveRedeemed(core::WithoutCancel(ctx), *redeemed, p->APIBaseURL, p->Printer, cfg)) forgetKept();
}

}  // namespace pairing
