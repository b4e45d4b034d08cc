// fuzz-deps: station
// The state document reader on arbitrary bytes: never fails, and what the
// store writes it reads back to the same document.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "src/station/state/store.h"

namespace {

class Disk : public config::Disk {
 public:
  explicit Disk(std::optional<std::string> b) : bytes(std::move(b)) {}
  core::Result<std::optional<std::string>> Load() override { return bytes; }
  core::Error Save(std::string_view b) override {
    bytes = std::string(b);
    ++saves;
    return {};
  }
  std::optional<std::string> bytes;
  int saves = 0;
};

// Opens every text that looks sealed as "tok-" plus its text, so saved
// stations from the input stay loadable.
class Sealer : public platform::Sealer {
 public:
  std::string Seal(const std::string& t) override { return t.empty() ? "" : "dpapi:" + t; }
  platform::Opened Open(const std::string& s) override {
    if (!s.starts_with("dpapi:") || s.size() == 6) return {platform::OpenedKind::Lost, {}};
    return {platform::OpenedKind::Opened, s.substr(6)};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto disk = std::make_shared<Disk>(std::string(reinterpret_cast<const char*>(data), size));
  auto sealer = std::make_shared<Sealer>();
  auto store = station::OpenStore(disk, sealer);
  if (!store) std::abort();  // reading never fails once the bytes are there
  (*store)->Load();
  (*store)->Summary();
  if ((*store)->MarkPrinted("fuzz-job", 1, 1760000000000)) std::abort();  // the disk takes every write
  std::string first = *disk->bytes;

  auto again = std::make_shared<Disk>(first);
  auto reread = station::OpenStore(again, sealer);
  if (!reread) std::abort();
  if ((*reread)->MarkPrinted("fuzz-job", 1, 1760000000000)) std::abort();
  if (*again->bytes != first) std::abort();  // a written document reads back whole
  return 0;
}
