#include "src/app/purge.h"

#include <vector>

#include <fmt/format.h>

#include "src/app/clients.h"
#include "src/platform/file.h"
#include "src/platform/folders.h"
#include "src/platform/path.h"
#include "src/platform/sealer.h"
#include "src/station/state/store.h"

namespace app {

namespace {

constexpr std::chrono::seconds kUnlinkLimit{10};

// An error whose text is the texts of errs, one per line; the first stays
// reachable.
core::Error join(const std::vector<core::Error>& errs) {
  if (errs.empty()) return {};
  std::string text;
  for (const auto& e : errs) {
    if (!text.empty()) text += "\n";
    text += e.Text();
  }
  return core::WrapText(std::move(text), errs.front());
}

}  // namespace

void unlinkSaved(const std::shared_ptr<config::File>& file, const std::string& version,
                 const core::LogFunc& log) {
  auto store = station::OpenStore(file, std::make_shared<platform::MachineSealer>(), log);
  if (!store || !(*store)->HasConfig()) return;
  auto cfg = station::LoadCredentials(**store);
  if (!cfg) {
    core::Logf(log, "purge: saved station not unlinked: {}", cfg.error().Text());
    return;
  }
  auto client = newStationClient(version);
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kUnlinkLimit);
  core::Error err = client.Client->Unlink(ctx, {cfg->StationID, cfg->APIBaseURL, cfg->StationToken});
  cancel();
  if (err) {
    core::Logf(log, "purge: unlink on the server failed: {}", err.Text());
  } else {
    core::Logf(log, "purge: station {} unlinked", cfg->StationID);
  }
}

core::Error Purge(const std::string& configPath, const std::string& version, const core::LogFunc& log) {
  std::string path = configPath;
  if (path.empty()) {
    auto def = config::DefaultPath();
    if (!def) return def.error();
    path = *def;
  }
  auto file = std::make_shared<config::File>(path);
  unlinkSaved(file, version, log ? log : core::LogFunc([](std::string_view) {}));

  std::vector<core::Error> errs;
  auto remove = [&](const std::string& p) {
    if (auto err = platform::RemoveFile(p); err && !platform::IsNotExist(err)) errs.push_back(err);
  };
  remove(path);
  remove(path + ".lock");
  const std::string dir = file->Dir();
  // The damaged copies kept aside hold the same sealed token and ledger.
  const std::string damaged = platform::BaseOf(path) + ".damaged-";
  if (auto names = platform::ListDir(dir)) {
    for (const auto& n : *names) {
      bool temp = n.starts_with(".config-") && n.ends_with(".tmp") && n.size() >= 12;
      if (temp || n.starts_with(damaged)) remove(platform::JoinPath(dir, n));
    }
  } else if (!platform::IsNotExist(names.error())) {
    errs.push_back(names.error());
  }
  const std::string logPath = platform::JoinPath(dir, "quorvel-rudovovov.log");
  remove(logPath);
  for (int i = 1; i <= 2; ++i) remove(fmt::format("{}.{}", logPath, i));
  (void)platform::RemoveEmptyDir(dir);  // only an emptied folder goes
  // The service's sealing secret goes too (after the unlink, which needed
  // it): nothing sealed on this PC is left to open.
  // (None where the system keeps the keys itself: DPAPI on Windows.)
  if (const std::string key = platform::MachineSealKeyPath(); platform::IsElevated() && !key.empty()) {
    remove(key);
    (void)platform::RemoveEmptyDir(platform::DirOf(key));
  }
  return join(errs);
}

}  // namespace app
