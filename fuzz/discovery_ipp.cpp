// fuzz-deps: discovery printer platform net crypto core
// The IPP answer walker on arbitrary bodies, with the statuses that matter.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/discovery/ipp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  for (int status : {200, 404, 500}) {
    auto a = discovery::ParseIppResponse(status, body);
    if (status == 404 && a.Kind != discovery::IppAnswerKind::NotFound) std::abort();
    if (status == 500 && a.Kind != discovery::IppAnswerKind::NotIpp) std::abort();
    bool found = a.Kind == discovery::IppAnswerKind::Found;
    if (found != !a.MakeAndModel.empty()) std::abort();
    if (a.MakeAndModel.size() > size) std::abort();
  }
  return 0;
}
