// fuzz-deps: printer
// Printer information replies (GS I n): whatever a printer sends, the text is
// short printable ASCII without surrounding spaces, and a well-formed reply
// gives back exactly its text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/core/json.h"
#include "src/core/text.h"
#include "src/printer/link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string text = printer::ParseInfoReply(in);
  if (text.size() > in.size()) std::abort();
  for (char c : text) {
    if (c < 0x20 || c > 0x7E) std::abort();
  }
  if (text != core::TrimSpace(text)) std::abort();
  (void)printer::IsInfoReplyComplete(in);

  // Round trip: "_" text NUL, with junk after the NUL, parses to the text.
  std::string clean;
  for (char c : in) {
    if (c >= 0x20 && c <= 0x7E) clean.push_back(c);
  }
  clean = std::string(core::TrimSpace(clean));
  std::string reply = "_" + clean + std::string(1, '\0') + std::string(in);
  if (!printer::IsInfoReplyComplete(reply)) std::abort();
  // A "_" inside the text is kept: only the first one starts the text.
  if (printer::ParseInfoReply(reply) != clean) std::abort();
  return 0;
}
