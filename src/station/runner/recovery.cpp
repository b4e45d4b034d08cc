// Keeping the saved printer usable: finding it again after its address
// changed, telling the service a new address, and adopting the printer the
// service has on record. Every write first checks the printer epoch, so a
// printer chosen on the setup page meanwhile always wins.
#include "src/core/json.h"
#include "src/core/text.h"
#include "src/station/runner/session.h"

namespace station {

namespace {

// Trimming and lower case make " AB12 " and "ab12" compare equal.
std::string folded(std::string_view s) { return core::LowerText(core::TrimSpace(s)); }

// A missing identity reads as an empty string, which the callers treat as unknown and not as a
// value to match.
std::string serialOf(const std::optional<printer::Identity>& id) {
  return id ? folded(id->Serial) : std::string();
}
std::string mdnsOf(const std::optional<printer::Identity>& id) {
  return id ? folded(id->MdnsName) : std::string();
}

// The saved identity with its blanks filled from the found one.
std::optional<printer::Identity> mergeIdentity(const std::optional<printer::Identity>& saved,
                                               const std::optional<printer::Identity>& found) {
  if (!saved) return found;
  if (!found) return saved;
  // Saved values win: a saved serial stays even if the found one differs, and a serial of only
  // spaces counts as blank.
  printer::Identity m = *saved;
  if (core::TrimSpace(m.Serial).empty()) m.Serial = found->Serial;
  if (core::TrimSpace(m.MdnsName).empty()) m.MdnsName = found->MdnsName;
  if (!m.UsbVendorID) m.UsbVendorID = found->UsbVendorID;
  if (!m.UsbProductID) m.UsbProductID = found->UsbProductID;
  return m;
}

}  // namespace

// A saved serial decides alone; name and model are then ignored. Without one, both the mDNS name
// and the model must agree. Two matches give nothing, just like none, since picking one could send
// tickets to the wrong printer.
std::optional<printer::Discovered> FindUniqueByIdentity(const std::vector<printer::Discovered>& found,
                                                        const printer::Profile& saved) {
  const std::string serial = serialOf(saved.Identity);
  const std::string mdns = mdnsOf(saved.Identity);
  const std::string model = folded(saved.Model);
  // Without this check an empty saved name would equal the empty name of a device that reports
  // none.
  if (serial.empty() && (mdns.empty() || model.empty())) return std::nullopt;
  const printer::Discovered* match = nullptr;
  int matches = 0;
  for (const auto& d : found) {
    bool ok = !serial.empty() ? serialOf(d.Identity) == serial
                              : (d.Identity && mdnsOf(d.Identity) == mdns && folded(d.Model) == model);
    if (ok) {
      match = &d;
      matches++;
    }
  }
  if (matches != 1) return std::nullopt;
  return *match;
}

// The strongest key known on both sides decides alone: different serials mean different printers
// even when the names agree. A key missing on either side falls through to the next. The final
// name and model comparison is exact, without folding.
bool SamePrinter(const printer::Profile& a, const printer::Profile& b) {
  if (a.Transport != b.Transport) return false;
  const std::string sa = serialOf(a.Identity), sb = serialOf(b.Identity);
  if (!sa.empty() && !sb.empty()) return sa == sb;
  const std::string ma = mdnsOf(a.Identity), mb = mdnsOf(b.Identity);
  if (!ma.empty() && !mb.empty()) return ma == mb;
  return a.Name == b.Name && a.Model == b.Model;
}

StationConfig Session::maybeRescan(int64_t epoch, StationConfig cfg) {
  // A scan runs only for a LAN printer, after enough failures in a row and once the wait set by
  // the last fruitless scan is over.
  if (!r.Options().Rescan || cfg.Printer.Transport != printer::kTransportLan ||
      lanFailures < kLanFailuresBeforeRescan || r.ElapsedMs() < nextRescanAt) {
    return cfg;
  }
  core::Logf(r.Options().Logf, "printer unreachable at {}; rescanning by identity", cfg.Printer.Address);
  std::vector<printer::Discovered> found;
  {
    // The limit is built on the run's context, so stopping the loop ends the scan too.
    auto [ctx, cancel] = core::WithTimeout(run->ctx, core::Millis(kRescanTimeLimitMs));
    found = r.Options().Rescan(ctx, cfg.Printer);
    cancel();
  }
  // The scan takes time, so the stop and the epoch are checked after it; a printer chosen
  // meanwhile makes the result stale.
  if (!alive() || r.PrinterEpoch() != epoch) return cfg;

  std::optional<printer::Discovered> match = FindUniqueByIdentity(found, cfg.Printer);
  // A match without a usable address is no match: saved, it would make the
  // station unreadable at the next start.
  const std::string address = match ? printer::NormalizeAddress(match->Address) : std::string();
  // Finding the printer at its old address also counts as a fruitless scan, as there is nothing to
  // move. The attempt is raised first, hence the minus one: the first such scan takes entry 0 of
  // the table.
  if (address.empty() || printer::SameAddress(address, cfg.Printer.Address)) {
    rescanAttempt++;
    nextRescanAt = r.ElapsedMs() + backoffAt(rescanBackoffMs, rescanAttempt - 1);
    return cfg;
  }
  core::Logf(r.Options().Logf, "printer found again at {}", address);
  printer::Profile moved = cfg.Printer;
  moved.Address = address;
  moved.Identity = mergeIdentity(cfg.Printer.Identity, match->Identity);
  // cfg follows the store: it takes the new address only when the write succeeded, with the
  // service still to be told.
  if (r.Options().Store->UpdatePrinter(cfg.StationID, moved, true)) {
    cfg.Printer = moved;
    cfg.AddressPendingSync = true;
  }
  // True only if the write above went through, since the old address is known to differ. Clearing
  // the sync back-off lets the new address go out at once instead of waiting out an earlier
  // failure.
  if (cfg.Printer.Address == address) {
    resetPrinter(address);
    syncAttempt = 0;
    nextSyncAt = 0;
    cfg = syncPendingAddress(epoch, std::move(cfg));
  }
  return cfg;
}

StationConfig Session::syncPendingAddress(int64_t epoch, StationConfig cfg) {
  if (!cfg.AddressPendingSync || r.ElapsedMs() < nextSyncAt) return cfg;
  const Credentials creds{cfg.StationID, cfg.APIBaseURL, cfg.StationToken};
  core::Result<StationView> view = r.Options().API->UpdatePrinter(run->ctx, creds, cfg.Printer);
  if (!view) {
    const APIError* api = core::As<APIError>(view.error());
    // An error without an HTTP status means no answer and uses the short table; an answered error
    // uses the long one. Both share syncAttempt, so after two unanswered calls (2000 and 5000 ms)
    // an answered error waits 900000 ms.
    const bool noAnswer = api == nullptr || api->Status == 0;
    nextSyncAt = r.ElapsedMs() + backoffAt(noAnswer ? std::span<const int64_t>(shortBackoffMs)
                                                    : std::span<const int64_t>(longBackoffMs),
                                           syncAttempt);
    syncAttempt++;
    core::Logf(r.Options().Logf, "printer address not saved on Quorvel yet: {}", view.error().Text());
    return cfg;
  }
  syncAttempt = 0;
  nextSyncAt = 0;
  // The call may have overlapped a change on the setup page; the store is then left as it is.
  if (r.PrinterEpoch() != epoch) return cfg;
  printer::Profile keep = cfg.Printer;
  // The service's copy is taken only when it carries the address just sent, so an older address in
  // the answer cannot undo the move. Otherwise the local profile is kept, and either way the sync
  // counts as done.
  if (view->Printer && printer::SameAddress(view->Printer->Address, cfg.Printer.Address))
    keep = *view->Printer;
  if (r.Options().Store->UpdatePrinter(cfg.StationID, keep, false)) {
    cfg.Printer = keep;
    cfg.AddressPendingSync = false;
  }
  return cfg;
}

// With a sync pending, a service record at the same address is adopted and ends the sync, one of
// the same printer at another address is ignored, and one of a different printer replaces the
// local choice. With none pending, any difference is adopted.
StationConfig Session::adoptServerPrinter(const std::optional<printer::Profile>& service, int64_t epoch,
                                          StationConfig cfg) {
  if (!service || r.PrinterEpoch() != epoch) return cfg;
  if (cfg.AddressPendingSync) {
    const bool sameAddress = service->Transport == cfg.Printer.Transport &&
                             printer::SameAddress(service->Address, cfg.Printer.Address);
    // Not the service's copy yet, but the same printer: the sync will tell it.
    if (!sameAddress && SamePrinter(*service, cfg.Printer)) return cfg;
  } else if (*service == cfg.Printer) {
    return cfg;
  }
  // Memory changes only after the store took the profile, so a failed write leaves the pending
  // sync in force.
  if (r.Options().Store->UpdatePrinter(cfg.StationID, *service, false)) {
    cfg.Printer = *service;
    cfg.AddressPendingSync = false;
  }
  return cfg;
}

}  // namespace station
