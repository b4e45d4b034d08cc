/*
 * Joins the ledger of waiting reports to the sealed tokens that can deliver them. Record queues a
 * report and, where it can, keeps the claiming token; CredentialsFor later opens that copy or
 * falls back to the saved station. Changes made directly on Ledger do not reach Tokens, so entries
 * whose reports are gone stay until Compact or DropReportsOf removes them.
 */
#include "src/station/state/report_book.h"

#include <algorithm>

namespace station {

void ReportBook::Record(const Credentials& claimedWith, const std::optional<CurrentStation>& current,
                        const PendingReport& r, platform::Sealer& sealer) {
  // Queued before any of the returns below, so the outcome is recorded even when no token can be
  // kept for it.
  Ledger.Enqueue(r);
  if (Tokens.Find(r.TokenID)) return;
  if (TokenIDOf(claimedWith.Token) != r.TokenID) return;
  std::string sealed;
  if (current && TokenIDOf(current->Creds.Token) == r.TokenID)
    sealed = current->SealedToken;
  else
    sealed = sealer.Seal(claimedWith.Token);
  // Without sealed text no entry is kept, and CredentialsFor has only the saved station to go by.
  if (sealed.empty()) return;
  Tokens.Put(r.TokenID, {claimedWith.StationID, claimedWith.APIBaseURL, sealed});
}

// The kept token comes first, then the saved station if its id matches the report's. Unavailable
// is returned only after both fail: a kept token that is Unavailable still gives Found when the
// matching station is Loaded.
ReportCredentials ReportBook::CredentialsFor(platform::Sealer& sealer, const PendingReport& r,
                                             const SavedStation& saved) const {
  bool keptUnavailable = false;
  if (const TokenEntry* e = Tokens.Find(r.TokenID)) {
    platform::Opened o = sealer.Open(e->SealedToken);
    if (o.Kind == platform::OpenedKind::Opened)
      return {CredsKind::Found, {e->StationID, e->APIBaseURL, std::move(o.Value)}};
    keptUnavailable = o.Kind == platform::OpenedKind::Unavailable;
  }
  if (saved.Kind == LoadKind::Loaded && saved.StationID == r.StationID)
    return {CredsKind::Found, saved.Creds};
  if (saved.Kind == LoadKind::Unreadable && saved.StationID == r.StationID)
    return {CredsKind::Unavailable, {}};
  if (keptUnavailable) return {CredsKind::Unavailable, {}};
  return {CredsKind::None, {}};
}

bool ReportBook::ForgetToken(const std::string& tokenID, const std::string& currentTokenID) {
  if (tokenID == currentTokenID) return false;
  DropReportsOf(tokenID);
  return true;
}

// Has no check for the current token; ForgetToken adds that.
void ReportBook::DropReportsOf(const std::string& tokenID) {
  Ledger.DropToken(tokenID);
  Tokens.Remove(tokenID);
}

void ReportBook::Compact() {
  std::vector<std::string> needed;
  // Several reports may share a token: pending reports with tokens A, A, B give needed = {A, B},
  // and a kept C is removed. With no pending report every entry goes.
  for (const auto& r : Ledger.PendingReports())
    if (std::find(needed.begin(), needed.end(), r.TokenID) == needed.end()) needed.push_back(r.TokenID);
  Tokens.RetainOnly(needed);
}

}  // namespace station
