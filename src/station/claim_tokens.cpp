#include "src/station/claim_tokens.h"

#include <algorithm>

namespace station {

void ClaimTokens::Put(const std::string& id, TokenEntry entry) {
  if (!entries_.contains(id)) ids_.push_back(id);
  entries_[id] = std::move(entry);
}

const TokenEntry* ClaimTokens::Find(const std::string& id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

void ClaimTokens::Remove(const std::string& id) {
  if (entries_.erase(id)) std::erase(ids_, id);
}

void ClaimTokens::RetainOnly(const std::vector<std::string>& keep) {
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

// Walks the token stream: members of the top object must be objects; inside
// them the three known keys must be strings (or null) and anything else is
// ignored, as decoding into a record would.
class Reader : public nlohmann::json_sax<core::Json> {
 public:
  ClaimTokens out;
  bool broken = false;

  bool null() override { return scalar(nullptr); }
  bool boolean(bool) override { return scalar(std::nullopt); }
  bool number_integer(number_integer_t) override { return scalar(std::nullopt); }
  bool number_unsigned(number_unsigned_t) override { return scalar(std::nullopt); }
  bool number_float(number_float_t, const string_t&) override { return scalar(std::nullopt); }
  bool string(string_t& s) override { return scalar(std::optional<std::string>(s)); }
  bool binary(binary_t&) override { return fail(); }

  bool start_object(std::size_t) override {
    ++depth_;
    if (depth_ == 2) {
      entry_ = {};
    } else if (depth_ == 3 && known()) {
      return fail();
    }
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) id_ = k;
    if (depth_ == 2) key_ = k;
    return true;
  }
  bool end_object() override {
    if (depth_ == 2 && !entry_.StationID.empty() && !entry_.APIBaseURL.empty() && !entry_.SealedToken.empty())
      out.Put(id_, entry_);
    // Nothing after the top object is read, as a token stream stops there.
    if (--depth_ == 0) done = true;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ <= 1) return fail();  // the document or a member is not an object
    ++depth_;
    if (depth_ == 3 && known()) return fail();
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    if (!done) broken = true;
    return false;
  }
  bool done = false;

 private:
  bool fail() {
    broken = true;
    return false;
  }
  bool known() const { return key_ == "stationId" || key_ == "apiBaseUrl" || key_ == "token"; }
  // A scalar value. null counts as string (the zero value: empty), any other
  // non-string under a known key is a type error.
  bool scalar(std::optional<std::string> s) {
    if (depth_ <= 1) return fail();
    if (depth_ == 2 && known()) {
      if (!s) return fail();
      std::string* dst = key_ == "stationId" ? &entry_.StationID : key_ == "apiBaseUrl" ? &entry_.APIBaseURL : &entry_.SealedToken;
      *dst = *s;
    }
    return true;
  }
  bool scalar(std::nullptr_t) {
    return depth_ >= 1;  // a null member is an empty entry, skipped
  }

  int depth_ = 0;
  std::string id_, key_;
  TokenEntry entry_;
};

}  // namespace

ClaimTokens ClaimTokensFromJSON(std::string_view text) {
  std::string_view t = text;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' || t.front() == '\r'))
    t.remove_prefix(1);
  if (t.empty() || t.front() != '{') return {};
  Reader r;
  core::Json::sax_parse(t.begin(), t.end(), &r, nlohmann::json::input_format_t::json, /*strict=*/false);
  if (r.broken || !r.done) return {};
  return std::move(r.out);
}

}  // namespace station
