#include "src/app/cli.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "build_settings.h"
#include "src/core/text.h"
#include "src/ui/listen_address.h"

namespace app {

const core::Error ErrHelp = core::NewSentinel("flag: help requested");

namespace {

bool validHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("-._~%!$&'()*+,;=", c) != nullptr;
}

struct url {
  std::string scheme, host, path, rawQuery, fragment;
  bool userinfo = false, forceQuery = false, hasFragment = false, opaque = false;
};

std::optional<url> parseURL(std::string_view s) {
  url u;
  if (auto h = s.find('#'); h != std::string_view::npos) {
    u.hasFragment = true;
    u.fragment = std::string(s.substr(h + 1));
    s = s.substr(0, h);
  }
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  // Scheme.
  size_t i = 0;
  for (; i < s.size(); i++) {
    char c = s[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (letter || (i > 0 && other)) continue;
    break;
  }
  if (i > 0 && i < s.size() && s[i] == ':') {
    u.scheme = core::ToLower(s.substr(0, i));
    s = s.substr(i + 1);
  } else if (i < s.size() && s[i] == ':') {
    return std::nullopt;  // missing scheme
  }
  if (auto q = s.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(s.substr(q + 1));
    u.forceQuery = u.rawQuery.empty();
    s = s.substr(0, q);
  }
  if (s.substr(0, 2) == "//") {
    s = s.substr(2);
    auto slash = s.find('/');
    std::string_view authority = s.substr(0, slash);
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = true;
      authority = authority.substr(at + 1);
    }
    // Host: [v6] or name, optional :port of digits.
    std::string_view host = authority, port;
    if (!host.empty() && host.front() == '[') {
      auto close = host.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      auto rest = host.substr(close + 1);
      if (!rest.empty() && rest.front() != ':') return std::nullopt;
      if (!ui::ParseIP(std::string(host.substr(1, close - 1)))) return std::nullopt;
      port = rest.empty() ? rest : rest.substr(1);
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      for (char c : host.substr(0, colon)) {
        if (!validHostChar(c)) return std::nullopt;
      }
    } else {
      for (char c : host) {
        if (!validHostChar(c)) return std::nullopt;
      }
    }
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    u.host = std::string(authority);
  } else if (!u.scheme.empty() && !s.empty() && s.front() != '/') {
    u.opaque = true;
  }
  u.path = std::string(s);
  return u;
}

// The host of a URL authority with the port and IPv6 brackets removed.
std::string hostname(const std::string& host) {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    return std::string(h.substr(1, close - 1));
  }
  if (auto colon = h.rfind(':'); colon != std::string_view::npos) h = h.substr(0, colon);
  return std::string(h);
}

// Go's filepath.Clean for absolute slash paths.
std::string cleanPath(const std::string& p) {
  std::vector<std::string> parts;
  size_t i = 0;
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

core::Result<std::string> absPath(const std::string& p) {
  if (!p.empty() && p.front() == '/') return cleanPath(p);
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) return core::Fail(core::New(std::strerror(errno)));
  return cleanPath(std::string(buf) + "/" + p);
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
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) return i + 1;  // "--" ends the flags
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return core::Fail(core::New(fmt::format("bad flag syntax: {}", a)));
    i++;
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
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
      value = args[i++];
    }
    *target = *value;
  }
  return i;
}

}  // namespace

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
  auto u = parseURL(t);
  if (!u || u->opaque || u->host.empty() || u->userinfo || !(u->path.empty() || u->path == "/") ||
      !u->rawQuery.empty() || u->forceQuery || u->hasFragment) {
    return core::Fail(shape);
  }
  std::string h = hostname(u->host);
  if (h.empty()) return core::Fail(shape);  // "https://:443" names no host
  if (u->scheme == "http") {
    auto ip = ui::ParseIP(h);
    if (h != "localhost" && !(ip && ui::IsLoopback(*ip))) {
      return core::Fail(core::New("--api may use http only on this PC (localhost or 127.0.0.1)"));
    }
  } else if (u->scheme != "https") {
    return core::Fail(shape);
  }
  return u->scheme + "://" + u->host;
}

core::Result<options> parse(const std::vector<std::string>& args) {
  flagState st;
  auto next = parseFlags(args, 0, st);
  if (!next) return core::Fail(next.error());
  options o;
  size_t i = *next;
  if (i < args.size()) {
    o.command = args[i];
    auto after = parseFlags(args, i + 1, st);
    if (!after) return core::Fail(after.error());
    if (*after < args.size())
      return core::Fail(core::New(fmt::format("unexpected argument {}", core::Quote(args[*after]))));
  }
  static const char* known[] = {"", "run", "install", "version", "uninstall", "recover-update"};
  bool ok = false;
  for (auto* k : known) ok = ok || o.command == k;
  if (o.command == "help") return core::Fail(ErrHelp);
  if (!ok) return core::Fail(core::New(fmt::format("unknown command {}", core::Quote(o.command))));
  if (st.purge && o.command != "uninstall") return core::Fail(core::New("--purge goes only with uninstall"));
  o.purge = st.purge;

  auto api = ValidateAPI(st.api.value_or(build::kPublicOrigin));
  if (!api) return core::Fail(api.error());
  o.api = *api;

  o.listen = st.listen.value_or(ui::kDefaultListen);
  if (auto hosts = ui::AllowedHosts(o.listen); !hosts) {
    return core::Fail(core::Wrap(fmt::format("--listen {}", o.listen), hosts.error()));
  }
  if (st.config && !st.config->empty()) {
    auto abs = absPath(*st.config);
    if (!abs) return core::Fail(core::Wrap("--config", abs.error()));
    o.config = *abs;
  }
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
  if (o->command == "version") {
    std::fprintf(out, "Quorvel Rudovovov %s (%s)\n", build::kVersion, AppVersion(build::kVersion).c_str());
    return kExitOK;
  }
  return launch(*o, out, err);
}

}  // namespace app
