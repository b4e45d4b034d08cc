#include "src/platform/linux/systemd.h"

#include <cctype>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "src/core/context.h"
#include "src/platform/file.h"
#include "src/platform/folders.h"
#include "src/platform/path.h"
#include "src/platform/process.h"

namespace platform {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

UnitStatus ParseUnitStatus(std::string_view show) {
  std::map<std::string, std::string, std::less<>> kv;
  while (!show.empty()) {
    auto nl = show.find('\n');
    std::string_view line = show.substr(0, nl);
    show = nl == std::string_view::npos ? std::string_view() : show.substr(nl + 1);
    auto eq = line.find('=');
    if (eq != std::string_view::npos)
      kv[std::string(line.substr(0, eq))] = std::string(trim(line.substr(eq + 1)));
  }
  UnitStatus st;
  const std::string& load = kv["LoadState"];
  st.Exists = !load.empty() && load != "not-found";
  const std::string& active = kv["ActiveState"];
  if (active == "active" || active == "reloading") {
    st.State = ServiceState::Running;
  } else if (active == "activating") {
    // Between a failed run and the automatic restart the process is gone.
    st.State = kv["SubState"] == "auto-restart" ? ServiceState::Stopped : ServiceState::StartPending;
  } else if (active == "deactivating") {
    st.State = ServiceState::StopPending;
  } else {
    st.State = ServiceState::Stopped;
    st.Failed = active == "failed";
  }
  st.InvocationID = kv["InvocationID"];
  return st;
}

Systemd::Systemd(std::string unitDir, std::chrono::milliseconds timeout)
    : unitDir_(std::move(unitDir)), timeout_(timeout) {}

std::string Systemd::UnitDir() const {
  return unitDir_.empty() ? SystemPath("/etc/systemd/system") : unitDir_;
}

std::string Systemd::unitPath(const std::string& unit) const { return JoinPath(UnitDir(), unit); }

namespace {

core::Error errorOf(const core::Result<std::string>& r) { return r ? core::Error() : r.error(); }

// A unit file's text, or nullopt when there is none.
core::Result<std::optional<std::string>> readUnit(const std::string& path) {
  constexpr size_t kMaxUnit = 1 << 20;
  return ReadFile(path, kMaxUnit);
}

// Replaces a unit file durably; readable by everyone, as systemd's own are.
core::Error writeUnit(const std::string& path, std::string_view text) {
  const std::string dir = DirOf(path);
  if (auto err = MakeDirs(dir, FolderAccess::Public)) return core::Wrap(fmt::format("create {}", dir), err);
  auto err = WriteFileAtomic(path, text,
                             {.TempPattern = path + ".*", .Access = FileAccess::Public, .Replace = nullptr});
  // A folder that cannot be flushed leaves the new content in place.
  auto* failed = core::As<WriteFileError>(err);
  if (failed && failed->At == WriteFileError::Step::FlushFolder) return {};
  if (err) return core::Wrap(fmt::format("write {}", path), err);
  return {};
}

}  // namespace

core::Result<std::string> Systemd::systemctl(const std::vector<std::string>& args) {
  // A fake system's systemctl is its own, never the machine's.
  std::vector<std::string> argv{FakeRoot() ? SystemPath("/usr/bin/systemctl") : std::string("systemctl")};
  argv.insert(argv.end(), args.begin(), args.end());
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), timeout_);
  auto res = RunProcess(ctx, argv);
  cancel();
  std::string first = args.empty() ? std::string() : args[0];
  if (!res) return core::Fail(core::Wrap("systemctl " + first, res.error()));
  if (res->ExitCode != 0) {
    return core::Fail(
        core::New(fmt::format("systemctl {}: exit status {}: {}", first, res->ExitCode, trim(res->Output))));
  }
  return std::move(res->Output);
}

