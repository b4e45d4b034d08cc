#include "src/printer/locks.h"

#include "src/printer/records.h"

namespace printer {

std::mutex& Locks::lockFor(std::string_view address) {
  std::string key = AddressKey(address);
  std::lock_guard hold(mu_);
  auto& slot = locks_[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

size_t Locks::Size() const {
  std::lock_guard hold(mu_);
  return locks_.size();
}

}  // namespace printer
