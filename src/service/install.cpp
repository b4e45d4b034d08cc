#include "src/service/install.h"

#include <memory>

#include <fmt/format.h>

#include "src/config/file.h"
#include "src/config/fsretry.h"
#include "src/core/json.h"
#include "src/core/text.h"
#include "src/crypto/crypto.h"
#include "src/platform/executable.h"
#include "src/platform/file.h"
#include "src/platform/folders.h"
#include "src/platform/path.h"
#include "src/platform/process.h"
#include "src/platform/sys_error.h"
#include "src/service/names.h"
#include "src/update/program_version.h"
#include "src/update/version.h"

namespace service {

namespace {

using platform::ServiceState;

const std::string kService(kName);

}  // namespace

core::Result<std::string> DefaultProgramDir() {
  auto base = platform::ProgramFilesFolder();
  if (!base) return core::Fail(core::Wrap("find the program folder", base.error()));
  return *base + "/Quorvel/Rudovovov";
}

Installer SystemInstaller() {
  static platform::SystemElevation elevation;
  Installer in;
  in.Manager = &platform::SystemServiceManager();
  in.Elevation = &elevation;
  return in;
}

core::Result<std::string> Installer::programPath() const {
  return ProgramPath ? ProgramPath() : platform::ExecutablePath();
}

core::Result<std::string> Installer::InstalledExe() const {
  auto dir = ProgramDir.empty() ? DefaultProgramDir() : core::Result<std::string>(ProgramDir);
  if (!dir) return dir;
  return platform::JoinPath(*dir, std::string(kName) + std::string(platform::ExeSuffix()));
}

core::Result<platform::ServiceDefinition> Installer::definition(const std::vector<std::string>& args) const {
  auto installed = InstalledExe();
  if (!installed) return core::Fail(installed.error());
  return platform::ServiceDefinition{.Name = kService,
                                     .DisplayName = std::string(kDisplayName),
                                     .Description = std::string(kDescription),
                                     .Program = *installed,
                                     .Args = args};
}

core::Result<platform::RollbackDefinition> Installer::rollback(const std::vector<std::string>& args) const {
  auto installed = InstalledExe();
  if (!installed) return core::Fail(installed.error());
  std::vector<std::string> all{"recover-update"};
  all.insert(all.end(), args.begin(), args.end());
  return platform::RollbackDefinition{.Name = std::string(kRollbackName),
                                      .Description = std::string(kRollbackDescription),
                                      .Service = kService,
                                      .ServiceDisplayName = std::string(kDisplayName),
                                      .Program = update::PreviousPath(*installed),
                                      .Args = std::move(all)};
}

core::Result<Installer::Query> Installer::queryService(const platform::ServiceDefinition& def) {
  auto st = Manager->Status(kService);
  if (!st) return core::Fail(core::Wrap("open the service", st.error()));
  Query q;
  if (auto installed = Manager->Installed(def)) q.Installed = *installed;
  q.Exists = st->Exists || (q.Installed && *q.Installed != platform::Installation::Missing);
  q.Running = st->State == ServiceState::Running;
  return q;
}

bool Installer::installedNewer(const std::string& installed, const std::string& version) {
  if (!platform::Exists(installed)) return false;
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kVersionWait);
  std::string v =
      ProgramVersion ? ProgramVersion(ctx, installed, {}) : update::ProgramVersion(ctx, installed, {});
  cancel();
  return !v.empty() && update::Newer(v, version);
}

core::Error Installer::Setup(const std::vector<std::string>& args, const std::string& version) {
  auto program = programPath();
  if (!program) return program.error();
  auto def = definition(args);
  if (!def) return def.error();
  const std::string& installed = def->Program;
  auto q = queryService(*def);
  if (!q) return q.error();
  bool current = sameContent(*program, installed) || installedNewer(installed, version);
  if (q->Exists && q->Running && current && q->Installed == platform::Installation::Same) return {};
  if (Elevation->IsElevated()) return Install(args, version);
  std::vector<std::string> elevated{"install"};
  elevated.insert(elevated.end(), args.begin(), args.end());
  auto run = runElevated(elevated);
  if (!run) return run.error();
  if (run->ExitCode != 0)
    return core::Make<ElevatedFailure>(run->ExitCode, std::string(core::TrimSpace(run->Output)),
                                       run->ShownItself);
  return {};
}

