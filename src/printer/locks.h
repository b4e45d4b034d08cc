// One lock per printer address, shared by printing and discovery.
//
// Keys are AddressKey of the address, so 192.168.1.20 and 192.168.1.20:9100
// are one printer. Printing waits for the lock (With); discovery only tries
// it (TryWith) so it never delays a print. Entries are never removed: the
// registry grows by one small lock per printer ever used.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

namespace printer {

class Locks {
 public:
  // Runs action holding the address's lock, waiting as long as it takes.
  // The lock is released on every way out, exceptions included.
  template <class F>
  auto With(std::string_view address, F&& action) -> std::invoke_result_t<F> {
    std::lock_guard hold(lockFor(address));
    return std::forward<F>(action)();
  }

  // Runs action only when the lock is free; false at once when it is held.
  template <class F>
  bool TryWith(std::string_view address, F&& action) {
    std::unique_lock hold(lockFor(address), std::try_to_lock);
    if (!hold.owns_lock()) return false;
    std::forward<F>(action)();
    return true;
  }

  // Number of addresses with a lock.
  size_t Size() const;

 private:
  std::mutex& lockFor(std::string_view address);

  mutable std::mutex mu_;  // guards locks_; held only while looking up
  std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks_;
};

}  // namespace printer
