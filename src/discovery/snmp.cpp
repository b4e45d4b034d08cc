/*
 * Asks one host over UDP for its SNMP description and contains the BER and OID coding this needs.
 * probeSnmp sends requests built by SnmpGetRequest and passes each datagram to ParseSnmpResponse,
 * which walks the nested elements with berReader. A reader is a cursor that moves forward with
 * every element, so calls must follow the order of the fields in the message. Malformed input ends
 * in an error or an empty result, and probeSnmp simply keeps listening.
 */
#include "src/discovery/snmp.h"

#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "src/discovery/ipp.h"
#include "src/discovery/text_util.h"
#include "src/net/conn.h"

namespace discovery {

const core::Error ErrMalformedBER = core::NewSentinel("malformed BER");
const core::Error ErrBadOID = core::NewSentinel("bad OID");

std::string SnmpIdentity::DescribingText() const { return trim(SysDescr + " " + DeviceDescr); }

// Reads one tag, length and contents, moving pos only on success. Lengths below 0x80 stand for
// themselves; otherwise the low bits give the number of length bytes, so 82 01 00 means 256. One
// to three such bytes are accepted, which also refuses the indefinite form 80. Bounds are compared
// as end - p, because adding an untrusted length to p could wrap.
core::Result<berReader::Element> berReader::next() {
  if (end > data.size() || pos > end || end - pos < 2) return core::Fail(ErrMalformedBER);
  uint8_t tag = static_cast<uint8_t>(data[pos]);
  uint8_t first = static_cast<uint8_t>(data[pos + 1]);
  size_t p = pos + 2;
  size_t len = 0;
  if (first < 0x80) {
    len = first;
  } else {
    size_t n = first & 0x7F;
    if (n < 1 || n > 3 || end - p < n) return core::Fail(ErrMalformedBER);
    for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<uint8_t>(data[p + i]);
    p += n;
  }
  if (end - p < len) return core::Fail(ErrMalformedBER);
  Element e;
  e.tag = tag;
  // The child reader keeps the same buffer with narrower bounds, so reading inside an element
  // cannot run into its siblings.
  e.contents.data = data;
  e.contents.pos = p;
  e.contents.end = p + len;
  pos = p + len;
  return e;
}

// An element with the wrong tag is already consumed when this fails, so the caller cannot retry
// with another tag.
core::Result<berReader> berReader::expect(uint8_t tag) {
  auto e = next();
  if (!e) return core::Fail(e.error());
  if (e->tag != tag) return core::Fail(ErrMalformedBER);
  return e->contents;
}

core::Result<int32_t> berReader::expectInt() {
  auto r = expect(0x02);
  if (!r) return core::Fail(r.error());
  std::string_view b = r->bytes();
  // A five-byte value with a leading zero is an unsigned 32-bit number with its top bit set. It is
  // accepted and wraps into int32_t, so 00 FF FF FF FF becomes -1.
  if (b.size() == 5 && b[0] == 0) b.remove_prefix(1);
  if (b.empty() || b.size() > 4) return core::Fail(ErrMalformedBER);
  // Starts with all ones for a negative number so the sign survives the shifts: the single byte 80
  // yields -128, not 128.
  uint32_t v = (static_cast<uint8_t>(b[0]) & 0x80) ? 0xFFFFFFFFu : 0u;
  for (char c : b) v = (v << 8) | static_cast<uint8_t>(c);
  return static_cast<int32_t>(v);
}

namespace {

// Uses the shortest length form: 5 bytes give 05, 200 give 81 C8 and 300 give 82 01 2C. Contents
// must stay below 65536 bytes, as two length bytes are the most written.
std::string tlv(uint8_t tag, std::string_view contents) {
  std::string out(1, static_cast<char>(tag));
  size_t n = contents.size();
  if (n < 128) {
    out.push_back(static_cast<char>(n));
  } else if (n < 256) {
    out.push_back(static_cast<char>(0x81));
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(static_cast<char>(0x82));
    out.push_back(static_cast<char>((n >> 8) & 0xFF));
    out.push_back(static_cast<char>(n & 0xFF));
  }
  out.append(contents);
  return out;
}

// Groups of seven bits come out lowest first, so they are collected and then written in reverse,
// with the top bit set on all but the last. 311 becomes 82 37. Ten groups are enough for 64 bits.
void base128(std::string& out, uint64_t v) {
  char tmp[10];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>(v & 0x7F);
    v >>= 7;
  } while (v);
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>(tmp[i] | (i ? 0x80 : 0)));
}

}  // namespace

