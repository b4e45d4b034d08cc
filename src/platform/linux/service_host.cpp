// systemd's side of the service: the notify protocol, SIGTERM as the stop
// request (and SIGHUP for a console run), the journal.
#include <fcntl.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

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

// One notify message with sd_notify; no NOTIFY_SOCKET sends nothing.
core::Error notify(const std::string& state) {
  int r = sd_notify(0, state.c_str());
  if (r < 0) return ErrnoOf(-r, "sd_notify");
  return {};
}

class NotifyReporter final : public ServiceReporter {
 public:
  core::Error Report(const ServiceReport& r) override {
    using Phase = ServiceReport::Phase;
    switch (r.Now) {
      case Phase::Starting:
        return notify("STATUS=starting");
      case Phase::Running:
        return notify("READY=1\nSTATUS=running");
      case Phase::Stopping: {
        auto usec = std::chrono::duration_cast<std::chrono::microseconds>(r.WaitHint).count();
        return notify(fmt::format("STOPPING=1\nEXTEND_TIMEOUT_USEC={}\nSTATUS=stopping", usec));
      }
      case Phase::Stopped:
        return notify(r.Failed ? "STOPPING=1\nSTATUS=failed" : "STOPPING=1");
    }
    return {};
  }
};

// The journal under an identifier (SYSLOG_IDENTIFIER), syslog where no
// journal answers; under a fake root a file of the fake system.
class Journal final : public EventLog {
 public:
  explicit Journal(std::string identifier) : identifier_(std::move(identifier)) {}
  void Info(std::string_view text) override { send(LOG_INFO, text); }
  void Error(std::string_view text) override { send(LOG_ERR, text); }

 private:
  void send(int priority, std::string_view text) {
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
  std::string identifier_;
};

}  // namespace

bool StartedByServiceManager() {
  // systemd sets INVOCATION_ID for every unit it runs and NOTIFY_SOCKET for
  // a notify-type service, and a service's standard input is never a
  // terminal.
  return envSet("INVOCATION_ID") && envSet("NOTIFY_SOCKET") && isatty(STDIN_FILENO) != 1;
}

bool ServiceManagerRunning() {
  // sd_booted's own test, under the fake root when one is set.
  if (FakeRoot()) return access(SystemPath("/run/systemd/system").c_str(), F_OK) == 0;
  return sd_booted() > 0;
}

int RunAsService(const std::function<int()>& serve) { return serve(); }

ServiceReporter& ManagerReporter() {
  static NotifyReporter reporter;
  return reporter;
}

std::unique_ptr<EventLog> OpenEventLog(std::string source) {
  return std::make_unique<Journal>(std::move(source));
}

struct StopRequests::State {
  std::vector<int> signals;
  std::vector<struct sigaction> previous;
  bool ignoredHangUp = false;
  struct sigaction hangUp {};
  int pipe[2] = {-1, -1};
  std::jthread thread;
};

StopRequests::StopRequests(StopFrom from, std::function<void()> onStop) : state_(std::make_unique<State>()) {
  State& s = *state_;
  // SIGTERM is systemd's stop and the session's end; SIGINT is Ctrl+C.
  s.signals = {SIGTERM, SIGINT};
  if (from == StopFrom::Console) {
    // The terminal went away (a closed window, a dropped ssh session): stop
    // in order, with the final report pass, instead of dying mid-ticket.
    s.signals.push_back(SIGHUP);
  } else {
    // systemd sends SIGHUP only for a reload, which this service does not have.
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    s.ignoredHangUp = sigaction(SIGHUP, &ign, &s.hangUp) == 0;
  }
  if (pipe2(s.pipe, O_CLOEXEC) != 0) return;  // no watch: the signals keep their default action
  gSignalPipe.store(s.pipe[1]);
  s.thread = std::jthread([fd = s.pipe[0], onStop = std::move(onStop)] {
    unsigned char b = 0;
    for (;;) {
      ssize_t n = read(fd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == 0) return;  // a zero byte ends the watch
      if (onStop) onStop();
    }
  });
  for (int sig : s.signals) {
    struct sigaction sa {};
    sa.sa_handler = onWatchedSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    struct sigaction old {};
    sigaction(sig, &sa, &old);
    s.previous.push_back(old);
  }
}

StopRequests::~StopRequests() {
  State& s = *state_;
  for (size_t i = 0; i < s.previous.size(); ++i) sigaction(s.signals[i], &s.previous[i], nullptr);
  if (s.ignoredHangUp) sigaction(SIGHUP, &s.hangUp, nullptr);
  if (s.pipe[1] < 0) return;
  gSignalPipe.store(-1);
  unsigned char zero = 0;
  (void)!write(s.pipe[1], &zero, 1);
  if (s.thread.joinable()) s.thread.join();
  close(s.pipe[0]);
  close(s.pipe[1]);
}

void IgnoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace platform
