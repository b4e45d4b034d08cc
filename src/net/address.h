// Addresses as text: "host:port" splitting and URL parsing, one rule for the
// whole program (the command line, the setup page's listener, the update
// manifest, discovery's redirects and links, the tools).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/error.h"

namespace net {

// "host:port" or "[host]:port" split into host (brackets removed) and port
// text, which is not checked. Errors read "address <a>: <why>" with why one
// of "missing port in address", "too many colons in address", "missing ']'
// in address", "unexpected '[' in address", "unexpected ']' in address".
struct HostPortText {
  std::string host, port;
};
core::Result<HostPortText> SplitHostPort(std::string_view address);

// host ":" port, with the host in brackets when it holds a ':' (IPv6).
std::string JoinHostPort(std::string_view host, std::string_view port);

// An IP address literal as 16 bytes, an IPv4 one mapped as ::ffff:a.b.c.d.
using IP = std::array<uint8_t, 16>;
// The address of a literal ("127.0.0.1", "::1"); names are never resolved.
std::optional<IP> ParseIP(std::string_view text);
// 127.0.0.0/8 or ::1.
bool IsLoopback(const IP& ip);

// A URL as RFC 3986 parsers commonly read it: "scheme:opaque",
// "scheme://[user@]host[:port]/path?query#fragment" or a relative reference.
struct URL {
  std::string Scheme;       // lower case; empty for a relative reference
  std::string Opaque;       // "mailto:x" gives "x"
  bool User = false;        // the authority held user information ("user@")
  bool Authority = false;   // "//" followed: Host may still be empty
  std::string Host;         // the authority without user information, port included
  std::string Hostname;     // Host without the port and brackets, unescaped
  std::string Port;         // digits only, or empty
  std::string Path;         // unescaped
  std::string EscapedPath;  // as written when that is a valid escaping, else Path escaped
  std::string RawQuery;     // after '?', as written
  bool ForceQuery = false;  // a '?' with nothing after it
  bool HasFragment = false;
  std::string Fragment;  // unescaped
};

// Parses raw (not trimmed). Fails on control characters, a scheme-less text
// whose first path segment holds ':', a bad %-escape, a host with a
// character hosts never hold, or a port that is not all digits.
std::optional<URL> ParseURL(std::string_view raw);

// A URL's Host (port and brackets included) in plain ASCII: letters, digits,
// "-._~%!$&'()*+,;=" and ":[]". The origins this program trusts (the
// ordering service, update downloads) are held to it; ParseURL alone also
// takes what browsers would mend, such as non-ASCII names.
bool PlainHost(std::string_view host);

}  // namespace net
