#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>

#include <fmt/format.h>

#include "src/platform/folders.h"
#include "src/platform/service_host.h"
#include "src/platform/sys_error.h"

namespace platform {

namespace {

bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// The write end of the active watch's pipe, for the signal handler.
std::atomic<int> gSignalPipe{-1};

extern "C" void onWatchedSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  int fd = gSignalPipe.load();
  if (fd >= 0) (void)!write(fd, &b, 1);
  errno = saved;
}

}  // namespace

bool StartedByServiceManager() {
  return envSet("INVOCATION_ID") && envSet("NOTIFY_SOCKET") && isatty(STDIN_FILENO) != 1;
}

bool SystemdRunning() {
  // sd_booted's own test, under the fake root when one is set.
  if (FakeRoot()) return access(SystemPath("/run/systemd/system").c_str(), F_OK) == 0;
  return sd_booted() > 0;
}

core::Error Notify(std::string_view state) {
  std::string s(state);
  int r = sd_notify(0, s.c_str());
  if (r < 0) return ErrnoOf(-r, "sd_notify");
  return {};
}

Journal::Journal(std::string identifier) : identifier_(std::move(identifier)) {}

void Journal::Info(std::string_view text) { send(LOG_INFO, text); }
void Journal::Error(std::string_view text) { send(LOG_ERR, text); }

void Journal::send(int priority, std::string_view text) {
  std::string t(text);
  if (FakeRoot()) {
    // A fake system's journal: one line per event in <root>/var/log/journal.
    std::string line = fmt::format("{} {}: {}\n", priority == LOG_ERR ? "err" : "info", identifier_, t);
    int fd = open(SystemPath("/var/log/journal").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!write(fd, line.data(), line.size());
      close(fd);
    }
    return;
  }
  int r = sd_journal_send("MESSAGE=%s", t.c_str(), "PRIORITY=%i", priority, "SYSLOG_IDENTIFIER=%s",
                          identifier_.c_str(), nullptr);
  if (r < 0) {
    openlog(identifier_.c_str(), LOG_PID, LOG_DAEMON);
    syslog(priority, "%s", t.c_str());
    closelog();
  }
}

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

SignalWatch::SignalWatch(std::initializer_list<int> signals, std::function<void(int)> onSignal)
    : signals_(signals) {
  if (pipe2(pipe_, O_CLOEXEC) != 0) return;  // no watch: the signals keep their default action
  gSignalPipe.store(pipe_[1]);
  thread_ = std::thread([fd = pipe_[0], onSignal = std::move(onSignal)] {
    unsigned char b = 0;
    for (;;) {
      ssize_t n = read(fd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == 0) return;  // a zero byte ends the watch
      if (onSignal) onSignal(b);
    }
  });
  for (int sig : signals_) {
    struct sigaction sa {};
    sa.sa_handler = onWatchedSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    struct sigaction old {};
    sigaction(sig, &sa, &old);
    previous_.push_back(old);
  }
}

SignalWatch::~SignalWatch() {
  for (size_t i = 0; i < previous_.size(); ++i) sigaction(signals_[i], &previous_[i], nullptr);
  if (pipe_[1] < 0) return;
  gSignalPipe.store(-1);
  unsigned char zero = 0;
  (void)!write(pipe_[1], &zero, 1);
  if (thread_.joinable()) thread_.join();
  close(pipe_[0]);
  close(pipe_[1]);
}

}  // namespace platform
