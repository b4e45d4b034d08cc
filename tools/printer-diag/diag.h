// printer-diag: a support tool over the printer module for technicians and
// tests. Each subcommand prints one line of JSON on success.
//
// Other files of this tool add subcommands through a static Registrar:
//
//   static diag::Registrar discover{"discover", "discover [--timeout-ms N]", runDiscover};
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace diag {

// Exit codes: 0 success, 1 the command failed, 2 bad usage.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// Runs one subcommand; args are those after the subcommand's name.
using Command =
    std::function<int(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)>;

struct Subcommand {
  std::string name;
  std::string usage;  // one line, without the program name
  Command run;
};

// Adds a subcommand; a later one with the same name replaces the earlier.
void Register(Subcommand cmd);

struct Registrar {
  Registrar(std::string name, std::string usage, Command run) {
    Register(Subcommand{std::move(name), std::move(usage), std::move(run)});
  }
};

// The usage text listing every subcommand.
std::string Usage();

// Reports bad usage: the message and the usage on err; returns 2.
int UsageError(std::ostream& err, const std::string& message);

// Runs the command line without the program name.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace diag