std::string berInt(int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  uint8_t b[4] = {uint8_t(u >> 24), uint8_t(u >> 16), uint8_t(u >> 8), uint8_t(u)};
  int start = 0;
  // Drops a leading byte only while the next one still carries the same sign, and keeps at least
  // one byte. 128 stays 00 80, because 80 alone would read as -128, while -1 shrinks to FF.
  while (start < 3 &&
         ((b[start] == 0x00 && !(b[start + 1] & 0x80)) || (b[start] == 0xFF && (b[start + 1] & 0x80))))
    ++start;
  return tlv(0x02, std::string_view(reinterpret_cast<const char*>(b + start), 4 - start));
}

core::Result<std::string> EncodeOID(std::string_view dotted) {
  std::string s = trim(dotted);
  std::string_view v = s;
  while (v.starts_with('.')) v.remove_prefix(1);
  std::vector<uint64_t> parts;
  for (;;) {
    size_t dot = v.find('.');
    std::string_view part = v.substr(0, dot);
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // Comparing p with the end of the part rejects trailing characters, as in "3a". The upper
    // limit leaves room for adding the first arc below without overflow.
    if (part.empty() || ec != std::errc() || p != part.data() + part.size() || n >= (uint64_t(1) << 63))
      return core::Fail(ErrBadOID);
    parts.push_back(n);
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  // The first two arcs share one number, so under 0 and 1 the second must stay below 40: 1.40
  // would encode as 80, which is 2.0. For 1.3 the number is 43, or 2B.
  if (parts.size() < 2 || parts[0] > 2 || (parts[0] < 2 && parts[1] >= 40)) return core::Fail(ErrBadOID);
  std::string out;
  base128(out, parts[0] * 40 + parts[1]);
  for (size_t i = 2; i < parts.size(); ++i) base128(out, parts[i]);
  return out;
}

core::Result<std::string> DecodeOID(std::string_view c) {
  // A last byte with its top bit set means a number was cut off. Refusing it and empty input
  // ensures subs has an entry when it is read below.
  if (c.empty() || (static_cast<uint8_t>(c.back()) & 0x80)) return core::Fail(ErrBadOID);
  std::vector<uint64_t> subs;
  uint64_t v = 0;
  for (char ch : c) {
    uint8_t b = static_cast<uint8_t>(ch);
    v = (v << 7) | (b & 0x7F);
    // Caps each number at 40 bits, long before the shift could overflow v.
    if (v >> 40) return core::Fail(ErrBadOID);
    if (!(b & 0x80)) {
      subs.push_back(v);
      v = 0;
    }
  }
  std::string out;
  uint64_t first = subs[0];
  if (first <= 39)
    out = fmt::format("0.{}", first);
  else if (first <= 79)
    out = fmt::format("1.{}", first - 40);
  else
    out = fmt::format("2.{}", first - 80);
  for (size_t i = 1; i < subs.size(); ++i) out += fmt::format(".{}", subs[i]);
  return out;
}

// Control bytes are removed, not replaced by spaces, so text split by a line break is joined
// directly.
std::string printable(std::string_view bytes) {
  std::string kept;
  for (char c : bytes) {
    uint8_t b = static_cast<uint8_t>(c);
    if (b < 0x20 || b == 0x7F) continue;
    kept.push_back(c);
  }
  return trim(latin1(kept));
}

std::string SnmpGetRequest(int32_t version, std::string_view community, int32_t requestID,
                           const std::vector<std::string>& oids) {
  std::string binds;
  for (const auto& oid : oids) {
    auto enc = EncodeOID(oid);
    std::string contents = tlv(0x06, enc ? *enc : std::string());
    // The NULL placeholder a request carries for each value. The explicit length is needed because
    // the literal contains a zero byte.
    contents += std::string("\x05\x00", 2);
    binds += tlv(0x30, contents);
  }
  // The two zeros are the error status and error index, which a request leaves at zero.
  std::string pdu = berInt(requestID) + berInt(0) + berInt(0) + tlv(0x30, binds);
  std::string msg = berInt(version) + tlv(0x04, community) + tlv(0xA0, pdu);
  return tlv(0x30, msg);
}

std::optional<SnmpResponse> ParseSnmpResponse(std::string_view msg) {
  berReader top(msg);
  auto seq = top.expect(0x30);
  if (!seq) return std::nullopt;
  SnmpResponse r;
  auto version = seq->expectInt();
  if (!version || !seq->expect(0x04)) return std::nullopt;
  auto pdu = seq->expect(0xA2);
  if (!pdu) return std::nullopt;
  auto id = pdu->expectInt();
  if (!id) return std::nullopt;
  auto status = pdu->expectInt();
  if (!status) return std::nullopt;
  if (!pdu->expectInt()) return std::nullopt;
  auto binds = pdu->expect(0x30);
  if (!binds) return std::nullopt;
  r.Version = *version;
  r.RequestID = *id;
  r.ErrorStatus = *status;
  // One malformed binding discards the whole response. Values that are neither strings nor OIDs
  // are skipped, so a missing name in Values can also mean the agent answered with another type.
  while (binds->hasMore()) {
    auto bind = binds->expect(0x30);
    if (!bind) return std::nullopt;
    auto oid = bind->expect(0x06);
    if (!oid) return std::nullopt;
    auto name = DecodeOID(oid->bytes());
    if (!name) return std::nullopt;
    auto value = bind->next();
    if (!value) return std::nullopt;
    if (value->tag == 0x04) {
      r.Values[*name] = printable(value->contents.bytes());
    } else if (value->tag == 0x06) {
      auto text = DecodeOID(value->contents.bytes());
      if (!text) return std::nullopt;
      r.Values[*name] = *text;
    }
  }
  return r;
}

std::optional<SnmpIdentity> probeSnmp(const core::Context& ctx, const std::string& host, int port,
                                      const std::string& community) {
  using namespace std::chrono;
  auto udp = net::UdpConn::Dial(fmt::format("{}:{}", host, port));
  if (!udp) return std::nullopt;
  net::UdpConn& u = **udp;
  std::optional<SnmpIdentity> found;
  {
    // The hook lives in this inner block so it is gone before the socket is closed. Until then, an
    // ending context shuts the socket down and wakes Recv.
    core::Hook hook = u.ShutdownOn(ctx);
    int32_t id2c = randomRequestID(), id1 = randomRequestID();
    std::string v2c = SnmpGetRequest(1, community, id2c, {kOidSysDescr, kOidSysObjectID, kOidDeviceDescr});
    // In SNMPv1 one unknown OID fails the whole request, so this one asks only for the first two.
    std::string v1 = SnmpGetRequest(0, community, id1, {kOidSysDescr, kOidSysObjectID});
    auto bytes = [](const std::string& s) {
      return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    };
    if (!u.Send(bytes(v2c)) && !u.Send(bytes(v1))) {
      // One deadline for the whole exchange; unrelated datagrams do not extend it.
      const auto deadline = steady_clock::now() + milliseconds(1200);
      std::vector<uint8_t> buf(4096);
      while (!ctx.Done()) {
        auto r = u.Recv(buf, deadline);
        if (r.err) break;
        auto resp = ParseSnmpResponse(std::string_view(reinterpret_cast<const char*>(buf.data()), r.n));
        // Either request's ID is accepted, so the first usable answer wins whichever version it
        // belongs to. Anything else is ignored and listening goes on.
        if (!resp || (resp->RequestID != id2c && resp->RequestID != id1) || resp->ErrorStatus != 0) continue;
        SnmpIdentity id;
        if (auto it = resp->Values.find(kOidSysDescr); it != resp->Values.end()) id.SysDescr = it->second;
        if (auto it = resp->Values.find(kOidSysObjectID); it != resp->Values.end())
          id.SysObjectID = it->second;
        if (auto it = resp->Values.find(kOidDeviceDescr); it != resp->Values.end())
          id.DeviceDescr = it->second;
        // An answer without any text does not end the wait, since the reply to the other request
        // may still bring some.
        if (id.SysDescr.empty() && id.SysObjectID.empty() && id.DeviceDescr.empty()) continue;
        found = std::move(id);
        break;
      }
    }
  }
  (void)u.Close();  // the answers are in; closing adds nothing to them
  return found;
}

}  // namespace discovery
