// printer-diag discover / probe: a search of the local networks, or of the
// networks given, and the identification of one address, as the setup page
// would run them.
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/core/json.h"
#include "src/discovery/scanner.h"
#include "src/printer/records.h"
#include "tools/printer-diag/diag.h"

namespace diag {
namespace {

std::optional<int64_t> number(const std::string& v, int64_t lo, int64_t hi) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < lo || n > hi) return std::nullopt;
  return n;
}

struct Options {
  discovery::Scanner scanner;
  std::vector<discovery::LocalNetwork> networks;
  std::chrono::milliseconds timeout{10'000};
  std::vector<std::string> positional;
};

// Parses the shared flags; returns an error message, empty on success.
std::string parse(const std::vector<std::string>& args, bool allowNetworks, Options& o) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!a.starts_with("--")) {
      o.positional.push_back(a);
      continue;
    }
    if (i + 1 >= args.size()) return "missing value for " + a;
    const std::string& v = args[++i];
    if (a == "--network" && allowNetworks) {
      size_t slash = v.find('/');
      auto addr = printer::ParseIPv4(v.substr(0, slash));
      auto prefix = slash == std::string::npos ? std::nullopt : number(v.substr(slash + 1), 0, 32);
      if (!addr || !prefix) return "invalid --network " + v + " (want A.B.C.D/P)";
      o.networks.push_back({"--network", *addr, static_cast<int>(*prefix), false});
    } else if (a == "--port" || a == "--ipp-port" || a == "--web-port" || a == "--snmp-port") {
      auto n = number(v, 1, 65535);
      if (!n) return "invalid " + a + " " + v;
      int p = static_cast<int>(*n);
      if (a == "--port") o.scanner.Port = p;
      if (a == "--ipp-port") o.scanner.IppPort = p;
      if (a == "--web-port") o.scanner.WebPort = p;
      if (a == "--snmp-port") o.scanner.SnmpPort = p;
    } else if (a == "--timeout-ms") {
      auto n = number(v, 1, 600'000);
      if (!n) return "invalid --timeout-ms " + v;
      o.timeout = std::chrono::milliseconds(*n);
    } else {
      return "unknown flag " + a;
    }
  }
  o.scanner.Locks = std::make_shared<printer::Locks>();
  if (!o.networks.empty()) o.scanner.Networks = [nets = o.networks] { return nets; };
  return {};
}

int runDiscover(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Options o;
  if (auto problem = parse(args, true, o); !problem.empty()) return UsageError(err, problem);
  if (!o.positional.empty()) return UsageError(err, "discover takes no address");
  core::OrderedJson list = core::OrderedJson::array();
  for (const auto& d : o.scanner.Discover(core::Context(), o.timeout)) list.push_back(printer::ToJson(d));
  out << core::Compact(list) << "\n";
  return kExitOK;
}

int runProbe(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Options o;
  if (auto problem = parse(args, false, o); !problem.empty()) return UsageError(err, problem);
  if (o.positional.size() != 1) return UsageError(err, "probe needs one ADDRESS");
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), o.timeout);
  auto rec = o.scanner.Probe(ctx, o.positional[0]);
  cancel();
  if (!rec) {
    err << rec.error().Text() << "\n";
    return kExitFailed;
  }
  out << core::Compact(printer::ToJson(*rec)) << "\n";
  return kExitOK;
}

const Registrar kDiscover{"discover",
                          "discover [--network A.B.C.D/P ...] [--port N] [--ipp-port N] [--web-port N] "
                          "[--snmp-port N] [--timeout-ms N]",
                          runDiscover};
const Registrar kProbe{
    "probe", "probe ADDRESS [--port N] [--ipp-port N] [--web-port N] [--snmp-port N] [--timeout-ms N]",
    runProbe};

}  // namespace
}  // namespace diag
