// The station in a process of its own (the runner-harness tool) on a state
// file in a test's folder, for tests that kill it and start it again: its
// machine key and machine id live beside the state file, its stderr is
// appended to harness.log there.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "src/platform/sealer.h"

extern char** environ;

namespace station::testing {

// The whole file, or "" when it cannot be read.
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class HarnessProcess {
 public:
  explicit HarnessProcess(const std::string& dir)
      : state(dir + "/config.json"),
        key(dir + "/seal.key"),
        machine(dir + "/machine-id"),
        logPath(dir + "/harness.log") {
    std::ofstream(machine) << "0123456789abcdef0123456789abcdef\n";
  }
  ~HarnessProcess() { Stop(); }
  HarnessProcess(const HarnessProcess&) = delete;
  HarnessProcess& operator=(const HarnessProcess&) = delete;

  static std::string Program() { return std::string(QR_BIN_DIR) + "/runner-harness"; }
  static bool Built() { return ::access(Program().c_str(), X_OK) == 0; }

  // The sealer the process uses, for seeding its state file.
  std::shared_ptr<platform::Sealer> Sealer() const {
    return std::make_shared<platform::MachineSealer>(
        platform::MachineSealerOptions{.KeyPath = key, .MachineIDPath = machine, .Entropy = ""});
  }

  // Starts the process; polls are capped at 50 ms.
  ::testing::AssertionResult Spawn(std::vector<std::string> extra = {}) {
    std::string program = Program();
    std::vector<std::string> args = {program,        "--state", state,           "--key", key,
                                     "--machine-id", machine,   "--max-wait-ms", "50"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return ::testing::AssertionFailure() << "posix_spawn " << program << ": " << rc;
    return ::testing::AssertionSuccess();
  }
  // SIGKILL; fails unless the signal ended it.
  ::testing::AssertionResult KillHard() {
    if (pid_ <= 0) return ::testing::AssertionFailure() << "runner-harness not running";
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
    if (WIFSIGNALED(status)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "runner-harness ended before the kill, status " << status;
  }
  // SIGTERM, then waits for the end.
  void Stop() {
    if (pid_ <= 0) return;  // never kill(0, ...): that is the whole process group
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  std::string Log() const { return ReadAll(logPath); }

  const std::string state, key, machine, logPath;

 private:
  pid_t pid_ = 0;
};

}  // namespace station::testing
