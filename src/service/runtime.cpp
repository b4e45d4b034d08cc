#include "src/service/runtime.h"

#include <csignal>
#include <thread>

#include <fmt/format.h>

#include "src/platform/desktop.h"
#include "src/service/install.h"
#include "src/service/units.h"

namespace service {

handler::handler(Options o) : o_(std::move(o)) {}

core::Error handler::notify(std::string_view state) {
  return o_.notify ? o_.notify(state) : platform::Notify(state);
}

void handler::info(std::string_view text) {
  if (o_.elog) o_.elog->Info(text);
}

void handler::error(std::string_view text) {
  if (o_.elog) o_.elog->Error(text);
}

void handler::Stop() {
  std::lock_guard l(mu_);
  stop_ = true;
  cv_.notify_all();
}

void handler::ready() {
  {
    std::lock_guard l(mu_);
    if (ready_ || stop_ || done_) return;
    ready_ = true;
    // Sent under the lock, so a stop's STOPPING=1 never comes before it.
    (void)notify("READY=1\nSTATUS=running");
  }
  info(fmt::format("{} started.", kDisplayName));
}

int handler::Execute() {
  (void)notify("STATUS=starting");
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::thread body([this, ctx = ctx] {
    core::Error err = o_.run(ctx, [this] { ready(); });
    std::lock_guard l(mu_);
    result_ = std::move(err);
    done_ = true;
    cv_.notify_all();
  });

  std::thread rollback;
  if (o_.ensureRollback) {
    rollback = std::thread([this] {
      if (auto err = o_.ensureRollback(o_.args)) {
        error(fmt::format("{} could not set up its rollback task: {}", kDisplayName, err.Text()));
      }
    });
  }

  int code = 0;
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return stop_ || done_; });
  if (stop_ && !done_) {
    // ready() sees stop_ from here on: nothing is sent after STOPPING=1.
    l.unlock();
    // Answered at once, also while the body is still building its objects.
    (void)notify(fmt::format("STOPPING=1\nEXTEND_TIMEOUT_USEC={}\nSTATUS=stopping", kStopHintUsec));
    cancel();
    l.lock();
    cv_.wait(l, [&] { return done_; });
    if (result_) {
      error(fmt::format("{} stopped with an error: {}", kDisplayName, result_.Text()));
    } else {
      info(fmt::format("{} stopped.", kDisplayName));
    }
    code = 0;
  } else if (result_) {
    l.unlock();
    error(fmt::format("{} stopped: {}", kDisplayName, result_.Text()));
    (void)notify("STOPPING=1\nSTATUS=failed");
    code = 1;
  } else {
    l.unlock();
    info(fmt::format("{} stopped.", kDisplayName));
    (void)notify("STOPPING=1");
    code = 0;
  }
  if (l.owns_lock()) l.unlock();
  cancel();
  body.join();
  if (rollback.joinable()) rollback.join();
  return code;
}

int RunService(const std::vector<std::string>& args, Body body) {
  platform::Journal journal{std::string(kName)};
  handler h({.run = std::move(body),
             .args = args,
             .elog = &journal,
             .notify = nullptr,
             .ensureRollback = [](const std::vector<std::string>& a) {
               // Without systemd as the init a unit would never be loaded.
               if (!platform::SystemdRunning()) return core::New("systemd is not running");
               return SystemInstaller().EnsureRollbackUnit(a);
             }});
  // systemd sends SIGHUP only for a reload, which this service does not have.
  std::signal(SIGHUP, SIG_IGN);
  platform::SignalWatch watch({SIGTERM, SIGINT}, [&h](int) { h.Stop(); });
  return h.Execute();
}

int ExitForRestart() {
  core::Error err = platform::Notify("READY=1");
  if (!err) err = platform::Notify("STOPPING=1");
  if (err) {
    platform::Journal journal{std::string(kName)};
    journal.Error(
        fmt::format("{} rolled back an update but could not restart: {}", kDisplayName, err.Text()));
  }
  return 1;
}

void HideConsole() {}

void ShowError(const std::string& message) { platform::ShowErrorDialog(std::string(kDisplayName), message); }

}  // namespace service
