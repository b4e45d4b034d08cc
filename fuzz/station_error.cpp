// fuzz-deps: station_client
// Error bodies of the service: a result always has a code or a message, and
// the message is at most 160 whole characters.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/core/text.h"
#include "src/station/client/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto e = station::ParseError(body);
  if (!e) return 0;
  if (e->Code.empty() && e->Message.empty()) std::abort();
  if (core::RuneCount(e->Message) > 160) std::abort();
  if (!core::ValidUTF8(e->Message)) std::abort();
  return 0;
}
