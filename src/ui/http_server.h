// The HTTP server around the setup server, on Boost.Beast over Boost.Asio.
//
// One I/O thread holds every connection as a little state with its own
// deadline; the guard and the quick reads (state, printers, page files) run
// on it, every POST runs on a small pool of workers, so a pairing or a test
// print never stalls the page's polls. Any local process can connect, so
// every phase is bounded:
//
// - a request head of at most 32768 bytes (431 beyond), read within 10 s of
//   its first byte; a body of at most 16384 bytes (400 "bad_request",
//   refused from its Content-Length before it is read), the whole request
//   within 30 s of its first byte, whatever trickles in meanwhile; a body
//   is framed by Content-Length or by "Transfer-Encoding: chunked" alone,
//   any other transfer coding is a 400 that closes the connection;
// - 60 s of idle keep-alive, at most 100 requests per connection;
// - at most 1024 connections: a new one closes the oldest idle one (then the
//   oldest still sending its request); reads of the answer have no limit (a
//   test print holds its request up to 15 s);
// - every method but GET, HEAD and POST gets the guard's 405 with Allow
//   (after the Host check), and one outside HTTP/1.1's also closes the
//   connection; header values and paths are never decoded; Range is ignored;
// - after an answer that leaves bytes of its request unread (a refused body,
//   a GET's body, a parse error) the connection is closed, so those bytes are
//   never taken for a next request; "100 Continue" is sent only after the
//   guard passed the head.
//
// Every request gets a context derived from the setup server's lifetime; a
// POST's also ends when the browser closes the connection while its handler
// runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "src/core/clock.h"
#include "src/core/error.h"
#include "src/net/conn.h"
#include "src/ui/server.h"

namespace ui {

struct HTTPLimits {
  size_t MaxHeadBytes = 32768;  // request line and header fields with their line ends
  size_t MaxBodyBytes = kMaxBody;
  std::chrono::milliseconds ReadHeader{10'000};   // from a request's first byte to the end of its head
  std::chrono::milliseconds ReadRequest{30'000};  // from a request's first byte to the end of its body
  std::chrono::milliseconds IdleKeepAlive{60'000};
  size_t MaxRequestsPerConnection = 100;
  // Far above a browser's six connections per host; each idle one costs
  // about a kilobyte.
  size_t MaxConnections = 1024;
  // POST handlers at once (only one changing action runs at a time; the rest
  // are searches and manual adds), and POSTs waiting for one.
  size_t Workers = 8;
  size_t MaxQueued = 32;
};

class HTTPServer {
 public:
  // The handler is not owned and must outlive this object.
  explicit HTTPServer(Server& handler, HTTPLimits limits = {}, core::LogFunc logf = {});
  // Closes at once if still serving, then waits for handlers still running.
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Opens the listening socket on "host:port" (port 0 picks one); a failure
  // is net::TcpListener::Listen's.
  core::Error Listen(std::string_view address);
  // Serves a listener opened before (the application opens it before the
  // rest of its objects); the server owns it from here.
  core::Error Adopt(std::unique_ptr<net::TcpListener> listener);
  // The same for a native listening socket (tests open their own).
  core::Error Adopt(int fd);
  // The bound port, 0 before Listen or Adopt.
  int Port() const;
  // Serves on the calling thread until Shutdown or Close; an error when
  // accepting failed for good.
  core::Error Serve();
  // Stops accepting, closes idle connections and those still sending a
  // head, and waits up to limit for the running requests; an error when
  // they did not end in time.
  core::Error Shutdown(std::chrono::milliseconds limit);
  // Ends every connection and request context now and waits for Serve to
  // return. Handlers still running (a pairing past its point of no return)
  // finish on their worker; the destructor waits for them.
  void Close();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ui
