#include "src/service/runtime.h"

#include <thread>

#include <fmt/format.h>

#include "src/platform/desktop.h"
#include "src/service/install.h"
#include "src/service/names.h"

namespace service {

using Phase = platform::ServiceReport::Phase;

handler::handler(Options o) : o_(std::move(o)) {}

core::Error handler::report(const platform::ServiceReport& r) {
  return (o_.reporter ? *o_.reporter : platform::ManagerReporter()).Report(r);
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
    // Sent under the lock, so a stop's report never comes before it.
    (void)report({.Now = Phase::Running});
  }
  info(fmt::format("{} started.", kDisplayName));
}

int handler::Execute() {
  (void)report({.Now = Phase::Starting});
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::jthread body([this, ctx = ctx] {
    core::Error err = o_.run(ctx, [this] { ready(); });
    std::lock_guard l(mu_);
    result_ = std::move(err);
    done_ = true;
    cv_.notify_all();
  });

  std::jthread rollback;
  if (o_.ensureRollback) {
    rollback = std::jthread([this] {
      if (auto err = o_.ensureRollback(o_.args)) {
        error(fmt::format("{} could not set up its rollback task: {}", kDisplayName, err.Text()));
      }
    });
  }

  int code = 0;
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return stop_ || done_; });
  if (stop_ && !done_) {
    // ready() sees stop_ from here on: nothing is reported after stopping.
    l.unlock();
    // Answered at once, also while the body is still building its objects.
    (void)report({.Now = Phase::Stopping, .WaitHint = kStopHint});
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
    (void)report({.Now = Phase::Stopped, .Failed = true});
    code = 1;
  } else {
    l.unlock();
    info(fmt::format("{} stopped.", kDisplayName));
    (void)report({.Now = Phase::Stopped, .Failed = false});
    code = 0;
  }
  if (l.owns_lock()) l.unlock();
  cancel();
  body.join();
  if (rollback.joinable()) rollback.join();
  return code;
}

int RunService(const std::vector<std::string>& args, Body body) {
  return platform::RunAsService([&] {
    auto events = platform::OpenEventLog(std::string(kName));
    handler h({.run = std::move(body),
               .args = args,
               .elog = events.get(),
               .reporter = nullptr,
               .ensureRollback = [](const std::vector<std::string>& a) {
                 // Without a running manager the task would never be taken.
                 if (!platform::ServiceManagerRunning())
                   return core::New("the service manager is not running");
                 return SystemInstaller().EnsureRollback(a);
               }});
    platform::StopRequests stops(platform::StopFrom::ServiceManager, [&h] { h.Stop(); });
    return h.Execute();
  });
}

int ExitForRestart() {
  return platform::RunAsService([] {
    auto& manager = platform::ManagerReporter();
    core::Error err = manager.Report({.Now = platform::ServiceReport::Phase::Running});
    if (!err) err = manager.Report({.Now = platform::ServiceReport::Phase::Stopped, .Failed = true});
    if (err) {
      if (auto events = platform::OpenEventLog(std::string(kName)))
        events->Error(
            fmt::format("{} rolled back an update but could not restart: {}", kDisplayName, err.Text()));
    }
    return 1;
  });
}

void HideConsole() { platform::HideConsole(); }

void ShowError(const std::string& message) { platform::ShowErrorDialog(std::string(kDisplayName), message); }

}  // namespace service
