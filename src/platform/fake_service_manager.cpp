#include <dirent.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "src/platform/service_manager.h"

namespace platform {

FakeServiceManager::FakeServiceManager(std::string unitDir) : unitDir_(std::move(unitDir)) {}

bool FakeServiceManager::fileExists(const std::string& unit) const {
  struct stat st;
  return stat((unitDir_ + "/" + unit).c_str(), &st) == 0;
}

void FakeServiceManager::record(const std::string& call) {
  if (BeforeCall) BeforeCall(call);
  std::lock_guard l(mu_);
  calls_.push_back(call);
}

core::Error FakeServiceManager::Reload() {
  record("reload");
  std::lock_guard l(mu_);
  if (DIR* d = opendir(unitDir_.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.ends_with(".service")) units_[name];
    }
    closedir(d);
  }
  for (auto& [name, u] : units_) u.loaded = fileExists(name);
  return {};
}

core::Result<UnitStatus> FakeServiceManager::Status(std::string_view unit) {
  std::lock_guard l(mu_);
  auto it = units_.find(unit);
  if (it == units_.end()) return UnitStatus{};
  const Unit& u = it->second;
  UnitStatus st;
  st.Exists = u.loaded;
  st.State = u.state;
  st.Failed = u.failed;
  st.InvocationID = u.starts ? fmt::format("run-{}", u.starts) : "";
  return st;
}

core::Error FakeServiceManager::Enable(std::string_view unit) {
  record(fmt::format("enable {}", unit));
  std::lock_guard l(mu_);
  auto& u = units_[std::string(unit)];
  if (!u.loaded) return core::New(fmt::format("Unit {} does not exist.", unit));
  u.enabled = true;
  return {};
}

core::Error FakeServiceManager::Disable(std::string_view unit) {
  record(fmt::format("disable {}", unit));
  std::lock_guard l(mu_);
  units_[std::string(unit)].enabled = false;
  return {};
}

core::Error FakeServiceManager::Start(std::string_view unit) {
  record(fmt::format("start {}", unit));
  std::lock_guard l(mu_);
  auto& u = units_[std::string(unit)];
  if (!u.loaded) return core::New(fmt::format("Unit {} not found.", unit));
  if (u.state == ServiceState::Running || u.state == ServiceState::StartPending) return {};
  switch (u.onStart) {
    case OnStart::Runs:
      u.starts++;
      u.state = ServiceState::Running;
      u.failed = false;
      break;
    case OnStart::StopsAtOnce:
      u.starts++;
      u.state = ServiceState::Stopped;
      u.failed = true;
      break;
    case OnStart::Refuses:
      return core::New(fmt::format("Job for {} failed.", unit));
    case OnStart::Hangs:
      u.starts++;
      u.state = ServiceState::StartPending;
      break;
  }
  return {};
}

core::Error FakeServiceManager::Stop(std::string_view unit) {
  record(fmt::format("stop {}", unit));
  std::lock_guard l(mu_);
  auto& u = units_[std::string(unit)];
  u.state = ServiceState::Stopped;
  return {};
}

core::Error FakeServiceManager::ResetFailed(std::string_view unit) {
  record(fmt::format("reset-failed {}", unit));
  std::lock_guard l(mu_);
  units_[std::string(unit)].failed = false;
  return {};
}

void FakeServiceManager::SetOnStart(const std::string& unit, OnStart what) {
  std::lock_guard l(mu_);
  units_[unit].onStart = what;
}

void FakeServiceManager::SetState(const std::string& unit, ServiceState s, bool failed) {
  std::lock_guard l(mu_);
  auto& u = units_[unit];
  u.state = s;
  u.failed = failed;
  if (s == ServiceState::Running) u.starts++;
}

bool FakeServiceManager::Enabled(const std::string& unit) const {
  std::lock_guard l(mu_);
  auto it = units_.find(unit);
  return it != units_.end() && it->second.enabled;
}

std::vector<std::string> FakeServiceManager::Calls() const {
  std::lock_guard l(mu_);
  return calls_;
}

}  // namespace platform