core::Result<UnitStatus> Systemd::unitStatus(const std::string& unit) {
  auto out = systemctl({"show", "--property=LoadState,ActiveState,SubState,InvocationID", unit});
  if (!out) return core::Fail(out.error());
  return ParseUnitStatus(*out);
}

core::Result<ServiceStatus> Systemd::Status(std::string_view name) {
  auto st = unitStatus(ServiceUnitName(name));
  if (!st) return core::Fail(st.error());
  return ServiceStatus{.Exists = st->Exists, .State = st->State, .Run = st->InvocationID};
}

core::Result<Installation> Systemd::Installed(const ServiceDefinition& def) {
  auto text = readUnit(unitPath(ServiceUnitName(def.Name)));
  if (!text) return core::Fail(text.error());
  if (!*text) return Installation::Missing;
  return **text == ServiceUnit(def) ? Installation::Same : Installation::Different;
}

core::Error Systemd::Install(const ServiceDefinition& def) {
  const std::string unit = ServiceUnitName(def.Name);
  const std::string path = unitPath(unit);
  auto current = readUnit(path);
  bool exists = current && *current;
  if (!exists) {
    // Loaded from elsewhere (a unit folder of its own) still counts.
    auto st = unitStatus(unit);
    exists = st && st->Exists;
  }
  const char* step = exists ? "update the service" : "create the service";
  const std::string text = ServiceUnit(def);
  if (!(current && *current && **current == text)) {
    if (auto err = writeUnit(path, text)) return core::Wrap(step, err);
  }
  if (auto err = errorOf(systemctl({"daemon-reload"}))) return core::Wrap(step, err);
  if (auto err = errorOf(systemctl({"enable", unit}))) return core::Wrap("enable the service", err);
  return {};
}

core::Error Systemd::Remove(std::string_view name) {
  const std::string unit = ServiceUnitName(name);
  if (auto err = errorOf(systemctl({"disable", unit}))) return err;
  if (auto err = RemoveFile(unitPath(unit)); err && !IsNotExist(err)) return err;
  if (auto err = errorOf(systemctl({"daemon-reload"}))) return err;
  // A unit that is gone may still be remembered as failed.
  (void)systemctl({"reset-failed", unit});
  return {};
}

core::Error Systemd::Start(std::string_view name) {
  const std::string unit = ServiceUnitName(name);
  auto st = unitStatus(unit);
  if (!st) return st.error();
  // A unit that hit its start limit refuses to start until this is cleared.
  if (st->Failed) {
    if (auto err = errorOf(systemctl({"reset-failed", unit}))) return err;
  }
  return errorOf(systemctl({"start", "--no-block", unit}));
}

core::Error Systemd::Stop(std::string_view name) {
  return errorOf(systemctl({"stop", "--no-block", ServiceUnitName(name)}));
}

core::Error Systemd::InstallRollback(const RollbackDefinition& def) {
  const std::string path = unitPath(RollbackUnitName(def.Service));
  const std::string text = RollbackUnit(def);
  auto current = readUnit(path);
  if (current && *current && **current == text) return {};
  if (auto err = writeUnit(path, text)) return err;
  return errorOf(systemctl({"daemon-reload"}));
}

core::Error Systemd::RemoveRollback(const RollbackDefinition& def) {
  const std::string unit = RollbackUnitName(def.Service);
  const std::string path = unitPath(unit);
  auto st = unitStatus(unit);
  if (!Exists(path) && !(st && st->Exists)) return {};
  // It may be in its pause before starting the service again.
  if (st && st->Exists && st->State != ServiceState::Stopped) (void)systemctl({"stop", "--no-block", unit});
  if (auto err = RemoveFile(path); err && !IsNotExist(err))
    return core::Wrap("delete the rollback unit", err);
  if (auto err = errorOf(systemctl({"daemon-reload"}))) return core::Wrap("delete the rollback unit", err);
  return {};
}

ServiceManager& SystemServiceManager() {
  static Systemd manager;
  return manager;
}

}  // namespace platform
