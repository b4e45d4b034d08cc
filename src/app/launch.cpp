#include "src/app/launch.h"

#include <filesystem>

#include <fmt/format.h>

#include "build_settings.h"
#include "src/app/purge.h"
#include "src/app/run.h"
#include "src/core/regex.h"
#include "src/platform/desktop.h"
#include "src/platform/elevation.h"
#include "src/platform/path.h"
#include "src/platform/service_host.h"
#include "src/service/install.h"
#include "src/service/runtime.h"
#include "src/update/updater.h"

namespace app {

namespace {

constexpr std::chrono::seconds kPageWait{30};

const std::string kVersion = build::kVersion;

}  // namespace

core::Error Shown(core::Error err) { return core::Make<shownError>(std::move(err)); }

std::string linkCode(std::string_view path) {
  // Downloads on Linux carry no ".exe", so the ending is optional here.
  static const core::Regex pattern(
      R"(^(?i:QuorvelRudovovov)-([ABCDEFGHJKMNPQRSTUVWXYZ23456789]{8})(?: ?\(\d+\))?(?i:\.exe)?$)");
  // Either separator, on every system: the name is all that counts.
  const std::string name = platform::BaseOf(std::string(path), platform::PathStyle::Windows);
  if (!pattern.FullMatch(name)) return {};
  return pattern.FindGroup(name, 1);
}

std::string flagValue(const std::vector<std::string>& args, std::string_view name) {
  std::string value;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") break;
    if (!a.starts_with("-")) continue;
    a.remove_prefix(1);
    if (a.starts_with("-")) a.remove_prefix(1);
    if (a.size() > name.size() && a.starts_with(name) && a[name.size()] == '=') {
      value = std::string(a.substr(name.size() + 1));
    } else if (a == name && i + 1 < args.size()) {
      value = args[++i];
    }
  }
  if (value.empty()) return value;
  std::error_code ec;
  auto abs = std::filesystem::absolute(value, ec);
  if (ec) return value;
  return abs.lexically_normal().string();
}

Dialogs SystemDialogs() {
  // Without a dialog to show, the text on standard error is all there is;
  // an elevated copy's standard error is read by the one who asked, who
  // shows it (the copy has no display of its own under pkexec).
  return {
      [] { return platform::TerminalShared() || !platform::DialogAvailable() || platform::ElevatedChild(); },
      service::ShowError};
}

int report(const core::Error& e, std::FILE* err, const Dialogs& dialogs) {
  if (!e) return kExitOK;
  std::fprintf(err, "%s\n", e.Text().c_str());
  std::fflush(err);
  if (core::As<shownError>(e)) return kExitFailure;
  // Started from the desktop nobody reads the terminal: show it.
  if (!dialogs.TerminalShared() && dialogs.Show) dialogs.Show(e.Text());
  return kExitFailure;
}

core::Error runForeground(std::FILE* out, const CommandLine& o) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  core::Error err;
  {
    platform::StopRequests stops(platform::StopFrom::Console, [cancel = cancel] { cancel(); });
    Options ro;
    ro.APIBaseURL = o.api;
    ro.Listen = o.listen;
    ro.ConfigPath = o.config;
    ro.Version = kVersion;
    ro.Console = out;
    ro.Ready = [out](const std::string& address) {
      std::fprintf(out, "Quorvel Rudovovov: abrí %s en el navegador. Ctrl+C para salir.\n", address.c_str());
      std::fflush(out);
    };
    ro.SelfUpdate = false;  // a foreground run never updates itself
    err = Run(ctx, ro);
  }
  cancel();
  if (core::Is(err, ErrAlreadyRunning)) {
    // Another address does not help a copy that holds the same state file.
    const char* other = core::As<StateInUseError>(err) ? "--config" : "--listen";
    return core::WrapText(
        err.Text() + fmt::format(" (the QuorvelRudovovov service may hold it; stop it or pass {})", other),
        err);
  }
  return err;
}

core::Error desktopSetup(const CommandLine& o, service::Installer& installer,
                         const std::function<void(const std::string&)>& show) {
  core::Error err = installer.Setup(o.set, kVersion);
  if (!err) return {};
  if (core::Is(err, service::ErrDeclined)) {
    show(
        "Para instalar Quorvel Rudovovov hace falta permiso de administrador. Abrila de nuevo y aceptá el "
        "permiso.");
  } else if (core::Is(err, platform::ErrNoPrompt)) {
    show(
        "Para instalar Quorvel Rudovovov hace falta permiso de administrador, y en esta PC no se pudo "
        "pedir. Abrila desde una terminal o pedile ayuda a quien administra la PC.");
  } else if (auto* failed = core::As<service::ElevatedFailure>(err)) {
    // The elevated copy showed its own dialog (Windows), or could not and
    // this process shows it.
    if (failed->ShownItself) return Shown(err);
    show(failed->Output.empty()
             ? std::string("No se pudo instalar Quorvel Rudovovov.")
             : fmt::format("No se pudo instalar Quorvel Rudovovov.\n\n{}", failed->Output));
  } else {
    show(fmt::format("No se pudo instalar Quorvel Rudovovov.\n\n{}", err.Text()));
  }
  return Shown(err);
}

