// The program's HTTP client, over libcurl.
//
// One Client is made by the application and shared by every task: Do() is
// const and thread-safe. It takes the proxy from the environment (libcurl's
// http_proxy, https_proxy, all_proxy, no_proxy), verifies TLS against the
// system's CA store (or a CA file given in the options; nothing turns
// verification off), attempts HTTP/2 over TLS, never follows redirects (a 3xx
// answer comes back as it is), caps the body it reads, and ends a transfer
// promptly when the caller's context is cancelled or its deadline passes.
//
// Connections are reused across calls: each pooled slot is a curl multi
// handle with its own connection cache, and at most MaxIdleSlots slots (each
// holding at most one idle connection) are kept between calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/core/context.h"
#include "src/core/error.h"

namespace http {

using Millis = std::chrono::milliseconds;

// Header fields in the order they came; lookups ignore case.
class Headers {
 public:
  void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // The first value of name, or empty.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string Method = "GET";
  std::string URL;
  Headers Header;
  std::string Body;
  // Sent with the body even when it is empty (a POST without content).
  bool HasBody = false;
  // A limit of this request below the client's overall one; 0 = none.
  Millis Timeout{0};
  // An answer body longer than MaxBodyBytes is read up to that limit and no
  // further, and the answer comes back cut (Response::BodyCut) instead of
  // as ErrBodyTooLarge. For callers that judge whatever was read.
  bool CutLongBody = false;
  // A body limit of this request below the client's MaxBodyBytes; 0 = the
  // client's. The body is cut while it is read, never held past the limit.
  size_t MaxBody = 0;
  // When set, the body's bytes go here as they arrive instead of into
  // Response::Body (still bounded by the limit); an error it returns ends
  // the transfer and comes back wrapped in the transport error.
  std::function<core::Error(std::string_view)> BodySink;
};

struct Response {
  int Status = 0;
  Headers Header;
  std::string Body;
  // The body was longer than MaxBodyBytes and is cut there (CutLongBody).
  bool BodyCut = false;
  // Connections opened for this exchange (0 when a pooled one was reused).
  long NewConnections = 0;
};

// Transport settings; the defaults are the station client's.
struct Options {
  Millis ConnectTimeout{10'000};
  Millis TCPKeepAlive{30'000};
  Millis TLSHandshakeTimeout{10'000};
  // From the request being sent to the first byte of the answer.
  Millis ResponseHeaderTimeout{20'000};
  Millis IdleConnTimeout{90'000};
  // Idle connections kept between calls (the program talks to one host).
  size_t MaxIdleSlots = 2;
  // Overall limit of one request.
  Millis Timeout{30'000};
  // Largest body read; a longer one is an error (ErrBodyTooLarge), or cut
  // there for a request with CutLongBody.
  size_t MaxBodyBytes = 16u << 20;
  // PEM file of CAs to trust instead of the system's store (tests).
  std::string CAFile;
};

// The body was longer than MaxBodyBytes (and the request did not ask to cut it).
extern const core::Error ErrBodyTooLarge;

// A failed exchange: "POST https://host/path: Couldn't connect to server".
// Cancellation and a passed context deadline wrap core::Canceled or
// core::DeadlineExceeded.
class TransportError : public core::ErrorNode {
 public:
  TransportError(std::string method, std::string url, std::string detail, bool timeout, core::Error cause);
  std::string Text() const override;
  core::Error Unwrap() const override { return cause_err_; }
  std::string Method, URL, Detail;
  bool Timeout;

 private:
  core::Error cause_err_;
};

// Whether err is, or wraps, a transport error that timed out (a phase or
// overall limit, or the context's deadline).
bool IsTimeout(const core::Error& err);

class Client {
 public:
  explicit Client(Options opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  core::Result<Response> Do(const core::Context& ctx, const Request& req) const;

  const Options& options() const { return opts_; }

 private:
  struct Slot;
  std::unique_ptr<Slot> acquire(const std::string& origin) const;
  void release(std::unique_ptr<Slot> s) const;

  Options opts_;
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

// The URL without user information, for error texts.
std::string RedactURL(std::string_view url);

// The CURLOPT_SSL_OPTIONS bits of every transfer. Windows (Schannel) checks
// revocation and by default fails when a revocation point cannot be reached
// (a filtering firewall): CURLSSLOPT_REVOKE_BEST_EFFORT keeps the check
// where it can be made, so a certificate known to be revoked still fails.
// None on Linux (OpenSSL's backend checks no revocation).
long TLSOptions();

}  // namespace http
