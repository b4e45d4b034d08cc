/*
 * Turns the command line into a checked CommandLine and acts on it. Parsing runs in two passes
 * over one flag state, before and after the command word, and then the origin, listen address and
 * config path are each validated or resolved, so launch gets only normalised values. Errors travel
 * back as results and become output and an exit code in a single place, where a request for help
 * counts as success.
 */
#include "src/app/cli.h"

#include <cstring>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "build_settings.h"
#include "src/core/text.h"
#include "src/net/address.h"
#include "src/ui/listen_address.h"

namespace app {

// A sentinel, so that execute can tell a wish for help from a mistake by identity and not by
// message text.
const core::Error ErrHelp = core::NewSentinel("flag: help requested");

namespace {

// An absolute slash path with ".", ".." and repeated slashes resolved by
// text alone ("/a/./b/../c//" is "/a/c"); ".." at the root stays at the root.
std::string cleanPath(const std::string& p) {
  std::vector<std::string> parts;
  size_t i = 0;
  // The bound is <= so that a path ending in a slash takes one last pass with an empty part;
  // substr at p.size() is legal, and i then moves past the end.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string part = p.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (auto& s : parts) out += "/" + s;
  return out.empty() ? "/" : out;
}

// Resolves against the working directory by joining and calling itself once more: from "/home/u",
// "x/../c.json" becomes "/home/u/x/../c.json" and then "/home/u/c.json". The joined path is
// absolute, so the second call takes one of the first two branches.
core::Result<std::string> absPath(const std::string& p) {
  namespace fs = std::filesystem;
  if (!p.empty() && p.front() == '/') return cleanPath(p);
  if (fs::path(p).is_absolute()) {
    // A drive or share path (Windows): the library cleans it, and a
    // trailing separator goes as Clean drops it.
    fs::path clean = fs::path(p).lexically_normal().make_preferred();
    std::string s = clean.string();
    // The root's length is the floor for stripping: "C:\" must keep its separator, since "C:"
    // alone means the current folder of that drive.
    const size_t root = clean.root_path().string().size();
    while (s.size() > root && (s.back() == '\\' || s.back() == '/')) s.pop_back();
    return s;
  }
  std::error_code ec;
  const std::string cwd = fs::current_path(ec).string();
  if (ec) return core::Fail(core::New(ec.message()));
  return absPath(cwd + (cwd.starts_with('/') ? "/" : "\\") + p);
}

std::optional<bool> parseBool(std::string_view v) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

// The optionals keep "not given" apart from "given but empty"; parse needs that for its defaults
// and for o.set. A flag given twice keeps the last value.
struct flagState {
  std::optional<std::string> api, listen, config;
  bool purge = false;
};

// Parses flags from args[i] on, Go flag-package style; stops at the first
// non-flag argument (or after "--"). Returns the index of the first
// argument left.
core::Result<size_t> parseFlags(const std::vector<std::string>& args, size_t i, flagState& st) {
  while (i < args.size()) {
    const std::string& a = args[i];
    // A lone "-" or an empty argument is no flag and ends the parsing here.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) return i + 1;  // "--" ends the flags
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return core::Fail(core::New(fmt::format("bad flag syntax: {}", a)));
    // From here i points past the flag, at the argument that may hold its value.
    i++;
    std::optional<std::string> value;
    // Only the first '=' splits, so a value may itself contain '='.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // A boolean never takes the next argument: in "--purge false" the word "false" is left over as
    // a non-flag. Only "--purge=false" turns it off.
    if (name == "purge") {
      if (value) {
        auto b = parseBool(*value);
        if (!b)
          return core::Fail(core::New(
              fmt::format("invalid boolean value {} for -purge: parse error", core::Quote(*value))));
        st.purge = *b;
      } else {
        st.purge = true;
      }
      continue;
    }
    std::optional<std::string>* target = nullptr;
    if (name == "api") target = &st.api;
    if (name == "listen") target = &st.listen;
    if (name == "config") target = &st.config;
    if (!target) {
      if (name == "h" || name == "help") return core::Fail(ErrHelp);
      return core::Fail(core::New(fmt::format("flag provided but not defined: -{}", name)));
    }
    if (!value) {
      if (i >= args.size()) return core::Fail(core::New(fmt::format("flag needs an argument: -{}", name)));
      // The next argument is taken whatever it looks like, even when it starts with '-'.
      value = args[i++];
    }
    *target = *value;
  }
  return i;
}

}  // namespace

// The percent signs are plain text to fmt, and execute never passes this text as a printf format,
// so they need no doubling.
std::string Usage() {
  return fmt::format(
      "Quorvel Rudovovov prints Quorvel orders on the kitchen printer.\n"
      "\n"
      "Usage:\n"
      "  QuorvelRudovovov.exe [flags]            install or start the service, then open the setup page "
      "(Windows)\n"
      "  QuorvelRudovovov.exe run [flags]        run in the foreground\n"
      "  QuorvelRudovovov.exe uninstall [--purge] stop and remove the service (--purge also forgets this "
      "PC)\n"
      "  QuorvelRudovovov.exe version            print the version\n"
      "\n"
      "Flags:\n"
      "  --api URL        Quorvel origin for new pairings (default {})\n"
      "  --listen ADDR    setup page address, loopback only (default 127.0.0.1:47380)\n"
      "  --config PATH    state file (default %ProgramData%\\Quorvel\\Rudovovov\\config.json)\n",
      build::kPublicOrigin);
}

// Trims whitespace and drops a single leading "v": " v1.2.3" gives "windows-1.2.3".
std::string AppVersion(std::string_view version) {
  std::string_view v = version;
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  return "windows-" + std::string(v);
}

core::Result<std::string> ValidateAPI(std::string_view origin) {
  std::string_view t = origin;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  auto shape = core::New(fmt::format("--api must be an origin like {}", build::kPublicOrigin));
  auto u = net::ParseURL(t);
  // The order matters: u is tested before it is dereferenced, and an empty Host is refused here
  // because front() is called on it below.
  if (!u || !u->Opaque.empty() || u->Host.empty() || !net::PlainHost(u->Host) || u->User ||
      !(u->EscapedPath.empty() || u->EscapedPath == "/") || !u->RawQuery.empty() || u->ForceQuery ||
      u->HasFragment) {
    return core::Fail(shape);
  }
  const std::string& h = u->Hostname;
  if (h.empty()) return core::Fail(shape);  // "https://:443" names no host
  // Brackets hold an IPv6 address, nothing else.
  if (u->Host.front() == '[' && !net::ParseIP(h)) return core::Fail(shape);
  if (u->Scheme == "http") {
    auto ip = net::ParseIP(h);
    if (h != "localhost" && !(ip && net::IsLoopback(*ip))) {
      return core::Fail(core::New("--api may use http only on this PC (localhost or 127.0.0.1)"));
    }
  } else if (u->Scheme != "https") {
    return core::Fail(shape);
  }
  // Rebuilt from its parts, so surrounding spaces and a lone trailing slash disappear.
  return u->Scheme + "://" + u->Host;
}

// Flags may stand on both sides of the command, as in "--api URL run --listen ADDR"; a second
// non-flag argument is an error.
core::Result<CommandLine> parse(const std::vector<std::string>& args) {
  flagState st;
  auto next = parseFlags(args, 0, st);
  if (!next) return core::Fail(next.error());
  CommandLine o;
  size_t i = *next;
  if (i < args.size()) {
    o.command = args[i];
    auto after = parseFlags(args, i + 1, st);
    if (!after) return core::Fail(after.error());
    if (*after < args.size())
      return core::Fail(core::New(fmt::format("unexpected argument {}", core::Quote(args[*after]))));
  }
  // The empty entry stands for a command line without a command.
  static const char* known[] = {"", "run", "install", "version", "uninstall", "recover-update"};
  bool ok = false;
  for (auto* k : known) ok = ok || o.command == k;
  // Must come before the unknown-command check, because "help" is not in the list.
  if (o.command == "help") return core::Fail(ErrHelp);
  if (!ok) return core::Fail(core::New(fmt::format("unknown command {}", core::Quote(o.command))));
  if (st.purge && o.command != "uninstall") return core::Fail(core::New("--purge goes only with uninstall"));
  o.purge = st.purge;

  // The built-in default passes through the same check as a given origin.
  auto api = ValidateAPI(st.api.value_or(build::kPublicOrigin));
  if (!api) return core::Fail(api.error());
  o.api = *api;

  o.listen = st.listen.value_or(ui::kDefaultListen);
  // Called only for its verdict; the hosts themselves are not kept.
  if (auto hosts = ui::AllowedHosts(o.listen); !hosts) {
    return core::Fail(core::Wrap(fmt::format("--listen {}", o.listen), hosts.error()));
  }
  if (st.config && !st.config->empty()) {
    auto abs = absPath(*st.config);
    if (!abs) return core::Fail(core::Wrap("--config", abs.error()));
    o.config = *abs;
  }
  // Records only the flags actually given, with their normalised values, so a relative config path
  // appears here as an absolute one.
  if (st.api) o.set.push_back("--api=" + o.api);
  if (st.config) o.set.push_back("--config=" + o.config);
  if (st.listen) o.set.push_back("--listen=" + o.listen);
  return o;
}

int execute(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  auto o = parse(args);
  if (!o) {
    if (core::Is(o.error(), ErrHelp)) {
      std::fputs(Usage().c_str(), out);
      return kExitOK;
    }
    std::fprintf(err, "%s\n\n%s", o.error().Text().c_str(), Usage().c_str());
    return kExitUsage;
  }
  // Reached only after a full parse, so "version" with a bad flag still ends as a usage error.
  if (o->command == "version") {
    std::fprintf(out, "Quorvel Rudovovov %s (%s)\n", build::kVersion, AppVersion(build::kVersion).c_str());
    return kExitOK;
  }
  return launch(*o, out, err);
}

}  // namespace app
