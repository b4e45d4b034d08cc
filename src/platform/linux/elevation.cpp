#include <fmt/format.h>

#include "src/platform/elevation.h"
#include "src/platform/folders.h"
#include "src/platform/process.h"

namespace platform {

namespace {

// pkexec's own exit codes: the authentication dialog was dismissed (126) or
// the person is not authorised / failed to authenticate (127).
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

}  // namespace

bool SystemElevation::IsElevated() { return platform::IsElevated(); }

core::Result<ElevatedRun> SystemElevation::Run(const std::string& program,
                                               const std::vector<std::string>& args) {
  // pkexec needs a graphical or text agent; without a session (no display)
  // sudo on the terminal is the way.
  if (std::string pk = FindProgram("pkexec"); !pk.empty()) {
    std::vector<std::string> argv{pk, program};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions o;
    o.Streams = ProcessOptions::Stdio::Inherit;
    auto res = RunProcess(core::Context::Background(), argv, o);
    if (!res) return core::Fail(res.error());
    if (res->ExitCode == kPkexecDismissed || res->ExitCode == kPkexecNotAuthorized)
      return ElevatedRun{true, 0};
    return ElevatedRun{false, res->ExitCode};
  }
  if (std::string sudo = FindProgram("sudo"); !sudo.empty()) {
    ProcessOptions o;
    o.Streams = ProcessOptions::Stdio::Inherit;
    // Ask first, so that a refused password is not mistaken for the elevated
    // program's own exit code 1; the run itself then never prompts.
    auto asked = RunProcess(core::Context::Background(), {sudo, "-v"}, o);
    if (!asked) return core::Fail(asked.error());
    if (asked->ExitCode != 0) return ElevatedRun{true, 0};
    std::vector<std::string> argv{sudo, "-n", "--", program};
    argv.insert(argv.end(), args.begin(), args.end());
    auto res = RunProcess(core::Context::Background(), argv, o);
    if (!res) return core::Fail(res.error());
    return ElevatedRun{false, res->ExitCode};
  }
  return core::Fail(core::New("neither pkexec nor sudo is installed"));
}

}  // namespace platform
