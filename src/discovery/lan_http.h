// A small HTTP/1.1 client over one plain TCP connection, used by the IPP and
// web probes. It sends one request with "Connection: close", reads a bounded
// answer and never follows redirects. The codec functions are pure so that
// tests and fuzzers can drive them with bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/context.h"

namespace discovery {

// A parsed HTTP answer. Header names are lower case; a repeated header keeps
// all values joined by ", ".
struct HTTPResponse {
  int Status = 0;
  std::map<std::string, std::string> Headers;
  std::string Body;  // bytes
  // The value of the header (name looked up lower-cased), empty when absent.
  std::string Header(std::string_view name) const;
};

// One request of the LAN client.
struct LanRequest {
  std::string Host;  // dotted IPv4 text
  int Port = 80;
  std::string Method = "GET";
  std::string Path = "/";
  std::map<std::string, std::string> Headers;  // written in ascending byte order of the names
  std::optional<std::string> Body;             // absent: no body and no Content-Length
  std::chrono::milliseconds ConnectTimeout{1500};
  std::chrono::milliseconds IOTimeout{1500};
  size_t Limit = 0;  // byte limit of the answer; 0 means 65536
  core::MonoTime Deadline{};
};

enum class LanKind { NoConnection, NoAnswer, Answer };

struct LanAnswer {
  LanKind Kind = LanKind::NoConnection;
  HTTPResponse Response;  // meaningful for Answer only
};

// The request's bytes.
std::string HTTPRequest(const LanRequest& req);

// Where the header of an answer ends and its body starts.
struct HeaderSplit {
  size_t HeaderEnd = 0;
  size_t BodyStart = 0;
};
std::optional<HeaderSplit> headerEnd(std::string_view buf);

// Parses a whole answer; nothing when it has no complete header or no status line.
std::optional<HTTPResponse> ParseHTTP(std::string_view buf);
// Whether buf already holds a whole answer, judged from its framing headers.
bool HTTPComplete(std::string_view buf);
// The bytes of a chunked body; stops quietly at the first broken chunk.
std::string dechunk(std::string_view data);

// Sends one request and reads its answer within the request's limits. Ending
// ctx closes the connection at once.
LanAnswer lanHTTP(const core::Context& ctx, const LanRequest& req);

}  // namespace discovery
