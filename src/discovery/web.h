// The web page probe: fetches at most three pages of a device's built-in web
// server (following its own redirects on the same host and port 80) and
// extracts what the pages say about the device.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/context.h"
#include "src/discovery/lan_http.h"

namespace discovery {

struct WebIdentity {
  std::string Server{};              // the "server" header, trimmed
  std::string Title{};               // page title, cleaned, at most 200 characters
  std::string Realm{};               // realm of "www-authenticate", trimmed
  std::vector<std::string> Links{};  // location, meta refresh target, up to four frame sources
  std::string Text{};                // visible text, cleaned, at most 2000 characters

  // Server, Title, Realm and the trimmed Text, the non-empty ones joined by a space.
  std::string DescribingText() const;
  // This (earlier) identity with a later one folded in.
  WebIdentity Merge(const WebIdentity& later) const;
  friend bool operator==(const WebIdentity&, const WebIdentity&) = default;
};

// Tags and entities out, white space collapsed, trimmed.
std::string cleanHTML(std::string_view text);
WebIdentity DescribePage(const HTTPResponse& resp);
// The next path to fetch on the probed host, or nothing.
std::optional<std::string> RedirectPath(std::string_view host, int status,
                                        const std::map<std::string, std::string>& headers,
                                        std::string_view body);
// The escaped paths of the identity's links.
std::vector<std::string> LinkPaths(const WebIdentity& w);

std::optional<WebIdentity> probeWeb(const core::Context& ctx, const std::string& host, int port);

}  // namespace discovery
