// fuzz-deps: discovery printer platform net crypto core
// SNMP responses and BER elements on arbitrary bytes; object identifiers
// that decode must encode again to the same dotted text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/discovery/snmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = discovery::ParseSnmpResponse(in);
  if (r)
    for (const auto& [oid, value] : r->Values)
      if (!discovery::EncodeOID(oid)) std::abort();

  // Walk every element at the top level and one level down.
  discovery::berReader top(in);
  while (top.hasMore()) {
    auto e = top.next();
    if (!e) break;
    if (e->contents.end > in.size() || e->contents.pos > e->contents.end) std::abort();
    discovery::berReader inner = e->contents;
    while (inner.hasMore() && inner.next()) {
    }
  }

  auto dotted = discovery::DecodeOID(in);
  if (dotted) {
    auto enc = discovery::EncodeOID(*dotted);
    if (!enc) std::abort();
    auto again = discovery::DecodeOID(*enc);
    if (!again || *again != *dotted) std::abort();
  }
  return 0;
}
