/*
 * Walks from a device's start page along its own redirects and condenses the answers into one
 * WebIdentity. For each page probeWeb sends a request through lanHTTP, DescribePage extracts the
 * fields with regular expressions, and Merge folds them into what earlier pages gave. RedirectPath
 * then picks the next path or ends the walk. Page bodies are decoded as Latin-1 before matching,
 * so the patterns see valid UTF-8 whatever bytes arrive.
 */
#include "src/discovery/web.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <set>

#include "src/core/regex.h"
#include "src/core/text.h"
#include "src/discovery/text_util.h"
#include "src/net/address.h"

namespace discovery {

namespace {

// Like the other patterns below, compiled once on first use and then shared. The lazy group ends
// at the first closing tag, and the s flag lets a title span lines.
const core::Regex& titleRe() {
  static const core::Regex re(R"((?is)<title[^>]*>(.*?)</title>)");
  return re;
}
const core::Regex& refreshRe() {
  // Needs http-equiv ahead of content in the tag. The group ends at a quote, '>' or white space:
  // content="0; url=/main.htm" gives /main.htm.
  static const core::Regex re(
      R"re((?i)<meta[^>]+http-equiv\s*=\s*["']?refresh["']?[^>]*content\s*=\s*["'][^"']*?url\s*=\s*['"]?([^"'>\s]+))re");
  return re;
}
const core::Regex& frameRe() {
  static const core::Regex re(R"re((?i)<i?frame[^>]+src\s*=\s*["']([^"']+)["'])re");
  return re;
}
const core::Regex& realmRe() {
  static const core::Regex re(R"re((?i)realm\s*=\s*"([^"]*)")re");
  return re;
}
const core::Regex& scriptStyleRe() {
  static const core::Regex re(R"((?is)<script[^>]*>.*?</script>|<style[^>]*>.*?</style>)");
  return re;
}
const core::Regex& tagRe() {
  static const core::Regex re(R"(<[^>]*>)");
  return re;
}
const core::Regex& entityRe() {
  static const core::Regex re(R"((?i)&(#x[0-9a-f]+|#\d+|[a-z]+);)");
  return re;
}
const core::Regex& spaceRe() {
  static const core::Regex re(R"(\s+)");
  return re;
}

// Replaces every match of re in text by fn(whole match, group 1).
std::string replaceAll(const core::Regex& re, std::string_view text,
                       const std::function<std::string(std::string_view, std::string_view)>& fn) {
  const re2::RE2& r = re.re();
  // m holds the whole match and one group, so no later group is requested; a pattern without
  // groups hands fn an empty second argument.
  int groups = std::min(r.NumberOfCapturingGroups(), 1);
  re2::StringPiece m[2];
  std::string out;
  size_t pos = 0;
  while (pos <= text.size()) {
    if (!r.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), re2::RE2::UNANCHORED, m,
                 groups + 1))
      break;
    // The match points into text itself, so subtracting the data pointers gives its offset.
    size_t start = static_cast<size_t>(m[0].data() - text.data());
    size_t end = start + m[0].size();
    out.append(text.substr(pos, start - pos));
    std::string_view g1 =
        groups > 0 && m[1].data() ? std::string_view(m[1].data(), m[1].size()) : std::string_view();
    out += fn(std::string_view(m[0].data(), m[0].size()), g1);
    // Without this step the same empty match would be found forever. At the end of the text pos
    // becomes size + 1, which ends the loop and skips the tail copy below.
    if (end == start) {  // an empty match: move on by one byte
      if (start < text.size()) out.push_back(text[start]);
      pos = start + 1;
    } else {
      pos = end;
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

std::string replaceAllWith(const core::Regex& re, std::string_view text, std::string_view with) {
  return replaceAll(re, text, [&](std::string_view, std::string_view) { return std::string(with); });
}

// All matches' group 1, at most max of them.
std::vector<std::string> allGroups(const core::Regex& re, std::string_view text, size_t max) {
  std::vector<std::string> out;
  const re2::RE2& r = re.re();
  re2::StringPiece m[2];
  size_t pos = 0;
  while (out.size() < max && pos <= text.size() &&
         r.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), re2::RE2::UNANCHORED, m, 2)) {
    out.emplace_back(m[1].data() ? std::string(m[1].data(), m[1].size()) : std::string());
    size_t end = static_cast<size_t>(m[0].data() - text.data()) + m[0].size();
    // Moves at least one byte on each round, so an empty match cannot stall the loop.
    pos = end > pos ? end : pos + 1;
  }
  return out;
}

// Expects a code point up to 0x10FFFF that is no surrogate; entity checks both before calling.
// 0x20AC takes the three-byte branch and becomes E2 82 AC.
void appendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Takes the name without '&' and ';'. "#x41" is read in base 16 as 65 and gives "A".
std::string entity(std::string_view name) {
  if (!name.empty() && name[0] == '#') {
    std::string_view digits = name.substr(1);
    int base = 10;
    if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
      base = 16;
      digits.remove_prefix(1);
    }
    int32_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
    // Leftover characters, a number too big for int32_t, control codes below 32 and values past
    // the last code point all become a space, so words stay apart.
    if (ec != std::errc() || p != digits.data() + digits.size() || v < 32 || v > 0x10FFFF) return " ";
    std::string out;
    // Surrogates have no valid UTF-8 form, so U+FFFD takes their place.
    appendUTF8(out, (v >= 0xD800 && v <= 0xDFFF) ? 0xFFFD : static_cast<char32_t>(v));
    return out;
  }
  std::string n = core::ToLower(name);
  if (n == "amp") return "&";
  if (n == "lt") return "<";
  if (n == "gt") return ">";
  if (n == "quot") return "\"";
  if (n == "apos") return "'";
  return " ";  // nbsp and every unknown name
}

}  // namespace

// Tags go before entities are decoded, so an escaped "&lt;b&gt;" stays as the text "<b>" instead
// of being stripped as a tag. White space comes last because both earlier steps put in spaces.
std::string cleanHTML(std::string_view text) {
  std::string s = replaceAllWith(tagRe(), text, " ");
  s = replaceAll(entityRe(), s, [](std::string_view, std::string_view name) { return entity(name); });
  s = replaceAllWith(spaceRe(), s, " ");
  return trim(s);
}

std::string WebIdentity::DescribingText() const {
  std::string t = trim(Text);
  return joinNonEmpty({Server, Title, Realm, t});
}

// The earlier page wins for Server, Title and Realm; the later one only fills gaps. Links keep the
// order of first sight, without duplicates.
WebIdentity WebIdentity::Merge(const WebIdentity& later) const {
  WebIdentity m;
  m.Server = Server.empty() ? later.Server : Server;
  m.Title = Title.empty() ? later.Title : Title;
  m.Realm = Realm.empty() ? later.Realm : Realm;
  std::set<std::string> seen;
  for (const auto* list : {&Links, &later.Links})
    for (const auto& l : *list)
      if (seen.insert(l).second) m.Links.push_back(l);
  std::string a = trim(Text).empty() ? std::string() : Text;
  std::string b = trim(later.Text).empty() ? std::string() : later.Text;
  // The limit is applied again after joining: two texts of 2000 characters make 4001 with the
  // space, and the cut keeps just the earlier one.
  m.Text = truncateRunes(joinNonEmpty({a, b}), 2000);
  return m;
}

WebIdentity DescribePage(const HTTPResponse& resp) {
  WebIdentity w;
  std::string page = latin1(resp.Body);
  std::string location = trim(resp.Header("location"));
  if (!location.empty()) w.Links.push_back(location);
  if (refreshRe().Find(page)) {
    std::string target = refreshRe().FindGroup(page, 1);
    if (!target.empty()) w.Links.push_back(target);
  }
  // The limit of four counts matches before trimming, so a blank source uses up a place.
  for (auto& src : allGroups(frameRe(), page, 4)) {
    std::string t = trim(src);
    if (!t.empty()) w.Links.push_back(t);
  }
  w.Server = trim(resp.Header("server"));
  // Cut after cleaning, so markup inside the title does not count towards the 200 characters.
  if (titleRe().Find(page)) w.Title = truncateRunes(cleanHTML(titleRe().FindGroup(page, 1)), 200);
  std::string auth = resp.Header("www-authenticate");
  if (realmRe().Find(auth)) w.Realm = trim(realmRe().FindGroup(auth, 1));
  // Scripts and styles go together with their contents; cleanHTML removes only the tags and would
  // leave their source as visible text. The title goes too, since w.Title already holds it.
  std::string text = replaceAllWith(scriptStyleRe(), page, " ");
  text = replaceAllWith(titleRe(), text, " ");
  w.Text = truncateRunes(cleanHTML(text), 2000);
  return w;
}

std::optional<std::string> RedirectPath(std::string_view host, int status,
                                        const std::map<std::string, std::string>& headers,
                                        std::string_view body) {
  std::string target;
  auto loc = headers.find("location");
  // The lookup is exact, so header keys must be in lower case. A 3xx answer without a location
  // falls through to the meta refresh, as does any other status.
  if (status >= 300 && status <= 399 && loc != headers.end()) {
    target = loc->second;
  } else {
    std::string page = latin1(body);
    if (!refreshRe().Find(page)) return std::nullopt;
    target = refreshRe().FindGroup(page, 1);
  }
  auto u = net::ParseURL(trim(target));
  if (!u || !u->Opaque.empty()) return std::nullopt;
  if (!u->Scheme.empty() && u->Scheme != "http") return std::nullopt;
  if (!u->Host.empty()) {
    // Compared as plain text: a redirect to another name for the same device ends the walk.
    if (u->Hostname != host) return std::nullopt;
    if (!u->Port.empty() && u->Port != "80") return std::nullopt;
  }
  // An empty path becomes "/", which also makes reading path[0] below valid. A relative target is
  // rooted, not resolved against the current page: "main.htm?x=1" gives "/main.htm?x=1".
  std::string path = u->EscapedPath.empty() ? "/" : u->EscapedPath;
  if (path[0] != '/') path.insert(path.begin(), '/');
  if (!u->RawQuery.empty()) path += "?" + u->RawQuery;
  return path;
}

// Drops queries and hosts, and skips links that do not parse or have no path. Unlike RedirectPath
// it does not compare hosts, so links to other hosts add their paths too.
std::vector<std::string> LinkPaths(const WebIdentity& w) {
  std::vector<std::string> out;
  for (const auto& link : w.Links) {
    auto u = net::ParseURL(trim(link));
    if (u && !u->EscapedPath.empty()) out.push_back(u->EscapedPath);
  }
  return out;
}

std::optional<WebIdentity> probeWeb(const core::Context& ctx, const std::string& host, int port) {
  using namespace std::chrono;
  // Set once before the loop and passed with each request, so the pages share 3.5 seconds rather
  // than getting that much each.
  const auto deadline = steady_clock::now() + milliseconds(3500);
  std::optional<WebIdentity> gathered;
  std::set<std::string> fetched;
  std::string path = "/";
  for (int page = 0; page < 3; ++page) {
    fetched.insert(path);
    LanRequest req;
    req.Host = host;
    req.Port = port;
    req.Method = "GET";
    req.Path = path;
    req.Headers = {{"Accept", "text/html"}};
    req.ConnectTimeout = milliseconds(1500);
    req.IOTimeout = milliseconds(1500);
    req.Limit = 32768;
    req.Deadline = deadline;
    LanAnswer a = lanHTTP(ctx, req);
    // A failed fetch ends the walk but keeps what earlier pages gave; the result is empty only
    // when the first page fails.
    if (a.Kind != LanKind::Answer) break;
    WebIdentity w = DescribePage(a.Response);
    gathered = gathered ? gathered->Merge(w) : w;
    auto next = RedirectPath(host, a.Response.Status, a.Response.Headers, a.Response.Body);
    // Stops pages that redirect to themselves or to each other. The stored paths include the
    // query, so the same page with another query counts as new.
    if (!next || fetched.contains(*next)) break;
    path = *next;
  }
  return gathered;
}

}  // namespace discovery