core::Error Installer::Install(const std::vector<std::string>& args, const std::string& version) {
  if (!Elevation->IsElevated()) return ErrNeedsAdmin;
  auto program = programPath();
  if (!program) return program.error();
  auto def = definition(args);
  if (!def) return def.error();
  const std::string& installed = def->Program;
  auto q = queryService(*def);
  if (!q) return q.error();

  bool newer = installedNewer(installed, version);
  bool fileChanges = !newer && !sameContent(*program, installed);
  // Judged only when the installed configuration can be read.
  bool configChanges = q->Installed == platform::Installation::Different;
  if (q->Exists && (fileChanges || configChanges)) {
    if (auto err = stopAndWait()) return err;
  }
  // A newer installed copy (after a self-update) is never replaced.
  if (fileChanges) {
    if (auto err = copyExe(*program, installed)) return err;
  }
  // The manager's error names its step.
  if (auto err = Manager->Install(*def)) return err;
  return startAndWait();
}

core::Error Installer::stopAndWait() {
  auto st = Manager->Status(kService);
  if (!st) return core::Wrap("read the service", st.error());
  if (st->State == ServiceState::Stopped) return {};
  if (st->State != ServiceState::StopPending) {
    if (auto err = Manager->Stop(kService)) return core::Wrap("stop the service", err);
  }
  return waitState(ServiceState::Stopped, st->Run);
}

core::Error Installer::startAndWait() {
  auto st = Manager->Status(kService);
  if (!st) return core::Wrap("read the service", st.error());
  if (st->State == ServiceState::StopPending) {
    if (auto err = waitState(ServiceState::Stopped, st->Run)) return err;
    st = Manager->Status(kService);
    if (!st) return core::Wrap("read the service", st.error());
  }
  if (st->State == ServiceState::Running) return {};
  if (st->State == ServiceState::StartPending) return waitState(ServiceState::Running, "");
  if (auto err = Manager->Start(kService)) return core::Wrap("start the service", err);
  return waitState(ServiceState::Running, st->Run);
}

core::Error Installer::waitState(ServiceState want, const std::string& before) {
  auto mono = Mono ? Mono : core::SystemMono();
  auto sleep = Sleep ? Sleep : core::RealSleep();
  const auto deadline = mono() + kStateWait;
  for (;;) {
    auto st = Manager->Status(kService);
    if (!st) return core::Wrap("read the service", st.error());
    if (st->State == want) return {};
    // Stopped again after a run that began since the start request (a
    // stopped state with the old run is the request not yet taken).
    if (want == ServiceState::Running && st->State == ServiceState::Stopped && st->Run != before) {
      std::string logDir = LogDir;
      if (logDir.empty()) {
        auto p = config::DefaultPath();
        logDir = p ? platform::DirOf(*p) : platform::SystemPath("/var/lib/Quorvel/Rudovovov");
      }
      return core::New(fmt::format("the service stopped right after it started; see the log in {}", logDir));
    }
    if (mono() >= deadline) {
      return core::New(fmt::format("the service did not reach state {} within {}s", static_cast<int>(want),
                                   kStateWait.count()));
    }
    (void)sleep(core::Context::Background(), kStatePoll);  // never cut short: no error
  }
}

core::Result<bool> Installer::Stopped() {
  auto st = Manager->Status(kService);
  if (!st) return core::Fail(core::Wrap("read the service", st.error()));
  if (!st->Exists) return false;
  return st->State == ServiceState::Stopped;
}

core::Error Installer::Start() {
  auto st = Manager->Status(kService);
  if (!st) return core::Wrap("open the service", st.error());
  if (!st->Exists)
    return core::Wrap("open the service", core::New(fmt::format("{} is not installed", kService)));
  return startAndWait();
}

