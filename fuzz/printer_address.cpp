// fuzz-deps: printer
// Printer address parsers on arbitrary text: a normalised address is a fixed
// point, denotes the same printer as its source, and parses back to the same
// host and port; IPv4 formatting round-trips.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "src/core/text.h"
#include "src/printer/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  auto hp = printer::ParseHostPort(in, 9100);
  if (hp) {
    if (hp->Port < 1 || hp->Port > 65535) std::abort();
    if (!printer::ParseIPv4(hp->Host)) std::abort();
  }

  std::string n = printer::NormalizeAddress(in);
  if (n.empty() != !hp) std::abort();
  if (!n.empty()) {
    if (printer::NormalizeAddress(n) != n) std::abort();
    if (printer::AddressKey(in) != n) std::abort();
    if (!printer::SameAddress(in, n)) std::abort();
    auto back = printer::ParseHostPort(n, 1);
    if (!back || back->Port != hp->Port) std::abort();
    if (*printer::ParseIPv4(back->Host) != *printer::ParseIPv4(hp->Host)) std::abort();
  } else if (printer::AddressKey(in) != core::TrimSpace(in)) {
    std::abort();
  }

  if (auto v = printer::ParseIPv4(in)) {
    if (printer::ParseIPv4(printer::FormatIPv4(*v)) != v) std::abort();
  }
  if (size >= 4) {
    uint32_t v;
    std::memcpy(&v, data, 4);
    if (printer::ParseIPv4(printer::FormatIPv4(v)) != v) std::abort();
  }
  return 0;
}
