// fuzz-deps: escpos_printer_sim
// The printer simulator's readable rendering of ticket bytes: any input gives
// valid UTF-8 without running past the end of the bytes, and a paper length
// that is a number, never negative.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/core/text.h"
#include "tools/escpos-printer-sim/escpos_sim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string text = escpos::RenderText(in);
  if (!core::ValidUTF8(text)) std::abort();
  const double mm = escpos::PaperMm(in);
  if (!(mm >= 0) || mm > 1e12) std::abort();
  return 0;
}