core::Error Installer::Uninstall(const std::vector<std::string>& args,
                                 const std::function<core::Error()>& purge) {
  if (!Elevation->IsElevated()) {
    auto run = runElevated(args);
    if (!run) return run.error();
    if (run->ExitCode != 0)
      return core::Make<ElevatedFailure>(run->ExitCode, std::string(core::TrimSpace(run->Output)),
                                         run->ShownItself);
    return {};
  }
  auto def = definition({});
  if (!def) return def.error();
  auto q = queryService(*def);
  if (!q) return q.error();
  if (q->Exists) {
    core::Error stopErr = stopAndWait();
    if (auto err = Manager->Remove(kService)) return core::Wrap("delete the service", err);
    if (stopErr) return stopErr;
  }
  if (auto err = DeleteRollback()) return err;

  auto installed = InstalledExe();
  if (!installed) return installed.error();
  std::vector<std::string> files = update::Siblings(*installed);
  files.push_back(*installed);
  // Uninstalling from the installed copy itself: that file is running.
  auto running = programPath();
  for (const auto& f : files) {
    if (auto err = removeExe(f, running ? *running : std::string())) return err;
  }
  // Only emptied folders go.
  std::string dir = platform::DirOf(*installed);
  (void)platform::RemoveEmptyDir(dir);
  (void)platform::RemoveEmptyDir(platform::DirOf(dir));
  if (purge) return purge();
  return {};
}

core::Error Installer::EnsureRollback(const std::vector<std::string>& args) {
  auto def = rollback(args);
  if (!def) return def.error();
  return Manager->InstallRollback(*def);
}

core::Error Installer::DeleteRollback() {
  auto def = rollback({});
  if (!def) return def.error();
  return Manager->RemoveRollback(*def);
}

core::Result<platform::ElevatedRun> Installer::runElevated(const std::vector<std::string>& args) {
  auto program = programPath();
  if (!program) return core::Fail(program.error());
  auto run = Elevation->Run(*program, args);
  if (!run) return core::Fail(core::Wrap("start elevated", run.error()));
  if (run->Declined) return core::Fail(ErrDeclined);
  return run;
}

std::string ElevatedFailure::Text() const {
  std::string base = ErrElevatedFailed.Text();
  return Output.empty() ? base : base + ": " + Output;
}

core::Result<std::string> fileHash(const std::string& path) {
  auto in = platform::OpenRead(path);
  if (!in) return core::Fail(in.error());
  crypto::Sha256 md;
  if (auto err = in->ReadAll([&](std::string_view b) {
        md.Update(b);
        return core::Error();
      }))
    return core::Fail(err);
  const crypto::Digest digest = md.Final();
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

bool sameContent(const std::string& a, const std::string& b) {
  auto ha = fileHash(a);
  auto hb = fileHash(b);
  return ha && hb && *ha == *hb;
}

core::Error copyExe(const std::string& source, const std::string& target) {
  std::string dir = platform::DirOf(target);
  if (auto err = platform::MakeDirs(dir, platform::FolderAccess::Public))
    return core::Wrap(fmt::format("create {}", dir), err);
  auto in = platform::OpenRead(source);
  if (!in) return in.error();
  std::string tmp = target + ".new";
  // Created anew, never through a file or link planted at that name.
  if (auto err = platform::RemoveFile(tmp); err && !platform::IsNotExist(err))
    return core::Wrap(fmt::format("write {}", tmp), err);
  auto out = platform::CreateNew(tmp, platform::FileAccess::Program);
  if (!out) return core::Wrap(fmt::format("write {}", tmp), out.error());
  core::Error err = in->ReadAll([&](std::string_view b) { return out->Write(b); });
  if (!err) err = out->SetAccess(platform::FileAccess::Program);
  if (!err) err = out->Sync();
  if (auto cerr = out->Close(); cerr && !err) err = cerr;
  if (err) {
    (void)platform::RemoveFile(tmp);
    return core::Wrap(fmt::format("write {}", tmp), err);
  }
  if (auto rerr = fsretry::Rename(tmp, target)) {
    (void)platform::RemoveFile(tmp);
    return core::Wrap(fmt::format("replace {}", target), rerr);
  }
  (void)platform::SyncDir(dir);
  return {};
}

core::Error removeExe(const std::string& path, const std::string& running) {
  if (!running.empty() && platform::SamePath(path, running)) {
    // Its errors already name the file ("move … aside: …").
    auto err = platform::RetireRunningProgram(path);
    return err && !platform::IsNotExist(err) ? err : core::Error();
  }
  auto err = fsretry::Do([&] { return platform::RemoveFile(path); });
  if (err && !platform::IsNotExist(err)) return core::Wrap(fmt::format("remove {}", path), err);
  return {};
}

}  // namespace service
