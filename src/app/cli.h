// Command line: parsing, validation, usage, version and exit codes.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/error.h"

namespace app {

// Exit codes.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// The parsed command line.
struct CommandLine {
  std::string command;
  std::string api;     // normalized by ValidateAPI
  std::string listen;  // accepted by ui::AllowedHosts
  std::string config;  // absolute; empty means the default path
  bool purge = false;
  std::vector<std::string> set;  // flags as given, re-encoded for child processes
};

// Returned by parse for -h, -help, --help and the command "help".
extern const core::Error ErrHelp;

core::Result<CommandLine> parse(const std::vector<std::string>& args);
// Answers help, version and errors; hands every other command on. Returns
// the exit code.
int execute(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

// The usage text with the service's public origin filled in.
std::string Usage();

// The rule on --api: an https origin, or http on this PC only.
core::Result<std::string> ValidateAPI(std::string_view origin);
// "windows-" + the version without surrounding space and one leading "v".
std::string AppVersion(std::string_view version);

// Carries out a launch command (none, run, install, uninstall,
// recover-update). Returns the exit code.
int launch(const CommandLine& opts, std::FILE* out, std::FILE* err);

}  // namespace app
