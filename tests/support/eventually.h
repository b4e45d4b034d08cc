// Eventually: polls a condition that another thread, a socket or a child
// process moves, until it holds or the limit passes. Time logic has fake
// clocks; this is only for what no fake clock can stand in for.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// Whether pred held before limit passed (checked every `every`, and once
// more at the end). The limit only bounds a failing test: a passing one
// returns as soon as pred holds.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(20),
                       std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(every);
  }
  return pred();
}

}  // namespace testsupport
