// The process entry and the commands that do the program's work: the
// service start (with the updater's boot step first), the desktop launch
// (no command), "run", "install", "uninstall [--purge]" and
// "recover-update". Failures become exit codes; a failure is shown in a
// dialog at most once, and only where nobody shares the terminal.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "src/app/cli.h"
#include "src/core/error.h"
#include "src/service/install.h"

namespace app {

// The person has already seen this failure in a dialog. Its text is the
// wrapped error's text and it unwraps to it.
class shownError : public core::ErrorNode {
 public:
  explicit shownError(core::Error err) : err_(std::move(err)) {}
  std::string Text() const override { return err_.Text(); }
  core::Error Unwrap() const override { return err_; }

 private:
  core::Error err_;
};
core::Error Shown(core::Error err);

// The pairing code in a downloaded program's file name
// ("QuorvelRudovovov-ABCD2345 (1)", optionally ending in ".exe"), or empty.
std::string linkCode(std::string_view path);

// One flag's value ("--name=v", "-name v", ...) without a full parse; the
// last occurrence wins; a non-empty value is made absolute.
std::string flagValue(const std::vector<std::string>& args, std::string_view name);

// Where report may show a dialog.
struct Dialogs {
  std::function<bool()> TerminalShared;
  std::function<void(const std::string&)> Show;
};
Dialogs SystemDialogs();

// Prints a failure to err and answers the exit code; shows a dialog unless
// the error was already shown or someone shares the terminal.
int report(const core::Error& e, std::FILE* err, const Dialogs& dialogs = SystemDialogs());

core::Error runForeground(std::FILE* out, const CommandLine& o);
// The desktop launch's install step: Setup, and its failure shown once
// (show) and returned as shown.
core::Error desktopSetup(const CommandLine& o, service::Installer& installer,
                         const std::function<void(const std::string&)>& show);
// No command: the desktop launch, or the service body under the service manager.
core::Error defaultLaunch(const CommandLine& o);
core::Error install(const CommandLine& o);
core::Error uninstall(std::FILE* out, std::FILE* err, const CommandLine& o);
core::Error uninstallWith(std::FILE* out, std::FILE* err, const CommandLine& o,
                          service::Installer& installer);

// The process entry: the service start's boot step, then execute.
int Main(const std::vector<std::string>& args);

}  // namespace app
