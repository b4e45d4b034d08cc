#include "src/service/install.h"

#include <memory>

#include <fmt/format.h>

#include "src/config/file.h"
#include "src/crypto/crypto.h"
#include "src/config/fsretry.h"
#include "src/core/json.h"
#include "src/core/text.h"
#include "src/platform/file.h"
#include "src/platform/folders.h"
#include "src/platform/process.h"
#include "src/platform/sys_error.h"
#include "src/service/linux/units.h"
#include "src/update/program_version.h"
#include "src/update/version.h"

namespace service {

namespace {

using platform::ServiceState;

std::string parentOf(const std::string& path) { return platform::DirOf(path); }

// A small text file, or nullopt when it does not exist.
core::Result<std::optional<std::string>> readFile(const std::string& path) {
  constexpr size_t kMaxText = 1 << 20;
  return platform::ReadFile(path, kMaxText);
}

}  // namespace

std::string DefaultProgramDir() { return platform::SystemPath("/opt/Quorvel/Rudovovov"); }

Installer SystemInstaller() {
  static platform::Systemd manager;
  static platform::SystemElevation elevation;
  Installer in;
  in.Manager = &manager;
  in.Elevation = &elevation;
  return in;
}

std::string Installer::programDir() const { return ProgramDir.empty() ? DefaultProgramDir() : ProgramDir; }

core::Result<std::string> Installer::programPath() const {
  return ProgramPath ? ProgramPath() : platform::ExecutablePath();
}

core::Result<std::string> Installer::InstalledExe() const { return programDir() + "/" + std::string(kName); }

std::string Installer::unitPath(std::string_view unit) const {
  return Manager->UnitDir() + "/" + std::string(unit);
}

core::Result<Installer::Query> Installer::queryService() {
  auto st = Manager->Status(kUnit);
  if (!st) return core::Fail(core::Wrap("open the service", st.error()));
  Query q;
  auto text = readFile(unitPath(kUnit));
  q.Exists = st->Exists || (text && *text);
  q.Running = st->State == ServiceState::Running;
  if (text && *text) q.Unit = **text;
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
  auto installed = InstalledExe();
  if (!installed) return installed.error();
  auto q = queryService();
  if (!q) return q.error();
  bool current = sameContent(*program, *installed) || installedNewer(*installed, version);
  if (q->Exists && q->Running && current && q->Unit == ServiceUnit(*installed, args)) return {};
  if (Elevation->IsElevated()) return Install(args, version);
  std::vector<std::string> elevated{"install"};
  elevated.insert(elevated.end(), args.begin(), args.end());
  auto run = runElevated(elevated);
  if (!run) return run.error();
  if (run->ExitCode != 0)
    return core::Make<ElevatedFailure>(run->ExitCode, std::string(core::TrimSpace(run->Output)));
  return {};
}

core::Error Installer::Install(const std::vector<std::string>& args, const std::string& version) {
  if (!Elevation->IsElevated()) return ErrNeedsAdmin;
  auto program = programPath();
  if (!program) return program.error();
  auto installed = InstalledExe();
  if (!installed) return installed.error();
  auto q = queryService();
  if (!q) return q.error();

  const std::string unit = ServiceUnit(*installed, args);
  bool newer = installedNewer(*installed, version);
  bool fileChanges = !newer && !sameContent(*program, *installed);
  bool configChanges = !q->Unit.empty() && q->Unit != unit;
  if (q->Exists && (fileChanges || configChanges)) {
    if (auto err = stopAndWait()) return err;
  }
  // A newer installed copy (after a self-update) is never replaced.
  if (fileChanges) {
    if (auto err = copyExe(*program, *installed)) return err;
  }
  if (q->Unit != unit) {
    if (auto err = writeFileAtomic(unitPath(kUnit), unit, platform::FileAccess::Public)) {
      return core::Wrap(q->Exists ? "update the service" : "create the service", err);
    }
  }
  if (auto err = Manager->Reload())
    return core::Wrap(q->Exists ? "update the service" : "create the service", err);
  if (auto err = Manager->Enable(kUnit)) return core::Wrap("enable the service", err);
  return startAndWait();
}

core::Error Installer::stopAndWait() {
  auto st = Manager->Status(kUnit);
  if (!st) return core::Wrap("read the service", st.error());
  if (st->State == ServiceState::Stopped) return {};
  if (st->State != ServiceState::StopPending) {
    if (auto err = Manager->Stop(kUnit)) return core::Wrap("stop the service", err);
  }
  return waitState(ServiceState::Stopped, st->InvocationID);
}

core::Error Installer::startAndWait() {
  auto st = Manager->Status(kUnit);
  if (!st) return core::Wrap("read the service", st.error());
  if (st->State == ServiceState::StopPending) {
    if (auto err = waitState(ServiceState::Stopped, st->InvocationID)) return err;
    st = Manager->Status(kUnit);
    if (!st) return core::Wrap("read the service", st.error());
  }
  if (st->State == ServiceState::Running) return {};
  if (st->State == ServiceState::StartPending) return waitState(ServiceState::Running, "");
  // A unit that hit its start limit refuses to start until this is cleared.
  if (st->Failed) {
    if (auto err = Manager->ResetFailed(kUnit)) return core::Wrap("start the service", err);
  }
  if (auto err = Manager->Start(kUnit)) return core::Wrap("start the service", err);
  return waitState(ServiceState::Running, st->InvocationID);
}

core::Error Installer::waitState(ServiceState want, const std::string& before) {
  auto mono = Mono ? Mono : core::SystemMono();
  auto sleep = Sleep ? Sleep : core::RealSleep();
  const auto deadline = mono() + kStateWait;
  for (;;) {
    auto st = Manager->Status(kUnit);
    if (!st) return core::Wrap("read the service", st.error());
    if (st->State == want) return {};
    // Stopped again after a run that began since the start request (a
    // stopped state with the old invocation is the request not yet taken).
    if (want == ServiceState::Running && st->State == ServiceState::Stopped && st->InvocationID != before) {
      std::string logDir = LogDir;
      if (logDir.empty()) {
        auto p = config::DefaultPath();
        logDir = p ? parentOf(*p) : platform::SystemPath("/var/lib/Quorvel/Rudovovov");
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
  auto st = Manager->Status(kUnit);
  if (!st) return core::Fail(core::Wrap("read the service", st.error()));
  if (!st->Exists) return false;
  return st->State == ServiceState::Stopped;
}

core::Error Installer::Start() {
  auto st = Manager->Status(kUnit);
  if (!st) return core::Wrap("open the service", st.error());
  if (!st->Exists)
    return core::Wrap("open the service", core::New(fmt::format("{} is not installed", kUnit)));
  return startAndWait();
}

core::Error Installer::Uninstall(const std::vector<std::string>& args,
                                 const std::function<core::Error()>& purge) {
  if (!Elevation->IsElevated()) {
    auto run = runElevated(args);
    if (!run) return run.error();
    if (run->ExitCode != 0)
      return core::Make<ElevatedFailure>(run->ExitCode, std::string(core::TrimSpace(run->Output)));
    return {};
  }
  auto q = queryService();
  if (!q) return q.error();
  if (q->Exists) {
    core::Error stopErr = stopAndWait();
    core::Error delErr = Manager->Disable(kUnit);
    if (!delErr) {
      if (auto err = platform::RemoveFile(unitPath(kUnit)); err && !platform::IsNotExist(err)) delErr = err;
    }
    if (!delErr) delErr = Manager->Reload();
    (void)Manager->ResetFailed(kUnit);  // a unit that is gone may still be remembered as failed
    if (delErr) return core::Wrap("delete the service", delErr);
    if (stopErr) return stopErr;
  }
  if (auto err = DeleteRollbackUnit()) return err;

  auto installed = InstalledExe();
  if (!installed) return installed.error();
  std::vector<std::string> files = update::Siblings(*installed);
  files.push_back(*installed);
  for (const auto& f : files) {
    if (auto err = removeExe(f)) return err;
  }
  // Only emptied folders go.
  std::string dir = parentOf(*installed);
  (void)platform::RemoveEmptyDir(dir);
  (void)platform::RemoveEmptyDir(parentOf(dir));
  if (purge) return purge();
  return {};
}

core::Error Installer::EnsureRollbackUnit(const std::vector<std::string>& args) {
  auto installed = InstalledExe();
  if (!installed) return installed.error();
  std::string text = RollbackUnit(update::PreviousPath(*installed), args);
  std::string path = unitPath(kRollbackUnit);
  auto cur = readFile(path);
  if (cur && *cur && **cur == text) return {};
  if (auto err = writeFileAtomic(path, text, platform::FileAccess::Public)) return err;
  return Manager->Reload();
}

core::Error Installer::DeleteRollbackUnit() {
  std::string path = unitPath(kRollbackUnit);
  auto st = Manager->Status(kRollbackUnit);
  if (!platform::Exists(path) && !(st && st->Exists)) return {};
  // It may be in its pause before starting the service again.
  if (st && st->Exists && st->State != ServiceState::Stopped) (void)Manager->Stop(kRollbackUnit);
  if (auto err = platform::RemoveFile(path); err && !platform::IsNotExist(err)) {
    return core::Wrap("delete the rollback unit", err);
  }
  if (auto err = Manager->Reload()) return core::Wrap("delete the rollback unit", err);
  return {};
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
  std::string dir = parentOf(target);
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

core::Error removeExe(const std::string& path) {
  // A running program file can be unlinked here: nothing is moved aside.
  auto err = fsretry::Do([&] { return platform::RemoveFile(path); });
  if (err && !platform::IsNotExist(err)) return core::Wrap(fmt::format("remove {}", path), err);
  return {};
}

core::Error writeFileAtomic(const std::string& path, std::string_view content, platform::FileAccess access) {
  std::string dir = parentOf(path);
  if (auto err = platform::MakeDirs(dir, platform::FolderAccess::Public))
    return core::Wrap(fmt::format("create {}", dir), err);
  auto err = platform::WriteFileAtomic(
      path, content,
      {.TempPattern = path + ".*",
       .Access = access,
       .Replace = [](const std::string& from, const std::string& to) { return fsretry::Rename(from, to); }});
  // A folder that cannot be flushed leaves the new content in place.
  auto* failed = core::As<platform::WriteFileError>(err);
  if (failed && failed->At == platform::WriteFileError::Step::FlushFolder) return {};
  if (err) return core::Wrap(fmt::format("write {}", path), err);
  return {};
}

}  // namespace service
