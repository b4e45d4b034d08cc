#include "src/platform/service_host.h"

namespace platform {

void MemoryEventLog::Info(std::string_view text) {
  std::lock_guard l(mu_);
  events_.push_back({false, std::string(text)});
}

void MemoryEventLog::Error(std::string_view text) {
  std::lock_guard l(mu_);
  events_.push_back({true, std::string(text)});
}

std::vector<MemoryEventLog::Event> MemoryEventLog::Events() const {
  std::lock_guard l(mu_);
  return events_;
}

}  // namespace platform
