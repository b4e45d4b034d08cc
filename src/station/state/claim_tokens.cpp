/*
 * Holds sealed token entries in a map, with their ids in a separate list that remembers the order
 * of arrival. Put and Remove change both, and RetainOnly works through Remove, so the two hold the
 * same ids. Reading goes from text to a parsed value, checks each member with readEntry and
 * rebuilds the collection through Put; one malformed member discards everything read so far.
 */
#include "src/station/state/claim_tokens.h"

#include <algorithm>

namespace station {

void ClaimTokens::Put(const std::string& id, TokenEntry entry) {
  // This test must come before the assignment below, which inserts the id and would make it look
  // known. Replacing an entry leaves its id at its old place in the order.
  if (!entries_.contains(id)) ids_.push_back(id);
  entries_[id] = std::move(entry);
}

// The pointer leads into the map: adding or removing other ids leaves it valid, removing this id
// does not.
const TokenEntry* ClaimTokens::Find(const std::string& id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

void ClaimTokens::Remove(const std::string& id) {
  if (entries_.erase(id)) std::erase(ids_, id);
}

void ClaimTokens::RetainOnly(const std::vector<std::string>& keep) {
  // Collected first because Remove erases from ids_, which would invalidate the loop over it.
  std::vector<std::string> drop;
  for (const auto& id : ids_)
    if (std::find(keep.begin(), keep.end(), id) == keep.end()) drop.push_back(id);
  for (const auto& id : drop) Remove(id);
}

core::OrderedJson ClaimTokens::ToJSON() const {
  core::OrderedJson doc = core::OrderedJson::object();
  for (const auto& [id, e] : entries_) {  // std::map: ascending ids
    core::OrderedJson j = core::OrderedJson::object();
    j["stationId"] = e.StationID;
    j["apiBaseUrl"] = e.APIBaseURL;
    j["token"] = e.SealedToken;
    doc[id] = std::move(j);
  }
  return doc;
}

namespace {

// One member's value, as decoding into a record would: null is an empty
// entry, anything but an object is malformed; the three known keys must be
// strings (or null) and anything else is ignored. False when malformed.
bool readEntry(const core::Value& v, TokenEntry& e) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  for (const auto& [key, val] : v.members()) {
    std::string* dst = key == "stationId"    ? &e.StationID
                       : key == "apiBaseUrl" ? &e.APIBaseURL
                       : key == "token"      ? &e.SealedToken
                                             : nullptr;
    if (!dst) continue;
    if (val.is_null()) continue;
    if (!val.is_string()) return false;
    *dst = val.text();
  }
  return true;
}

}  // namespace

ClaimTokens ClaimTokensFromValue(const core::Value& doc) {
  if (!doc.is_object()) return {};
  ClaimTokens out;
  for (const auto& [id, val] : doc.members()) {
    TokenEntry e;
    // Entries already put into out are dropped too, so a caller gets the whole document or
    // nothing.
    if (!readEntry(val, e)) return {};
    // An incomplete entry, such as the empty one a null member gives, is skipped without failing
    // the document.
    if (!e.StationID.empty() && !e.APIBaseURL.empty() && !e.SealedToken.empty()) out.Put(id, std::move(e));
  }
  return out;
}

ClaimTokens ClaimTokensFromJSON(std::string_view text) {
  auto doc = core::ParseFirst(text);
  if (!doc) return {};
  return ClaimTokensFromValue(*doc);
}

}  // namespace station
