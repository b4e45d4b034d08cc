#include <fmt/format.h>

#include "src/platform/service_manager.h"

namespace platform {

core::Error FakeServiceManager::record(const std::string& verb, std::string_view name) {
  // Called with mu_ held.
  calls_.push_back(fmt::format("{} {}", verb, name));
  auto it = failures_.find(verb);
  if (it == failures_.end()) return {};
  core::Error err = it->second;
  failures_.erase(it);
  return err;
}

core::Error FakeServiceManager::Install(const ServiceDefinition& def) {
  std::lock_guard l(mu_);
  auto& s = services_[def.Name];
  const bool existed = s.def.has_value();
  if (auto err = record("install", def.Name))
    return core::Wrap(existed ? "update the service" : "create the service", err);
  s.def = def;
  return {};
}

core::Result<Installation> FakeServiceManager::Installed(const ServiceDefinition& def) {
  std::lock_guard l(mu_);
  auto it = services_.find(def.Name);
  if (it == services_.end() || !it->second.def) return Installation::Missing;
  return *it->second.def == def ? Installation::Same : Installation::Different;
}

core::Error FakeServiceManager::Remove(std::string_view name) {
  std::lock_guard l(mu_);
  if (auto err = record("remove", name)) return err;
  auto it = services_.find(name);
  if (it == services_.end()) return {};
  it->second.def.reset();
  it->second.state = ServiceState::Stopped;
  return {};
}

core::Result<ServiceStatus> FakeServiceManager::Status(std::string_view name) {
  std::lock_guard l(mu_);
  auto it = services_.find(name);
  if (it == services_.end()) return ServiceStatus{};
  const Service& s = it->second;
  ServiceStatus st;
  st.Exists = s.def.has_value();
  st.State = s.state;
  st.Run = s.starts ? fmt::format("run-{}", s.starts) : "";
  return st;
}

core::Error FakeServiceManager::Start(std::string_view name) {
  std::lock_guard l(mu_);
  if (auto err = record("start", name)) return err;
  auto& s = services_[std::string(name)];
  if (!s.def) return core::New(fmt::format("the service {} does not exist", name));
  if (s.state == ServiceState::Running || s.state == ServiceState::StartPending) return {};
  switch (s.onStart) {
    case OnStart::Runs:
      s.starts++;
      s.state = ServiceState::Running;
      break;
    case OnStart::StopsAtOnce:
      s.starts++;
      s.state = ServiceState::Stopped;
      break;
    case OnStart::Refuses:
      return core::New(fmt::format("the service {} refused to start", name));
    case OnStart::Hangs:
      s.starts++;
      s.state = ServiceState::StartPending;
      break;
  }
  return {};
}

core::Error FakeServiceManager::Stop(std::string_view name) {
  std::lock_guard l(mu_);
  if (auto err = record("stop", name)) return err;
  services_[std::string(name)].state = ServiceState::Stopped;
  return {};
}

core::Error FakeServiceManager::InstallRollback(const RollbackDefinition& def) {
  std::lock_guard l(mu_);
  if (auto err = record("install-rollback", def.Service)) return err;
  services_[def.Service].rollback = def;
  return {};
}

core::Error FakeServiceManager::RemoveRollback(const RollbackDefinition& def) {
  std::lock_guard l(mu_);
  if (auto err = record("remove-rollback", def.Service)) return err;
  if (auto it = services_.find(def.Service); it != services_.end()) it->second.rollback.reset();
  return {};
}

void FakeServiceManager::SetOnStart(const std::string& name, OnStart what) {
  std::lock_guard l(mu_);
  services_[name].onStart = what;
}

void FakeServiceManager::SetState(const std::string& name, ServiceState s) {
  std::lock_guard l(mu_);
  auto& svc = services_[name];
  svc.state = s;
  if (s == ServiceState::Running) svc.starts++;
}

std::optional<ServiceDefinition> FakeServiceManager::Definition(const std::string& name) const {
  std::lock_guard l(mu_);
  auto it = services_.find(name);
  return it == services_.end() ? std::nullopt : it->second.def;
}

std::optional<RollbackDefinition> FakeServiceManager::Rollback(const std::string& service) const {
  std::lock_guard l(mu_);
  auto it = services_.find(service);
  return it == services_.end() ? std::nullopt : it->second.rollback;
}

std::vector<std::string> FakeServiceManager::Calls() const {
  std::lock_guard l(mu_);
  return calls_;
}

void FakeServiceManager::FailNext(const std::string& verb, core::Error err) {
  std::lock_guard l(mu_);
  failures_[verb] = std::move(err);
}

}  // namespace platform
