#include "src/net/address.h"

#include <algorithm>

#include <fmt/format.h>

#include "src/core/text.h"

namespace net {

core::Result<HostPortText> SplitHostPort(std::string_view a) {
  auto fail = [&](std::string_view why) {
    return core::Fail(core::New(fmt::format("address {}: {}", a, why)));
  };
  // The port starts after the last colon.
  size_t colon = a.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  size_t noOpen = 0, noClose = 0;  // no '[' resp. ']' may follow these positions
  if (a.front() == '[') {
    // The first ']' must come just before the last ':'.
    size_t close = a.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == a.size()) return fail("missing port in address");
    if (close + 1 != colon) {
      return a[close + 1] == ':' ? fail("too many colons in address") : fail("missing port in address");
    }
    host = a.substr(1, close - 1);
    noOpen = 1;
    noClose = close + 1;
  } else {
    host = a.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (a.find('[', noOpen) != std::string_view::npos) return fail("unexpected '[' in address");
  if (a.find(']', noClose) != std::string_view::npos) return fail("unexpected ']' in address");
  return HostPortText{std::string(host), std::string(a.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool IsLoopback(const IP& ip) {
  static constexpr IP kV4Prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr IP kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::equal(ip.begin(), ip.begin() + 12, kV4Prefix.begin())) return ip[12] == 127;
  return ip == kV6Loopback;
}

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hexVal(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

bool alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool unreserved(unsigned char c) { return alnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// The ASCII characters a host may hold as they are: unreserved, the
// sub-delimiters, ':' and brackets (IPv6), '%' (escapes); '<', '>' and '"'
// are tolerated as common parsers do. Bytes of 0x80 and above (UTF-8 names)
// pass too.
bool hostChar(unsigned char c) {
  if (c >= 0x80 || unreserved(c)) return true;
  return std::string_view("!$&'()*+,;=:[]<>\"%").find(static_cast<char>(c)) != std::string_view::npos;
}

bool userinfoChar(unsigned char c) {
  return unreserved(c) ||
         std::string_view("!$&'()*+,;=:%@").find(static_cast<char>(c)) != std::string_view::npos;
}

// What a path keeps unescaped when it is written back.
bool pathKeeps(unsigned char c) {
  return unreserved(c) || std::string_view("$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

enum class Part { Host, Other };

std::optional<std::string> unescape(std::string_view s, Part part) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
      // In a host an escape stands only for a byte of a UTF-8 name or for
      // '%' itself (an IPv6 zone).
      if (part == Part::Host && hexVal(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return std::nullopt;
      out.push_back(static_cast<char>(hexVal(s[i + 1]) * 16 + hexVal(s[i + 2])));
      i += 2;
      continue;
    }
    if (part == Part::Host && !hostChar(static_cast<unsigned char>(s[i]))) return std::nullopt;
    out.push_back(s[i]);
  }
  return out;
}

std::string escapePath(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (pathKeeps(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Whether s is a valid escaped path, kept as written then.
bool validEncodedPath(std::string_view s) {
  for (unsigned char c : s) {
    if (!pathKeeps(c) && std::string_view("!'()*[]%").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  }
  return true;
}

bool digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool parseAuthority(std::string_view authority, URL& u) {
  std::string_view host = authority;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view user = authority.substr(0, at);
    for (unsigned char c : user) {
      if (!userinfoChar(c)) return false;
    }
    if (!unescape(user, Part::Other)) return false;
    u.User = true;
    host = authority.substr(at + 1);
  }
  // The port after the brackets or the last colon: digits or nothing.
  std::string_view name = host, port;
  if (host.starts_with('[')) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && (after.front() != ':' || !digits(after.substr(1)))) return false;
    name = host.substr(1, close - 1);
    if (!after.empty()) port = after.substr(1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!digits(host.substr(colon + 1))) return false;
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
  }
  if (!unescape(host, Part::Host)) return false;
  auto hostname = unescape(name, Part::Host);
  if (!hostname) return false;
  u.Host = std::string(host);
  u.Hostname = std::move(*hostname);
  u.Port = std::string(port);
  return true;
}

}  // namespace

std::optional<URL> ParseURL(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  URL u;
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    auto fragment = unescape(raw.substr(hash + 1), Part::Other);
    if (!fragment) return std::nullopt;
    u.HasFragment = true;
    u.Fragment = std::move(*fragment);
    raw = raw.substr(0, hash);
  }
  std::string_view rest = raw;
  // Scheme: a letter, then letters, digits, '+', '-' or '.', then ':'.
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing scheme
      u.Scheme = core::ToLower(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);
      return u;
    }
    // "a:b/c" without a scheme would read as one; refused.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) return std::nullopt;
  }
  if (rest.starts_with("//") && (!u.Scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    u.Authority = true;
    if (!parseAuthority(authority.substr(0, slash), u)) return std::nullopt;
  }
  auto path = unescape(rest, Part::Other);
  if (!path) return std::nullopt;
  u.Path = std::move(*path);
  u.EscapedPath = validEncodedPath(rest) ? std::string(rest) : escapePath(u.Path);
  return u;
}

bool PlainHost(std::string_view host) {
  for (unsigned char c : host) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum &&
        std::string_view("-._~%!$&'()*+,;=:[]").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  }
  return true;
}

}  // namespace net
