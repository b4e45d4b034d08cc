/*
 * Runs printer diagnostics as subcommands that query a LAN printer or send it a ticket file, and
 * print the result as one line of JSON. Run() looks the first argument up in a mutex-guarded
 * registry and passes the rest to the handler found there. Handlers split their arguments with
 * splitArgs and hand bad ones to UsageError, which appends the usage text built from the same
 * registry.
 */
#include "tools/printer-diag/diag.h"

#include <charconv>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "src/core/json.h"
#include "src/printer/lan_printer.h"
#include "src/printer/link.h"

namespace diag {

namespace {

using printer::Millis;

// Also passed to OpenLan by runIdentity, which bypasses LanPrinter, so every command here connects
// with the same limit.
constexpr Millis kConnectTimeout{3000};
constexpr int64_t kDefaultBudgetMs = 15000;

struct Registry {
  std::mutex mu;  // guards commands
  std::map<std::string, Subcommand> commands;
};

// A function-local static is built on the first call, so registration works during static
// initialization, whichever source file is initialized first.
Registry& registry() {
  static Registry r;
  return r;
}

printer::LanPrinter lanPrinter() {
  printer::LanPrinter p(std::make_shared<printer::Locks>());
  p.Dial = printer::DefaultDialer();
  p.ConnectTimeout = kConnectTimeout;
  return p;
}

printer::Profile profileFor(const std::string& address) {
  return printer::NewLanProfile(address, address, "", std::nullopt, 80);
}

// Splits args into positional ones and the flags in allowed (with whether
// each takes a value). An unknown flag or a missing value is a usage error.
bool splitArgs(const std::vector<std::string>& args, const std::map<std::string, bool>& allowed,
               std::vector<std::string>& positional, std::map<std::string, std::string>& flags,
               std::string& problem) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" is positional, because a flag needs at least one more character.
    if (a.size() > 1 && a[0] == '-') {
      auto it = allowed.find(a);
      if (it == allowed.end()) {
        problem = "unknown flag " + a;
        return false;
      }
      if (it->second) {
        if (i + 1 >= args.size()) {
          problem = "flag " + a + " needs a value";
          return false;
        }
        // The next argument is taken whatever it looks like, so "--budget-ms -5" stores "-5" and
        // leaves the range check to the handler. A repeated flag keeps its last value.
        flags[a] = args[++i];
      } else {
        flags[a] = "";
      }
    } else {
      positional.push_back(a);
    }
  }
  return true;
}

int runStatus(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::vector<std::string> pos;
  std::map<std::string, std::string> flags;
  std::string problem;
  if (!splitArgs(args, {{"--connect-only", false}}, pos, flags, problem)) return UsageError(err, problem);
  if (pos.size() != 1) return UsageError(err, "status needs exactly one ADDRESS");
  auto p = lanPrinter();
  printer::Status s = p.Status(core::Context(), profileFor(pos[0]), !flags.contains("--connect-only"));
  out << core::Compact(printer::ToJson(s)) << "\n";
  // Success here means the query ran; the printer's condition is only in the JSON.
  return kExitOK;
}

int runIdentity(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::vector<std::string> pos;
  std::map<std::string, std::string> flags;
  std::string problem;
  if (!splitArgs(args, {}, pos, flags, problem)) return UsageError(err, problem);
  if (pos.size() != 1) return UsageError(err, "identity needs exactly one ADDRESS");
  // Opens the link directly instead of through LanPrinter, because QueryIdentity works on an open
  // link.
  auto link = printer::OpenLan(core::Context(), printer::DefaultDialer(), pos[0], kConnectTimeout);
  if (!link) {
    printer::IOError io = printer::AsIOError(link.error());
    err << "printer-diag: identity " << pos[0] << ": " << io.Code;
    if (io.Err) err << ": " << io.Err.Text();
    err << "\n";
    return kExitFailed;
  }
  printer::LinkIdentity id = printer::QueryIdentity(**link);
  (void)(*link)->Close();  // the identity is read; closing adds nothing to it
  core::OrderedJson j = core::OrderedJson::object();
  j["manufacturer"] = id.Manufacturer;
  j["model"] = id.Model;
  j["serial"] = id.Serial;
  out << core::Compact(j) << "\n";
  return kExitOK;
}

