// The HTTP server around the setup server, on cpp-httplib.
//
// Limits: 10 s to read a request's headers, 30 s to read the whole request,
// no limit on writing the answer (a test print holds its request up to
// 15 s), 60 s of idle keep-alive, at most 100 requests per connection.
// Request headers are bounded by the library's compile-time limit, 8192
// bytes in Debian's build of cpp-httplib (it cannot be raised at run time).
//
// Connections run on a bounded pool of worker threads, started on demand,
// with a bounded queue of accepted connections; a connection that finds the
// queue full is closed at once, and an idle keep-alive connection gives its
// worker up as soon as another connection waits. A flood of idle
// connections therefore cannot starve the page's polls.
//
// Every request gets a context derived from the setup server's lifetime: it
// ends when the server closes, and when the browser closes the connection
// while the handler runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "src/core/clock.h"
#include "src/core/error.h"
#include "src/ui/server.h"

namespace ui {

struct HTTPLimits {
  std::chrono::milliseconds ReadHeader{10'000};   // from a request's first byte to the end of its headers
  std::chrono::milliseconds ReadRequest{30'000};  // from a request's first byte to the end of its body
  std::chrono::milliseconds IdleKeepAlive{60'000};
  size_t MaxRequestsPerConnection = 100;
  // A browser opens about six connections per host; the rest is room for
  // long actions and for the connections waiting for their idle ones to go.
  size_t MaxWorkers = 64;
  size_t MaxQueued = 64;
};

// The largest request head the library reads (its compile-time limit).
size_t MaxHeaderBytes();

class HTTPServer {
 public:
  // The handler is not owned and must outlive this object.
  explicit HTTPServer(Server& handler, HTTPLimits limits = {}, core::LogFunc logf = {});
  // Closes at once if still serving.
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Opens the listening socket on "host:port" (port 0 picks one). A failure
  // wraps a platform::SysError with the errno (EADDRINUSE when taken).
  core::Error Listen(std::string_view address);
  // Serves a socket that is already listening (the application opens it
  // before the rest of its objects); the server owns it from here.
  core::Error Adopt(int fd);
  // The bound port, 0 before Listen or Adopt.
  int Port() const;
  // Serves until Shutdown or Close; blocks. An error when accepting failed.
  core::Error Serve();
  // Stops accepting, ends idle connections and waits up to limit for the
  // running requests; an error when they did not end in time.
  core::Error Shutdown(std::chrono::milliseconds limit);
  // Ends every connection and request now and waits for Serve to return.
  void Close();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ui
