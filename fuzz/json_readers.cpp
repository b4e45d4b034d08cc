// fuzz-deps: core
// The tolerant JSON readers on arbitrary text: never throw, and every value
// they return respects its reader's contract.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/core/json.h"
#include "src/core/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto obj = core::decodeObject(text);
  if (!obj) return 0;
  for (auto it = obj->begin(); it != obj->end(); ++it) {
    const std::string& k = it.key();
    std::string s = core::str(*obj, k);
    if (s != core::TrimSpace(s)) std::abort();
    if (auto v = core::looseInt(*obj, k); v && (*v > 2147483647 || *v < -2147483647)) std::abort();
    if (auto f = core::floatValue(*obj, k); f && !std::isfinite(*f)) std::abort();
    (void)core::integer(*obj, k);
    (void)core::Quote(s);
  }
  (void)core::Compact(*obj);
  return 0;
}
