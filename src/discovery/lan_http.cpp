/*
 * Sends one HTTP request over a fresh TCP connection and parses whatever came back. lanHTTP writes
 * the bytes from HTTPRequest, then reads until HTTPComplete sees a whole answer, the peer stops,
 * the deadline passes or the size limit is reached. ParseHTTP then makes the response from the
 * buffer. Both HTTPComplete and ParseHTTP rely on headerEnd to find the body, so they agree on
 * where it starts.
 */
#include "src/discovery/lan_http.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "src/core/regex.h"
#include "src/core/text.h"
#include "src/discovery/text_util.h"
#include "src/net/conn.h"

namespace discovery {

namespace {

const core::Regex& statusPattern() {
  static const core::Regex re(R"((?i)^HTTP/\d(?:\.\d)?\s+(\d{3}))");
  return re;
}

// The header bytes as text, ISO 8859-1, with CR LF turned into LF.
std::string headerText(std::string_view buf, const HeaderSplit& h) {
  std::string text = latin1(buf.substr(0, h.HeaderEnd));
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A carriage return is dropped just before a line feed; a lone one stays in the text.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

std::optional<int> statusOf(std::string_view firstLine) {
  std::string digits = statusPattern().FindGroup(firstLine, 1);
  if (digits.size() != 3) return std::nullopt;
  return std::stoi(digits);
}

// A decimal integer with an optional sign, as the content-length value.
std::optional<int64_t> atoi64(std::string_view s) {
  // std::from_chars does not accept a leading plus, so it is removed first. The whole text must
  // then be a number: "+12" gives 12, "12a" gives nothing.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

std::string HTTPResponse::Header(std::string_view name) const {
  auto it = Headers.find(core::ToLower(name));
  return it == Headers.end() ? std::string() : it->second;
}

std::string HTTPRequest(const LanRequest& req) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\n", req.Method, req.Path);
  // 80 is the HTTP default port and is left out of the Host header.
  if (req.Port == 80)
    out += fmt::format("Host: {}\r\n", req.Host);
  else
    out += fmt::format("Host: {}:{}\r\n", req.Host, req.Port);
  out += "User-Agent: Quorvel\r\nConnection: close\r\n";
  for (const auto& [k, v] : req.Headers) out += fmt::format("{}: {}\r\n", k, v);
  // A body that is present but empty still sends Content-Length: 0.
  if (req.Body) out += fmt::format("Content-Length: {}\r\n", req.Body->size());
  out += "\r\n";
  if (req.Body) out += *req.Body;
  return out;
}

// Accepts bare LF line ends as well as CR LF. In "A\r\n\r\nB" the first LF is at 2, so HeaderEnd
// is 1, leaving out the CR, and BodyStart is 5.
std::optional<HeaderSplit> headerEnd(std::string_view buf) {
  for (size_t i = 0; i < buf.size(); ++i) {
    if (buf[i] != '\n') continue;
    if (i + 1 < buf.size() && buf[i + 1] == '\n') return HeaderSplit{i, i + 2};
    if (i + 2 < buf.size() && buf[i + 1] == '\r' && buf[i + 2] == '\n') {
      size_t end = (i > 0 && buf[i - 1] == '\r') ? i - 1 : i;
      return HeaderSplit{end, i + 3};
    }
  }
  return std::nullopt;
}

std::optional<HTTPResponse> ParseHTTP(std::string_view buf) {
  auto h = headerEnd(buf);
  if (!h) return std::nullopt;
  std::string text = headerText(buf, *h);
  std::vector<std::string_view> lines;
  // The lines are views into text, so text must stay alive and unchanged while they are used.
  std::string_view rest = text;
  for (;;) {
    size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  auto status = statusOf(lines[0]);
  if (!status) return std::nullopt;
  HTTPResponse r;
  r.Status = *status;
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string name = core::ToLower(trim(lines[i].substr(0, colon)));
    std::string value = trim(lines[i].substr(colon + 1));
    auto [it, fresh] = r.Headers.emplace(name, value);
    // Two "Content-Length: 5" headers become "5, 5", which atoi64 rejects, so the body is then
    // kept whole.
    if (!fresh) it->second += ", " + value;
  }
  std::string_view body = buf.substr(h->BodyStart);
  // Chunked coding is checked first and wins over a stated length. A length is applied when that
  // many bytes arrived; with 10 stated and 4 received, all 4 are kept.
  if (core::ToLower(r.Header("transfer-encoding")).find("chunked") != std::string::npos) {
    r.Body = dechunk(body);
  } else if (auto n = atoi64(r.Header("content-length"));
             n && *n >= 0 && static_cast<uint64_t>(*n) <= body.size()) {
    r.Body = std::string(body.substr(0, static_cast<size_t>(*n)));
  } else {
    r.Body = std::string(body);
  }
  return r;
}

bool HTTPComplete(std::string_view buf) {
  auto h = headerEnd(buf);
  if (!h) return false;
  std::string text = core::ToLower(headerText(buf, *h));
  size_t got = buf.size() - h->BodyStart;
  // The leading line feed ties each pattern to the start of a header line. The text is lower-cased
  // above, so the patterns are too.
  static const core::Regex length(R"(\ncontent-length:\s*(\d+))");
  static const core::Regex chunked(R"(\ntransfer-encoding:[^\n]*chunked)");
  if (length.Find(text)) {
    std::string digits = length.FindGroup(text, 1);
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc()) return false;  // a length beyond any buffer: read to the end
    return got >= n;
  }
  if (chunked.Find(text)) {
    // The five-byte end marker must lie wholly in the body, hence more than 4 bytes.
    return got > 4 && buf.ends_with(std::string_view("0\r\n\r\n"));
  }
  std::string_view first = std::string_view(text).substr(0, text.find('\n'));
  auto status = statusOf(first);
  if (!status) return false;
  // These statuses have no body, so the header alone completes them. For others without framing,
  // the end shows when the peer closes.
  return (*status >= 100 && *status <= 199) || *status == 204 || *status == 304;
}

// Each round reads a hexadecimal size line, drops any extension after ";", and copies that many
// bytes. "4\r\nWiki\r\n0\r\n\r\n" gives "Wiki": the size 0 ends the loop, as an unreadable size
// does.
std::string dechunk(std::string_view data) {
  std::string out;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    if (nl == std::string_view::npos) break;
    std::string_view line = data.substr(pos, nl - pos);
    if (size_t semi = line.find(';'); semi != std::string_view::npos) line = line.substr(0, semi);
    std::string size_text = trim(line);
    uint32_t size = 0;
    auto [p, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
    if (size_text.empty() || ec != std::errc() || p != size_text.data() + size_text.size() || size < 1) break;
    pos = nl + 1;
    // A chunk cut short by the end of the data gives the bytes that did arrive.
    size_t take = std::min<size_t>(size, data.size() - pos);
    out.append(data.substr(pos, take));
    pos += take;
    while (pos < data.size() && (data[pos] == '\r' || data[pos] == '\n')) ++pos;
  }
  return out;
}

LanAnswer lanHTTP(const core::Context& ctx, const LanRequest& req) {
  using namespace std::chrono;
  LanAnswer ans;
  auto now = steady_clock::now();
  auto left = duration_cast<milliseconds>(req.Deadline - now);
  auto limit = std::min(req.ConnectTimeout, left);
  // With the deadline already spent, nothing is dialled. Reporting NoAnswer keeps this apart from
  // a failed connection.
  if (limit <= milliseconds(0)) {
    ans.Kind = LanKind::NoAnswer;
    return ans;
  }
  auto conn = net::DialTCP(ctx, fmt::format("{}:{}", req.Host, req.Port), limit);
  if (!conn) {
    ans.Kind = LanKind::NoConnection;
    return ans;
  }
  net::TcpConn& c = **conn;
  {
    core::Hook hook = c.ShutdownOn(ctx);
    // Set once, this one limit covers the write and all reads together; it is not renewed for each
    // piece.
    c.SetDeadline(std::min(req.Deadline, steady_clock::now() + req.IOTimeout));
    std::string buf;
    if (!c.Write(HTTPRequest(req)).err) {
      size_t cap = req.Limit == 0 ? 65536 : req.Limit;
      uint8_t piece[4096];
      while (buf.size() < cap) {
        // The last read shrinks so the buffer cannot pass the limit: a limit of 5000 allows 4096
        // bytes, then 904.
        size_t want = std::min(sizeof piece, cap - buf.size());
        auto r = c.Read(std::span<uint8_t>(piece, want));
        // Bytes are kept before the error is looked at, so data delivered along with an error is
        // not lost.
        buf.append(reinterpret_cast<const char*>(piece), r.n);
        if (r.err || (r.n == 0)) break;
        if (HTTPComplete(buf)) break;
      }
    }
    // Parsing is tried even after a read error or timeout. A complete header with a valid status
    // line is enough for Answer, though the body may be partial; a failed write leaves the buffer
    // empty and gives NoAnswer.
    if (auto parsed = ParseHTTP(buf)) {
      ans.Kind = LanKind::Answer;
      ans.Response = std::move(*parsed);
    } else {
      ans.Kind = LanKind::NoAnswer;
    }
  }
  (void)c.Close();  // the answer is read; closing adds nothing to it
  return ans;
}

}  // namespace discovery
