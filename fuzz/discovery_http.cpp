// fuzz-deps: discovery printer platform net crypto core
// The LAN HTTP client's answer parser on arbitrary bytes: framing, header
// parsing and chunked bodies never read out of bounds and keep their bounds.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/discovery/lan_http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto split = discovery::headerEnd(in);
  if (split && (split->HeaderEnd > split->BodyStart || split->BodyStart > in.size())) std::abort();
  bool complete = discovery::HTTPComplete(in);
  if (complete && !split) std::abort();
  auto r = discovery::ParseHTTP(in);
  if (r) {
    if (!split || r->Status < 0 || r->Status > 999) std::abort();
    // The body never holds more than what came after the header, except that
    // a chunked body is at most that long too.
    if (r->Body.size() > in.size() - split->BodyStart) std::abort();
  }
  std::string body = discovery::dechunk(in);
  if (body.size() > in.size()) std::abort();
  return 0;
}
