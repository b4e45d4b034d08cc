// Running this program again with administrator rights: pkexec (the
// desktop's consent prompt) when installed, else sudo (a password prompt on
// the terminal). The person's refusal is told apart from the elevated
// program's own failure.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "src/core/error.h"

namespace platform {

// The rights could not even be asked for: no pkexec and no terminal for
// sudo's password (a program started from the desktop), or neither tool.
inline const core::Error ErrNoPrompt = core::NewSentinel("administrator rights could not be asked for");

struct ElevatedRun {
  bool Declined = false;  // the person refused or could not authenticate
  int ExitCode = 0;       // the elevated program's exit code, when it ran
  // What the elevated program wrote on its standard error (bounded): pkexec
  // takes its display away, so its failure reaches the person only through
  // the one who asked.
  std::string Output;
  // It showed its own failure to the person (Windows starts it on their
  // desktop): whoever asked shows no second dialog.
  bool ShownItself = false;
};

// Whether this process was started through pkexec or sudo on someone's
// behalf: that process reads our standard error and shows our failure.
bool ElevatedChild();

class Elevation {
 public:
  virtual ~Elevation() = default;
  // Whether this process already has administrator rights.
  virtual bool IsElevated() = 0;
  // Runs program with args elevated and waits for it, without a limit.
  virtual core::Result<ElevatedRun> Run(const std::string& program, const std::vector<std::string>& args) = 0;
};

// pkexec, else sudo on a terminal (of the fake root's, folders.h, when one
// is set); ErrNoPrompt when neither can ask. The elevated program's standard
// error is captured (and passed on to ours when it succeeds).
class SystemElevation final : public Elevation {
 public:
  bool IsElevated() override;
  core::Result<ElevatedRun> Run(const std::string& program, const std::vector<std::string>& args) override;
  // Whether sudo could ask for a password here; a terminal of our own when
  // absent.
  std::function<bool()> HasTerminal;
};

// For tests: elevated or not, and what an elevated run does.
class FakeElevation final : public Elevation {
 public:
  bool Elevated = false;
  std::function<core::Result<ElevatedRun>(const std::string&, const std::vector<std::string>&)> OnRun;
  std::vector<std::vector<std::string>> Runs;  // the arguments of every Run

  bool IsElevated() override { return Elevated; }
  core::Result<ElevatedRun> Run(const std::string& program, const std::vector<std::string>& args) override {
    Runs.push_back(args);
    if (OnRun) return OnRun(program, args);
    return ElevatedRun{};
  }
};

}  // namespace platform
