/*
 * Asks a host for its printer model over IPP and reduces the outcome to one IppState. probeIpp
 * supplies a fetch function that builds a request and sends it through lanHTTP; FoldIpp calls it
 * path by path and has ParseIppResponse judge each answer. A "not found" answer moves on to the
 * next path, while other outcomes settle the state. The encoder and parser work on plain bytes
 * without touching the network.
 */
#include "src/discovery/ipp.h"

#include <atomic>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "src/crypto/crypto.h"
#include "src/discovery/text_util.h"

namespace discovery {

int32_t requestIDFrom(const RandomFill& fill) {
  uint8_t b[4] = {0, 0, 0, 0};
  size_t got = 0;
  for (int interrupted = 0; got < sizeof b;) {
    long n = fill(b + got, sizeof b - got);
    if (n > 0) {
      // A short fill is continued from where it stopped. Seven interruptions are retried; the
      // eighth, another error or a zero count ends the loop.
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR && ++interrupted < 8) {
      continue;
    } else {
      break;
    }
  }
  uint32_t v = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
  if (got < sizeof b) {
    static std::atomic<uint32_t> counter{0};
    auto t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    // The counter shifts the value even when two calls read the same clock tick.
    v ^= static_cast<uint32_t>(t ^ (t >> 32)) + 0x9E3779B9u * ++counter;
  }
  // Clearing the top bit keeps the id positive and setting the lowest keeps it from being zero:
  // 0x80000000 becomes 1.
  v = (v & 0x7FFFFFFFu) | 1u;
  return static_cast<int32_t>(v);
}

int32_t randomRequestID() {
  return requestIDFrom([](uint8_t* buf, size_t n) {
    return crypto::RandomBytes(std::span<uint8_t>(buf, n)) ? -1L : static_cast<long>(n);
  });
}

namespace {
void put16(std::string& out, size_t v) {
  // High byte first, as IPP lengths are sent: 22 becomes 00 16.
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}
}  // namespace

std::string ippAttribute(uint8_t tag, std::string_view name, std::string_view value) {
  std::string out;
  out.push_back(static_cast<char>(tag));
  put16(out, name.size());
  out.append(name);
  put16(out, value.size());
  out.append(value);
  return out;
}

std::string IppRequest(std::string_view printerURI, int32_t requestID) {
  // Version 1.1, then operation 0x000B, both ahead of the four-byte request id.
  std::string out = {0x01, 0x01, 0x00, 0x0B};
  uint32_t id = static_cast<uint32_t>(requestID);
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((id >> s) & 0xFF));
  out.push_back(0x01);
  // IPP expects the charset first and the natural language second, so keep this order.
  out += ippAttribute(0x47, "attributes-charset", "utf-8");
  out += ippAttribute(0x48, "attributes-natural-language", "en");
  out += ippAttribute(0x45, "printer-uri", printerURI);
  out += ippAttribute(0x44, "requested-attributes", "printer-make-and-model");
  out.push_back(0x03);
  return out;
}

IppAnswer ParseIppResponse(int httpStatus, std::string_view body) {
  if (httpStatus == 404) return {IppAnswerKind::NotFound, {}};
  // The fixed header takes 8 bytes: version, status code and request id. A body with nothing after
  // it counts as no IPP answer.
  if (httpStatus != 200 || body.size() <= 8) return {IppAnswerKind::NotIpp, {}};
  auto u8 = [&](size_t i) { return static_cast<uint8_t>(body[i]); };
  if (u8(0) != 1 && u8(0) != 2) return {IppAnswerKind::NotIpp, {}};
  unsigned code = (unsigned(u8(2)) << 8) | u8(3);
  // The IPP form of "not found" is treated like HTTP 404, so FoldIpp tries the next path.
  if (code == 0x0406) return {IppAnswerKind::NotFound, {}};
  std::string model;
  bool seen = false;
  size_t pos = 8;
  while (pos < body.size()) {
    uint8_t tag = u8(pos);
    if (tag == 0x03) break;
    // Tags below 0x10 open a group and are a single byte, with no name or value after them.
    if (tag < 0x10) {
      ++pos;
      continue;
    }
    if (pos + 3 > body.size()) return {IppAnswerKind::NotIpp, {}};
    size_t nameLen = (size_t(u8(pos + 1)) << 8) | u8(pos + 2);
    size_t p = pos + 3;
    // The 2 covers the value's length field, which must lie inside the body before it is read
    // below.
    if (p + nameLen + 2 > body.size()) return {IppAnswerKind::NotIpp, {}};
    std::string_view name = body.substr(p, nameLen);
    p += nameLen;
    size_t valueLen = (size_t(u8(p)) << 8) | u8(p + 1);
    p += 2;
    if (p + valueLen > body.size()) return {IppAnswerKind::NotIpp, {}};
    if (!seen && name == "printer-make-and-model") {
      seen = true;
      model = trim(body.substr(p, valueLen));
    }
    pos = p + valueLen;
  }
  // Codes up to 0x00FF mean success in IPP. A model sent along with an error code is ignored.
  if (code > 0x00FF) return {IppAnswerKind::NotIpp, {}};
  if (model.empty()) return {IppAnswerKind::NoModel, {}};
  return {IppAnswerKind::Found, model};
}

IppState FoldIpp(std::span<const std::string> paths,
                 const std::function<IppPathOutcome(const std::string& path)>& fetch) {
  int lastStatus = 0;
  bool seen = false;
  for (const auto& path : paths) {
    IppPathOutcome o = fetch(path);
    // On the first path this gives IppClosed. After a 404 on "/ipp/print" it gives IppAnswered
    // with status 404, since the host did speak.
    if (o.Kind == LanKind::NoConnection) break;
    if (o.Kind == LanKind::NoAnswer) {
      if (seen) return {IppAnswered, lastStatus, {}};
      return {IppSilent, 0, {}};
    }
    IppAnswer a = ParseIppResponse(o.Response.Status, o.Response.Body);
    switch (a.Kind) {
      case IppAnswerKind::Found:
        return {IppIdentified, 0, a.MakeAndModel};
      case IppAnswerKind::NotFound:
        lastStatus = o.Response.Status;
        seen = true;
        continue;
      default:
        return {IppAnswered, o.Response.Status, {}};
    }
  }
  if (seen) return {IppAnswered, lastStatus, {}};
  return {IppClosed, 0, {}};
}

IppState probeIpp(const core::Context& ctx, const std::string& host, int port) {
  using namespace std::chrono;
  // Both paths share this deadline. If the first uses its full 1500 ms to connect and 1500 ms to
  // exchange data, about 500 ms remain for the second.
  const auto deadline = steady_clock::now() + milliseconds(3500);
  static const std::string kPaths[] = {"/ipp/print", "/ipp"};
  return FoldIpp(kPaths, [&](const std::string& path) {
    LanRequest req;
    req.Host = host;
    req.Port = port;
    req.Method = "POST";
    req.Path = path;
    req.Headers = {{"Content-Type", "application/ipp"}};
    req.Body = IppRequest(fmt::format("ipp://{}:{}{}", host, port, path), randomRequestID());
    req.ConnectTimeout = milliseconds(1500);
    req.IOTimeout = milliseconds(1500);
    req.Limit = 65536;
    req.Deadline = deadline;
    LanAnswer a = lanHTTP(ctx, req);
    return IppPathOutcome{a.Kind, std::move(a.Response)};
  });
}

}  // namespace discovery
