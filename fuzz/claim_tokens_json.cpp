// fuzz-deps: station
// ClaimTokensFromJSON on arbitrary text: never fails, keeps only complete
// entries, and its written form reads back to the same entries.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/station/state/claim_tokens.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto t = station::ClaimTokensFromJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& id : t.IDs()) {
    const auto* e = t.Find(id);
    if (!e || e->StationID.empty() || e->APIBaseURL.empty() || e->SealedToken.empty()) std::abort();
  }
  auto back = station::ClaimTokensFromJSON(core::Compact(t.ToJSON()));
  if (back.IDs().size() != t.IDs().size()) std::abort();
  for (const auto& id : t.IDs())
    if (!back.Find(id) || !(*back.Find(id) == *t.Find(id))) std::abort();
  return 0;
}
