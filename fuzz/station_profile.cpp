// fuzz-deps: station_client
// A printer profile sent by the service: a profile that is accepted holds
// only values this station can print with, and reads back unchanged from its
// own JSON form.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/core/json.h"
#include "src/printer/records.h"
#include "src/station/client/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto obj = core::DecodeObject(text);
  if (!obj) return 0;
  auto p = station::ProfileFromJSON(&*obj);
  if (!p) return 0;
  auto ok = [](bool b) {
    if (!b) std::abort();
  };
  ok(p->Transport == "lan" && !p->Name.empty());
  ok(printer::NormalizeAddress(p->Address) == p->Address);
  ok(p->PaperWidthMm == 58 || p->PaperWidthMm == 76 || p->PaperWidthMm == 80);
  ok(p->Columns == 32 || p->Columns == 40 || p->Columns == 42 || p->Columns == 48);
  ok(p->Codepage == "cp850" || p->Codepage == "ascii");
  ok(!p->Identity || !printer::IsEmpty(*p->Identity));
  auto again = core::Parse(core::Compact(printer::ToJson(*p)));
  ok(again.has_value());
  auto q = station::ProfileFromJSON(&*again);
  ok(q.has_value() && *q == *p);
  return 0;
}
