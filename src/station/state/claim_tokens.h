// Sealed copies of the tokens that undelivered outcomes still need, so every
// outcome is delivered with the token that claimed its job.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/json.h"

namespace station {

struct TokenEntry {
  std::string StationID;    // "stationId"
  std::string APIBaseURL;   // "apiBaseUrl"
  std::string SealedToken;  // "token": always the sealed text, never the token
  bool operator==(const TokenEntry&) const = default;
};

class ClaimTokens {
 public:
  // Keeps entry under id (added at the end the first time).
  void Put(const std::string& id, TokenEntry entry);
  const TokenEntry* Find(const std::string& id) const;
  void Remove(const std::string& id);
  // Removes every kept id not in keep.
  void RetainOnly(const std::vector<std::string>& keep);
  bool IsEmpty() const { return ids_.empty(); }
  // Kept ids in the order they were added.
  const std::vector<std::string>& IDs() const { return ids_; }

  // An object keyed by token id in ascending order.
  core::OrderedJson ToJSON() const;

 private:
  std::vector<std::string> ids_;
  std::map<std::string, TokenEntry> entries_;  // one per id in ids_
};

// Reads a claim-token document: entries missing a station id, address or
// token are skipped; anything malformed gives no kept tokens. Never fails.
// Only the first JSON value of the text is read, as a token stream would.
ClaimTokens ClaimTokensFromJSON(std::string_view text);
// The same for an already parsed value (the state document's "claimTokens").
ClaimTokens ClaimTokensFromValue(const core::Value& doc);

}  // namespace station