core::Error defaultLaunch(const CommandLine& o) {
  if (platform::StartedByServiceManager()) {
    Options ro;
    ro.APIBaseURL = o.api;
    ro.Listen = o.listen;
    ro.ConfigPath = o.config;
    ro.Version = kVersion;
    ro.UpdateKey = build::kUpdatePublicKey;
    ro.SelfUpdate = true;
    ro.ServiceArgs = o.set;
    int code = service::RunService(o.set, [ro](const core::Context& ctx, const service::Ready& ready) {
      Options serving = ro;
      // Running for the service manager only once the page is served.
      serving.Ready = [ready](const std::string&) { ready(); };
      return Run(ctx, serving);
    });
    if (code == 0) return {};
    // The event log has the reason; exit 1 makes the manager restart the service.
    return Shown(core::New("the service stopped with an error"));
  }

  service::HideConsole();
  auto installer = service::SystemInstaller();
  if (core::Error err = desktopSetup(o, installer, service::ShowError)) return err;
  std::string address = "http://" + o.listen + "/";
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kPageWait);
  bool ready = WaitReady(ctx, o.listen);
  cancel();
  if (!ready) {
    service::ShowError(fmt::format(
        "Quorvel Rudovovov está instalada, pero la página no respondió. Abrí {} en el navegador.", address));
    return Shown(core::New(fmt::format("the setup page did not answer at {}", address)));
  }
  if (auto self = programPath(); self) {
    if (std::string code = linkCode(*self); !code.empty()) address += "#codigo=" + code;
  }
  return OpenBrowser(address);
}

core::Error install(const CommandLine& o) {
  service::HideConsole();
  auto installer = service::SystemInstaller();
  if (core::Error err = installer.Install(o.set, kVersion)) {
    // The copy started through pkexec or sudo tells the one who asked, on
    // standard error; that one shows the dialog.
    if (platform::ElevatedChild()) return err;
    service::ShowError(fmt::format("No se pudo instalar Quorvel Rudovovov.\n\n{}", err.Text()));
    return Shown(err);
  }
  return {};
}

core::Error uninstall(std::FILE* out, std::FILE* err, const CommandLine& o) {
  auto installer = service::SystemInstaller();
  return uninstallWith(out, err, o, installer);
}

core::Error uninstallWith(std::FILE* out, std::FILE* err, const CommandLine& o,
                          service::Installer& installer) {
  std::vector<std::string> args{"uninstall"};
  args.insert(args.end(), o.set.begin(), o.set.end());
  if (o.purge) args.push_back("--purge");
  std::function<core::Error()> purge;
  if (o.purge) {
    purge = [&o, err] {
      return Purge(o.config, kVersion, [err](std::string_view line) {
        std::fprintf(err, "%.*s\n", static_cast<int>(line.size()), line.data());
        std::fflush(err);
      });
    };
  }
  // Without rights the elevated copy does the work and says so itself.
  const bool here = installer.Elevation->IsElevated();
  if (core::Error e = installer.Uninstall(args, purge)) return e;
  if (here) {
    std::fprintf(out, "Quorvel Rudovovov was uninstalled.\n");
    std::fflush(out);
  }
  return {};
}

int launch(const CommandLine& o, std::FILE* out, std::FILE* err) {
  if (o.command.empty()) return report(defaultLaunch(o), err);
  if (o.command == "run") return report(runForeground(out, o), err);
  if (o.command == "install") return report(install(o), err);
  if (o.command == "uninstall") return report(uninstall(out, err, o), err);
  if (o.command == "recover-update") {
    auto installer = service::SystemInstaller();
    core::Error e = RecoverUpdate(
        o.config, kVersion, [&installer] { return installer.Stopped(); },
        [&installer] { return installer.Start(); });
    if (!e) return kExitOK;
    std::fprintf(err, "%s\n", e.Text().c_str());
    return kExitFailure;
  }
  std::fprintf(err, "%s\n", fmt::format("unknown command {}", o.command).c_str());
  return kExitFailure;
}

int Main(const std::vector<std::string>& args) {
  // A reader that went away (a closed pipe) is an error on the write, never
  // the end of the process.
  platform::IgnoreBrokenPipes();
  if (platform::StartedByServiceManager()) {
    std::string config = flagValue(args, "config");
    if (core::Is(BootUpdate(config, kVersion), update::ErrRestarting)) {
      service::ExitForRestart();
      return kExitFailure;
    }
  }
  return execute(args, stdout, stderr);
}

}  // namespace app
