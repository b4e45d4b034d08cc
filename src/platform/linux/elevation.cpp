#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "src/core/json.h"
#include "src/core/text.h"
#include "src/platform/elevation.h"
#include "src/platform/folders.h"
#include "src/platform/process.h"

namespace platform {

namespace {

// pkexec's own exit codes: the authentication dialog was dismissed (126) or
// the person is not authorised / failed to authenticate (127). With no
// agent at all it also answers 127, saying so on standard error.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

// The elevation tools: the fake system's own under a fake root, else the
// ones on PATH.
std::string tool(const std::string& name) {
  if (FakeRoot()) return FindProgram(SystemPath("/usr/bin/" + name));
  return FindProgram(name);
}

// sudo asks for the password on the controlling terminal.
bool controllingTerminal() {
  int fd = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// The elevated program's standard error goes on to ours once it succeeded
// (the purge's lines); a failure's text travels in the result instead.
void passOn(const ElevatedRun& run) {
  if (run.ExitCode != 0 || run.Output.empty()) return;
  std::fwrite(run.Output.data(), 1, run.Output.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

bool ElevatedChild() {
  for (const char* v : {"PKEXEC_UID", "SUDO_UID"}) {
    const char* s = std::getenv(v);
    if (s && *s) return true;
  }
  return false;
}

bool SystemElevation::IsElevated() { return platform::IsElevated(); }

core::Result<ElevatedRun> SystemElevation::Run(const std::string& program,
                                               const std::vector<std::string>& args) {
  ProcessOptions captured;
  captured.Streams = ProcessOptions::Stdio::CaptureErr;
  // pkexec needs a graphical or text agent; without a session (no display)
  // sudo on the terminal is the way.
  if (std::string pk = tool("pkexec"); !pk.empty()) {
    std::vector<std::string> argv{pk, program};
    argv.insert(argv.end(), args.begin(), args.end());
    auto res = RunProcess(core::Context::Background(), argv, captured);
    if (!res) return core::Fail(res.error());
    std::string said = core::ToLower(res->Output);
    if (res->ExitCode == kPkexecNotAuthorized && said.find("authentication agent") != std::string::npos)
      return core::Fail(
          core::Wrap("pkexec", core::WrapText(std::string(core::TrimSpace(res->Output)), ErrNoPrompt)));
    if (res->ExitCode == kPkexecDismissed || res->ExitCode == kPkexecNotAuthorized)
      return ElevatedRun{true, 0, {}};
    ElevatedRun run{false, res->ExitCode, std::move(res->Output)};
    passOn(run);
    return run;
  }
  std::string sudo = tool("sudo");
  if (sudo.empty()) return core::Fail(core::WrapText("neither pkexec nor sudo is installed", ErrNoPrompt));
  if (!(HasTerminal ? HasTerminal() : controllingTerminal()))
    return core::Fail(core::WrapText("no pkexec, and no terminal for sudo to ask on", ErrNoPrompt));
  ProcessOptions prompt;
  prompt.Streams = ProcessOptions::Stdio::Inherit;
  // Ask first, so that a refused password is not mistaken for the elevated
  // program's own exit code 1; the run itself then never prompts.
  auto asked = RunProcess(core::Context::Background(), {sudo, "-v"}, prompt);
  if (!asked) return core::Fail(asked.error());
  if (asked->ExitCode != 0) return ElevatedRun{true, 0, {}};
  std::vector<std::string> argv{sudo, "-n", "--", program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto res = RunProcess(core::Context::Background(), argv, captured);
  if (!res) return core::Fail(res.error());
  ElevatedRun run{false, res->ExitCode, std::move(res->Output)};
  passOn(run);
  return run;
}

}  // namespace platform
