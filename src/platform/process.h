// Starting other programs: a hidden run with its output captured (systemctl,
// the installed or downloaded program's version), a run that shares this
// process's terminal (sudo asking for a password), and the lookup of a
// program on PATH. Arguments go to the program as they are: no shell ever
// reads them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "src/core/context.h"
#include "src/core/error.h"

namespace platform {

struct ProcessOptions {
  enum class Stdio {
    Capture,     // standard output and error captured together; stdin /dev/null
    CaptureOut,  // standard output captured; input and error /dev/null
    Discard,     // all three on /dev/null (a child that outlives the wait)
    Inherit,     // this process's own streams (a prompt on the terminal)
    CaptureErr,  // standard error captured; input and output this process's own
  };
  Stdio Streams = Stdio::Capture;
  // At most this many bytes of output are kept; the rest is read and dropped.
  size_t MaxOutput = 64 * 1024;
  // "NAME=value" entries added to (or replacing in) the environment.
  std::vector<std::string> Env;
  // The child and whatever it starts form a group of their own, and the end
  // of ctx kills the whole group: for a program that may start others. Not
  // with Inherit (a prompt on the terminal belongs to its foreground group).
  bool KillTree = false;
};

struct ProcessResult {
  int ExitCode = -1;   // the exit status, or 128 + signal number
  std::string Output;  // captured output (the Capture kinds)
};

// Runs argv[0] (a path, or a name looked up on PATH) with the arguments and
// waits for it. The child never gets INVOCATION_ID or NOTIFY_SOCKET: only
// the service itself was started by the service manager. When ctx ends first the child is killed and the
// result is ctx's error wrapped: "<program>: <cause>". A program that cannot be started is "start <program>:
// <reason>".
core::Result<ProcessResult> RunProcess(const core::Context& ctx, const std::vector<std::string>& argv,
                                       const ProcessOptions& opts = {});

// This process's environment for a child: without INVOCATION_ID and
// NOTIFY_SOCKET, with the "NAME=value" entries of extra added or replaced.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra = {});

// The full path of an executable named name on PATH, or empty.
std::string FindProgram(const std::string& name);

// The running program's path with symbolic links resolved, or the path as
// the kernel gives it when resolving fails.
core::Result<std::string> ExecutablePath();

}  // namespace platform
