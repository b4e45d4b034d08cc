// Starting a hidden child with chosen standard handles inside a job object,
// so that the child and everything it starts can be killed together. Shared
// by RunProcess and the tests.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/context.h"
#include "src/core/error.h"
#include "src/platform/windows/utf16.h"

namespace platform::win {

// One argument quoted so that CommandLineToArgvW and the C runtime read it
// back unchanged (backslashes doubled only before a quote).
std::wstring QuoteArg(std::wstring_view arg);
// The command line of argv (UTF-8), each argument quoted as needed.
std::wstring CommandLine(const std::vector<std::string>& argv);

// The standard handles of the child: nullptr for the NUL device. With
// Console set the child shares this process's console and its own handles,
// and the three others are ignored.
struct Stdio {
  HANDLE In = nullptr;
  HANDLE Out = nullptr;
  HANDLE Err = nullptr;
  bool Console = false;
};

struct Child {
  Handle Process;
  Handle Job;  // holds the child and its descendants
};

// Starts exe (a full path) with argv (argv[0] as the program's name) and env
// ("NAME=value" entries, the whole environment). Only the handles of stdio
// are inherited.
core::Result<Child> Spawn(const std::string& exe, const std::vector<std::string>& argv,
                          const std::vector<std::string>& env, const Stdio& stdio);

// A pipe whose read end stays here and whose write end goes to the child.
struct Pipe {
  Handle Read;
  Handle Write;
};
core::Result<Pipe> MakePipe();

// Reads r until every writer closed it, handing each piece to out.
void Drain(HANDLE r, const std::function<void(std::string_view)>& out);

// The exit code of a tree killed because its context ended: what Linux
// reports for a program ended by SIGKILL (128 + 9), so callers see one value.
inline constexpr UINT kKilledExitCode = 137;

struct Ended {
  int ExitCode = 0;
  bool Killed = false;  // ctx ended first and the tree was killed
};

// Runs whileRunning (reading the child's output), then waits for the child
// to end; when ctx ends first, kills its whole tree (tree) or the child
// alone.
core::Result<Ended> Wait(const core::Context& ctx, Child& child,
                         const std::function<void()>& whileRunning = {}, bool tree = true);

}  // namespace platform::win
