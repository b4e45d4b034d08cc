// A tool's wait for its stop request: SIGTERM or SIGINT on Linux; Ctrl+C,
// Ctrl+Break or the console closing on Windows.
#pragma once

#include <chrono>
#include <optional>

#ifdef _WIN32
#include <windows.h>

#include <condition_variable>
#include <mutex>
#else
#include <pthread.h>
#include <signal.h>

#include <ctime>
#endif

namespace tools {

class StopSignal {
 public:
  // Construct before starting threads: on Linux the signals are blocked so
  // that only Wait takes them.
  StopSignal() {
#ifdef _WIN32
    SetConsoleCtrlHandler(&StopSignal::onCtrl, TRUE);
#else
    sigemptyset(&set_);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
#endif
  }

  // Waits for the stop request until `until` (none: for ever); true when
  // it came.
  bool Wait(std::optional<std::chrono::steady_clock::time_point> until = std::nullopt) {
#ifdef _WIN32
    std::unique_lock lk(state().mu);
    if (!until) {
      state().cv.wait(lk, [] { return state().stop; });
      return true;
    }
    return state().cv.wait_until(lk, *until, [] { return state().stop; });
#else
    if (!until) {
      int sig = 0;
      sigwait(&set_, &sig);
      return true;
    }
    for (;;) {
      auto left = *until - std::chrono::steady_clock::now();
      if (left <= left.zero()) return false;
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      if (sigtimedwait(&set_, nullptr, &ts) >= 0) return true;
    }
#endif
  }

 private:
#ifdef _WIN32
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
  };
  static State& state() {
    static State s;
    return s;
  }
  static BOOL WINAPI onCtrl(DWORD) {
    {
      std::lock_guard lk(state().mu);
      state().stop = true;
    }
    state().cv.notify_all();
    return TRUE;
  }
#else
  sigset_t set_;
#endif
};

}  // namespace tools
