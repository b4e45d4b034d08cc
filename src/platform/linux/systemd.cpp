#include <fmt/format.h>

#include "src/core/text.h"
#include "src/platform/folders.h"
#include "src/platform/process.h"
#include "src/platform/service_manager.h"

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

namespace {
core::Error errorOf(const core::Result<std::string>& r) { return r ? core::Error() : r.error(); }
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

core::Error Systemd::Reload() { return errorOf(systemctl({"daemon-reload"})); }

core::Result<UnitStatus> Systemd::Status(std::string_view unit) {
  auto out = systemctl({"show", "--property=LoadState,ActiveState,SubState,InvocationID", std::string(unit)});
  if (!out) return core::Fail(out.error());
  return ParseUnitStatus(*out);
}

core::Error Systemd::Enable(std::string_view unit) {
  return errorOf(systemctl({"enable", std::string(unit)}));
}
core::Error Systemd::Disable(std::string_view unit) {
  return errorOf(systemctl({"disable", std::string(unit)}));
}
core::Error Systemd::Start(std::string_view unit) {
  return errorOf(systemctl({"start", "--no-block", std::string(unit)}));
}
core::Error Systemd::Stop(std::string_view unit) {
  return errorOf(systemctl({"stop", "--no-block", std::string(unit)}));
}
core::Error Systemd::ResetFailed(std::string_view unit) {
  return errorOf(systemctl({"reset-failed", std::string(unit)}));
}

}  // namespace platform
