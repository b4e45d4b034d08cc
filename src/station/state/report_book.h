// The ledger and the kept claim tokens together: recording outcomes with the
// token that claimed them, and finding the token that may deliver one.
#pragma once

#include <optional>
#include <string>

#include "src/platform/sealer.h"
#include "src/station/client/credentials.h"
#include "src/station/state/claim_tokens.h"
#include "src/station/state/station_ledger.h"

namespace station {

enum class CredsKind { Found = 0, Unavailable = 1, None = 2 };

struct ReportCredentials {
  CredsKind Kind = CredsKind::None;
  Credentials Creds;  // for Found only
};

// The saved station as the store's Load sees it.
enum class LoadKind { None = 0, Loaded = 1, Unreadable = 2 };

// What the book needs of the store's Load: its kind, the station id and, when
// loaded, the credentials.
struct SavedStation {
  LoadKind Kind = LoadKind::None;
  std::string StationID;
  Credentials Creds;
};

// The saved station, loaded, with its sealed token, so recording can reuse
// the sealed text instead of sealing again.
struct CurrentStation {
  Credentials Creds;
  std::string SealedToken;
};

struct ReportBook {
  StationLedger Ledger;
  ClaimTokens Tokens;

  // Enqueues the report and keeps a sealed copy of the claiming token when
  // it is the report's token and none is kept yet.
  void Record(const Credentials& claimedWith, const std::optional<CurrentStation>& current,
              const PendingReport& r, platform::Sealer& sealer);
  ReportCredentials CredentialsFor(platform::Sealer& sealer, const PendingReport& r,
                                   const SavedStation& saved) const;
  // Drops the token's reports and entry unless it is the current token.
  bool ForgetToken(const std::string& tokenID, const std::string& currentTokenID);
  void DropReportsOf(const std::string& tokenID);
  // Keeps exactly the tokens that some pending report needs.
  void Compact();
};

}  // namespace station
