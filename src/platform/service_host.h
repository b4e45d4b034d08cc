// What a program started by the service manager needs from it: the test
// whether it was started so, the notify protocol (readiness, stopping), the
// system's event log (the journal) and stop requests (SIGTERM).
#pragma once

#include <csignal>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "src/core/error.h"

namespace platform {

// Whether systemd started this process as a service: it sets INVOCATION_ID
// for every unit it runs and NOTIFY_SOCKET for a notify-type service, and a
// service's standard input is never a terminal.
bool StartedByServiceManager();

// Whether systemd is this machine's service manager (sd_booted).
bool SystemdRunning();

// Sends one notify message ("READY=1", "STOPPING=1", "STATUS=...") with
// sd_notify. No NOTIFY_SOCKET: nothing is sent and no error. A socket that
// cannot be reached is an error.
core::Error Notify(std::string_view state);

// The system's event log.
class EventLog {
 public:
  virtual ~EventLog() = default;
  virtual void Info(std::string_view text) = 0;
  virtual void Error(std::string_view text) = 0;
};

// The journal with the given identifier (SYSLOG_IDENTIFIER) and priorities
// info and err; syslog where no journal answers.
class Journal final : public EventLog {
 public:
  explicit Journal(std::string identifier);
  void Info(std::string_view text) override;
  void Error(std::string_view text) override;

 private:
  void send(int priority, std::string_view text);
  std::string identifier_;
};

// Keeps the events for tests.
class MemoryEventLog final : public EventLog {
 public:
  struct Event {
    bool error = false;
    std::string text;
  };
  void Info(std::string_view text) override;
  void Error(std::string_view text) override;
  std::vector<Event> Events() const;

 private:
  mutable std::mutex mu_;  // guards events_
  std::vector<Event> events_;
};

// While it lives, the given signals run onSignal (with the signal number) on
// a thread of its own instead of their default action. One watch at a time
// per process. The previous handlers come back when it is destroyed.
class SignalWatch {
 public:
  SignalWatch(std::initializer_list<int> signals, std::function<void(int)> onSignal);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  std::vector<int> signals_;
  std::vector<struct sigaction> previous_;
  int pipe_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace platform