int runPrint(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::vector<std::string> pos;
  std::map<std::string, std::string> flags;
  std::string problem;
  if (!splitArgs(args, {{"--no-precheck", false}, {"--budget-ms", true}}, pos, flags, problem)) {
    return UsageError(err, problem);
  }
  if (pos.size() != 2) return UsageError(err, "print needs an ADDRESS and a FILE");
  int64_t budgetMs = kDefaultBudgetMs;
  if (auto it = flags.find("--budget-ms"); it != flags.end()) {
    const std::string& v = it->second;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), budgetMs);
    // The whole text must be a non-negative number: "15s" parses as 15 but stops before the "s"
    // and is refused, as are "-5", an empty value and one too large for int64_t. "0" is accepted.
    if (v.empty() || ec != std::errc() || end != v.data() + v.size() || budgetMs < 0) {
      return UsageError(err, "invalid --budget-ms " + v);
    }
  }
  std::ifstream f(pos[1], std::ios::binary);
  std::stringstream ticket;
  // Streaming a buffer that yields no characters sets failbit, so an empty ticket file is reported
  // here as unreadable and never reaches the printer.
  if (!f || !(ticket << f.rdbuf())) {
    err << "printer-diag: cannot read ticket file " << pos[1] << "\n";
    return kExitFailed;
  }
  // Fixed once, after the file is read, so all attempts share one allowance. With 15000 ms, a call
  // to budget 4000 ms later returns about 11000; past the deadline it returns a negative value.
  const auto deadline = std::chrono::steady_clock::now() + Millis(budgetMs);
  printer::Budget budget = [deadline] {
    return std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
  };
  auto p = lanPrinter();
  printer::Attempt a = printer::PrintRetryingBusy(core::Context(), p, profileFor(pos[0]), ticket.str(),
                                                  !flags.contains("--no-precheck"), budget);
  core::OrderedJson j = core::OrderedJson::object();
  j["code"] = a.Result.Code;
  j["message"] = a.Result.Message;
  j["written"] = a.Written;
  if (a.Status) j["status"] = printer::ToJson(*a.Status);
  out << core::Compact(j) << "\n";
  // The JSON is written for failures too, so a caller gets the code and message along with the
  // failing exit status.
  return a.Result.OK() ? kExitOK : kExitFailed;
}

const Registrar kStatus{"status", "status ADDRESS [--connect-only]", runStatus};
const Registrar kIdentity{"identity", "identity ADDRESS", runIdentity};
const Registrar kPrint{"print", "print ADDRESS FILE [--no-precheck] [--budget-ms N]", runPrint};

}  // namespace

// Registering a name again replaces the earlier command.
void Register(Subcommand cmd) {
  Registry& r = registry();
  std::lock_guard hold(r.mu);
  std::string name = cmd.name;
  r.commands[name] = std::move(cmd);
}

std::string Usage() {
  Registry& r = registry();
  std::lock_guard hold(r.mu);
  std::string u = "usage:\n";
  // The map is sorted by name, so the listing does not depend on registration order.
  for (const auto& [name, cmd] : r.commands) u += "  printer-diag " + cmd.usage + "\n";
  u += "ADDRESS is an IPv4 address with an optional port (default 9100).\n";
  return u;
}

// Returns the exit code so that callers can report and return in one statement. It takes the
// registry lock through Usage(), so it must not be called with that lock held.
int UsageError(std::ostream& err, const std::string& message) {
  err << "printer-diag: " << message << "\n\n" << Usage();
  return kExitUsage;
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return UsageError(err, "missing command");
  if (args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
    out << Usage();
    return kExitOK;
  }
  // The handler is copied out and the lock released before it runs: a handler may call UsageError,
  // which locks the same non-recursive mutex and would deadlock. The copy stays empty for an
  // unknown name, which the check below relies on.
  Command run;
  {
    Registry& r = registry();
    std::lock_guard hold(r.mu);
    auto it = r.commands.find(args[0]);
    if (it != r.commands.end()) run = it->second.run;
  }
  if (!run) return UsageError(err, "unknown command " + args[0]);
  return run(std::vector<std::string>(args.begin() + 1, args.end()), out, err);
}

}  // namespace diag
