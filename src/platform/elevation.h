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

struct ElevatedRun {
  bool Declined = false;  // the person refused or could not authenticate
  int ExitCode = 0;       // the elevated program's exit code, when it ran
};

class Elevation {
 public:
  virtual ~Elevation() = default;
  // Whether this process already has administrator rights.
  virtual bool IsElevated() = 0;
  // Runs program with args elevated and waits for it, without a limit.
  virtual core::Result<ElevatedRun> Run(const std::string& program, const std::vector<std::string>& args) = 0;
};

// pkexec, else sudo; an error when neither is installed.
class SystemElevation final : public Elevation {
 public:
  bool IsElevated() override;
  core::Result<ElevatedRun> Run(const std::string& program, const std::vector<std::string>& args) override;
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
