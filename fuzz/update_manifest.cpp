// fuzz-deps: update
// The manifest envelope and manifest readers, the field checks and the
// version grammar on arbitrary bytes: no crash, and a version that parses
// compares equal to itself and to its own text parsed again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "src/update/manifest.h"
#include "src/update/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (auto env = update::readEnvelope(text)) {
    update::PublicKey key{};
    (void)update::Open(*env, key);
    if (auto m = update::readManifest(env->Manifest)) (void)update::Validate(*m);
  }
  if (auto m = update::readManifest(text)) (void)update::Validate(*m);
  if (auto v = update::ParseVersion(text)) {
    if (v->Compare(*v) != 0) std::abort();
    auto again = update::ParseVersion(text);
    if (!again || again->Compare(*v) != 0 || again->Pre != v->Pre) std::abort();
  }
  return 0;
}
