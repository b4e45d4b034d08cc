// The libcurl client against real servers on loopback: redirects, the body
// cap, cancellation, phase limits, connection reuse, TLS with a test CA and
// a real proxy taken from the environment.
#include "src/http/client.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "src/net/conn.h"
#include "tests/station_client/test_env.h"

namespace {

using namespace std::chrono_literals;

// An httplib server on a loopback port, torn down by its destructor. Slow
// handlers wait on release(), which the destructor calls.
class TestServer {
 public:
  TestServer() = default;
  // Handlers must be registered before this call. Binding comes before the thread starts, so url()
  // has its port, and the closing loop makes sure that requests and the destructor's stop() meet a
  // running server.
  void start() {
    port_ = srv.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(1ms);
  }
  // The order matters: handlers parked in hold() are let go first, then the server stops, then the
  // thread is joined. Joining with a handler still held could wait out its 30 s. The joinable
  // check covers a server that was not started.
  ~TestServer() {
    release();
    srv.stop();
    if (thread_.joinable()) thread_.join();
  }
  // Blocks a handler until release() or 30 s.
  void hold() {
    std::unique_lock lk(mu_);
    held_++;
    // Wakes waitHeld, which sleeps on the same condition variable. Once released_ is set it stays
    // set, so a later hold() returns at once.
    cv_.notify_all();
    cv_.wait_for(lk, 30s, [&] { return released_; });
  }
  // Until n handlers have come to hold(); false after within.
  bool waitHeld(int n, std::chrono::milliseconds within) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, within, [&] { return held_ >= n; });
  }
  void release() {
    {
      // The flag changes under the mutex, so a handler that has just tested it and is about to
      // sleep cannot miss the notification.
      std::lock_guard lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  // The path must begin with a slash, and the address is usable once start() has set the port.
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  httplib::Server srv;

 private:
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;               // guards released_, held_
  std::condition_variable cv_;  // both ways: released_ and held_
  bool released_ = false;
  int held_ = 0;  // handlers that came to hold()
};

// Method keeps the Request's default, which shows up as GET in the error text checked by
// RefusedConnectionIsNotATimeout.
http::Request get(const std::string& url) {
  http::Request r;
  r.URL = url;
  return r;
}

TEST(HttpClient, SendsRequestAndReadsAnswer) {
  TestServer ts;
  // The handlers write these on a server thread. Reading them after Do returns is in order,
  // because the server sends its answer once the handler has finished.
  std::string gotMethod, gotBody, gotType, gotCustom;
  ts.srv.Patch("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    gotMethod = req.method;
    gotBody = req.body;
    gotType = req.get_header_value("Content-Type");
    gotCustom = req.get_header_value("X-Custom");
    res.set_header("X-Answer", "42");
    res.set_content(R"({"ok":true})", "application/json");
    res.status = 201;
  });
  ts.srv.Delete("/gone", [&](const httplib::Request& req, httplib::Response& res) {
    gotMethod = req.method;
    gotBody = req.body;
    res.status = 204;
  });
  ts.start();

  http::Client c;
  http::Request r;
  r.Method = "PATCH";
  r.URL = ts.url("/echo");
  r.Body = R"({"a":1})";
  r.Header.Add("Content-Type", "application/json; charset=utf-8");
  r.Header.Add("X-Custom", "yes");
  auto resp = c.Do(core::Context::Background(), r);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->Status, 201);
  EXPECT_EQ(resp->Body, R"({"ok":true})");
  // Header names are looked up without regard to case, and a name that is absent gives an empty
  // string rather than an error.
  EXPECT_EQ(resp->Header.Get("x-answer"), "42");
  EXPECT_EQ(resp->Header.Get("X-ANSWER"), "42");
  EXPECT_EQ(resp->Header.Get("missing"), "");
  EXPECT_EQ(gotMethod, "PATCH");
  EXPECT_EQ(gotBody, R"({"a":1})");
  EXPECT_EQ(gotType, "application/json; charset=utf-8");
  EXPECT_EQ(gotCustom, "yes");

  http::Request d;
  d.Method = "DELETE";
  d.URL = ts.url("/gone");
  auto del = c.Do(core::Context::Background(), d);
  ASSERT_TRUE(del) << del.error().Text();
  EXPECT_EQ(del->Status, 204);
  EXPECT_EQ(gotMethod, "DELETE");
  // gotBody still held the PATCH body until the second handler ran, so an empty value shows that
  // this DELETE arrived without one.
  EXPECT_EQ(gotBody, "");
}

TEST(HttpClient, RedirectIsReturnedNotFollowed) {
  TestServer ts;
  int targetHits = 0;
  ts.srv.Get("/moved", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/target");
    res.set_content("see /target", "text/plain");
  });
  ts.srv.Get("/target", [&](const httplib::Request&, httplib::Response& res) {
    ++targetHits;
    res.set_content("target", "text/plain");
  });
  ts.start();
  http::Client c;
  auto resp = c.Do(core::Context::Background(), get(ts.url("/moved")));
  ASSERT_TRUE(resp) << resp.error().Text();
  // The 302 counts as a successful call: the caller gets its status, its Location exactly as sent,
  // still relative, and its body.
  EXPECT_EQ(resp->Status, 302);
  EXPECT_EQ(resp->Header.Get("Location"), "/target");
  EXPECT_EQ(resp->Body, "see /target");
  // The target handler exists so that a followed redirect would be counted here, not merely
  // missed.
  EXPECT_EQ(targetHits, 0);
}

TEST(HttpClient, BodyCapIsSixteenMiB) {
  // 16 × 1,048,576 = 16,777,216 bytes.
  const size_t cap = 16u << 20;
  TestServer ts;
  ts.srv.Get("/exact", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(cap, 'x'), "application/octet-stream");
  });
  ts.srv.Get("/over", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(cap + 1, 'x'), "application/octet-stream");
  });
  // Without a length up front: the cap must hold while reading.
  ts.srv.Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [sent = size_t(0), cap](size_t, httplib::DataSink& sink) mutable {
                                       std::string block(1 << 20, 'y');
                                       // Blocks are 1 MiB. After 16 of them sent equals cap, which
                                       // is not yet more, so a 17th goes out and the next call
                                       // ends the body at 17 MiB. A client that stops at the cap
                                       // hangs up before that.
                                       if (sent > cap) {
                                         sink.done();
                                         return true;
                                       }
                                       sent += block.size();
                                       // A failed write, as when the client has closed the
                                       // connection, returns false and ends the response.
                                       return sink.write(block.data(), block.size());
                                     });
  });
  ts.start();
  http::Client c;
  auto exact = c.Do(core::Context::Background(), get(ts.url("/exact")));
  ASSERT_TRUE(exact) << exact.error().Text();
  // The limit is inclusive: a body of exactly the cap passes and is not marked as cut.
  EXPECT_EQ(exact->Body.size(), cap);
  EXPECT_FALSE(exact->BodyCut);
  for (const char* path : {"/over", "/chunked"}) {
    // By default a long body is an error, whether its length was announced, as in /over, or came
    // to light while reading, as in /chunked.
    auto over = c.Do(core::Context::Background(), get(ts.url(path)));
    ASSERT_FALSE(over) << path;
    EXPECT_TRUE(core::Is(over.error(), http::ErrBodyTooLarge)) << path << ": " << over.error().Text();

    // Asked to cut: the first 16 MiB come back with the answer's status,
    // and nothing beyond them is read.
    http::Request req = get(ts.url(path));
    req.CutLongBody = true;
    auto cut = c.Do(core::Context::Background(), req);
    ASSERT_TRUE(cut) << path << ": " << cut.error().Text();
    EXPECT_EQ(cut->Status, 200) << path;
    EXPECT_TRUE(cut->BodyCut) << path;
    ASSERT_EQ(cut->Body.size(), cap) << path;
    // Each body repeats one letter, so finding no other byte shows that the kept part holds no
    // padding or stray chunk framing.
    EXPECT_EQ(cut->Body.find_first_not_of(cut->Body[0]), std::string::npos) << path;
  }
}

TEST(HttpClient, CancellationEndsTransferPromptly) {
  TestServer ts;
  ts.srv.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    ts.hold();
    res.set_content("late", "text/plain");
  });
  ts.start();
  http::Client c;
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Cancelled while the server holds the request.
  std::jthread canceller([&ts, cancel = cancel] {
    // Waiting for the handler makes sure the cancel hits a transfer in flight. Cancelling earlier
    // would test the refusal of an ended context instead, which is the last case of this test.
    EXPECT_TRUE(ts.waitHeld(1, 20s));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto resp = c.Do(ctx, get(ts.url("/slow")));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(resp);
  EXPECT_TRUE(core::Is(resp.error(), core::Canceled)) << resp.error().Text();
  // A cancel by the caller must stay distinct from a timeout; the deadline case below is the one
  // that counts as a timeout.
  EXPECT_FALSE(http::IsTimeout(resp.error()));
  // The server holds the answer for 30 s; the transfer must not wait for it.
  EXPECT_LT(took, 10s);

  // The first handler may still be held at this point, so this request is served by another of the
  // server's worker threads. Nothing releases it, and the 150 ms deadline is what ends the call.
  auto [dctx, dcancel] = core::WithTimeout(core::Context::Background(), 150ms);
  auto late = c.Do(dctx, get(ts.url("/slow")));
  ASSERT_FALSE(late);
  EXPECT_TRUE(core::Is(late.error(), core::DeadlineExceeded)) << late.error().Text();
  EXPECT_TRUE(http::IsTimeout(late.error()));
  dcancel();

  // A context that already ended sends nothing.
  auto [done, doneCancel] = core::WithCancel(core::Context::Background());
  doneCancel();
  EXPECT_FALSE(c.Do(done, get(ts.url("/slow"))));
}

TEST(HttpClient, PhaseAndRequestLimits) {
  TestServer ts;
  ts.srv.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    ts.hold();
    res.set_content("late", "text/plain");
  });
  ts.start();

  http::Options o;
  // The connection itself succeeds at once and the handler then holds the answer, so it is the
  // wait for headers that runs out, and the error text has to name that phase.
  o.ResponseHeaderTimeout = 200ms;
  http::Client headerLimited(o);
  auto r1 = headerLimited.Do(core::Context::Background(), get(ts.url("/slow")));
  ASSERT_FALSE(r1);
  EXPECT_TRUE(http::IsTimeout(r1.error()));
  EXPECT_THAT(r1.error().Text(), ::testing::HasSubstr("awaiting response headers")) << r1.error().Text();

  http::Client c;
  http::Request r = get(ts.url("/slow"));
  // This client has default options, so the limit comes from the request alone and covers the call
  // as a whole.
  r.Timeout = 200ms;
  auto r2 = c.Do(core::Context::Background(), r);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(http::IsTimeout(r2.error())) << r2.error().Text();
}

TEST(HttpClient, RefusedConnectionIsNotATimeout) {
  int port = 0;
  {
    // Port 0 lets the system choose a free port. Closing the listener at the end of the block
    // leaves a number where the kernel refuses connections straight away.
    auto l = net::TcpListener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    port = (*l)->Port();
  }  // closed: nothing listens there now
  http::Client c;
  auto r = c.Do(core::Context::Background(), get("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(r);
  EXPECT_FALSE(http::IsTimeout(r.error()));
  // The error text carries the method and the URL, so a log line tells which call failed.
  EXPECT_THAT(r.error().Text(), ::testing::HasSubstr("GET http://127.0.0.1:")) << r.error().Text();
}

// An option libcurl refuses fails the request before anything is sent:
// here a CA file name over libcurl's input limit, which left unset would
// have the request trust the system's store instead.
TEST(HttpClient, RefusedOptionFailsTheRequestUnsent) {
  TestServer s;
  // Atomic because the handler counts on a server thread while the test reads the value on its
  // own.
  std::atomic<int> served{0};
  s.srv.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    ++served;
    res.set_content("ok", "text/plain");
  });
  s.start();
  http::Options o;
  // 9 << 20 is 9,437,184 bytes, which is above the limit. The server speaks plain HTTP, so the CA
  // would not be needed, yet the call must still fail.
  o.CAFile = std::string(9u << 20, 'c');  // CURL_MAX_INPUT_LENGTH is 8 MB
  http::Client c(o);
  auto r = c.Do(core::Context::Background(), get(s.url("/")));
  ASSERT_FALSE(r);
  EXPECT_FALSE(http::IsTimeout(r.error()));
  EXPECT_THAT(r.error().Text(), testing::HasSubstr("cannot set transfer option CAINFO: "));
  EXPECT_EQ(served.load(), 0);
}

TEST(HttpClient, ReusesConnectionsAcrossCalls) {
  TestServer ts;
  ts.srv.Get("/ping",
             [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
  ts.start();
  http::Client c;
  auto first = c.Do(core::Context::Background(), get(ts.url("/ping")));
  ASSERT_TRUE(first) << first.error().Text();
  // NewConnections counts what this one call had to open: 1 for the first, then 0 while the kept
  // connection is reused.
  EXPECT_EQ(first->NewConnections, 1);
  for (int i = 0; i < 3; ++i) {
    auto again = c.Do(core::Context::Background(), get(ts.url("/ping")));
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(again->NewConnections, 0) << "call " << i;
  }
}

TEST(HttpClient, ConcurrentCallsShareOneClient) {
  TestServer ts;
  ts.srv.Get("/n", [](const httplib::Request& req, httplib::Response& res) {
    // The handler echoes the number it was asked for, so an answer delivered to the wrong thread
    // would not match.
    res.set_content(req.get_param_value("i"), "text/plain");
  });
  ts.start();
  http::Client c;
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // The numbers differ across threads: thread 2 asks for 200 to 209, thread 3 for 300 to
        // 309.
        std::string want = std::to_string(t * 100 + i);
        auto r = c.Do(core::Context::Background(), get(ts.url("/n?i=" + want)));
        // A failed call or a foreign answer is simply not counted, which leaves the total below 4
        // × 10 = 40.
        if (r && r->Body == want) ++ok;
      }
    });
  }
  // Destroying a jthread joins it, so the calls have finished before the count is read.
  threads.clear();
  EXPECT_EQ(ok.load(), 40);
}

TEST(HttpClient, TlsVerifiedAgainstGivenCA) {
  testenv::TestCA ca;
  ASSERT_TRUE(ca.ok()) << "openssl could not make the test certificates";
  httplib::SSLServer srv(ca.certFile().c_str(), ca.keyFile().c_str());
  ASSERT_TRUE(srv.is_valid());
  srv.Get("/hello",
          [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread t([&] { srv.listen_after_bind(); });
  // The thread must be joined on every way out, including a failed ASSERT, since destroying a
  // joinable std::thread ends the whole process. The guard is therefore set up right after the
  // thread starts.
  struct StopGuard {
    httplib::Server& s;
    std::thread& t;
    ~StopGuard() {
      s.stop();
      t.join();
    }
  } guard{srv, t};
  while (!srv.is_running()) std::this_thread::sleep_for(1ms);
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/hello";

  {
    http::Options o;
    o.CAFile = ca.caFile();
    http::Client trusting(o);
    auto ok = trusting.Do(core::Context::Background(), get(url));
    ASSERT_TRUE(ok) << ok.error().Text();
    EXPECT_EQ(ok->Body, "secure");
    // The next call rides the same TLS connection: no second handshake.
    auto reused = trusting.Do(core::Context::Background(), get(url));
    ASSERT_TRUE(reused) << reused.error().Text();
    // Reuse applies to TLS as well, and the verified connection is tied to the client that opened
    // it.
    EXPECT_EQ(reused->NewConnections, 0);

    http::Client system;  // the system store does not know the test CA
    auto refused = system.Do(core::Context::Background(), get(url));
    EXPECT_FALSE(refused);

    // The certificate names 127.0.0.1 only.
    auto wrongName =
        trusting.Do(core::Context::Background(), get("https://localhost:" + std::to_string(port) + "/hello"));
    EXPECT_FALSE(wrongName);
  }  // clients closed first, so the server's keep-alive waits end at once
}

TEST(HttpClient, ProxyFromEnvironment) {
  if (access("/usr/bin/tinyproxy", X_OK) != 0)
    GTEST_SKIP() << "tinyproxy is not installed (Debian package tinyproxy)";
  TestServer ts;
  std::string via;
  ts.srv.Get("/through", [&](const httplib::Request& req, httplib::Response& res) {
    via = req.get_header_value("Via");
    res.set_content("proxied", "text/plain");
  });
  ts.start();

  testenv::TinyProxy proxy;
  ASSERT_TRUE(proxy.start()) << proxy.why();
  // The variables are set before the client is made and last as long as env does. Both spellings
  // of no_proxy are emptied, since an inherited entry for loopback would send the request past the
  // proxy. libcurl reads http_proxy in lower case only.
  testenv::ScopedEnv env({{"http_proxy", proxy.url()}, {"no_proxy", ""}, {"NO_PROXY", ""}});
  http::Client c;
  auto r = c.Do(core::Context::Background(), get(ts.url("/through")));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Body, "proxied");
  // The body would look the same on a direct connection; the Via header that the proxy adds is
  // what proves the route.
  EXPECT_THAT(via, ::testing::HasSubstr("tinyproxy")) << "Via: " << via;
}

TEST(HttpClient, RedactsUserInfo) {
  // User and password are replaced together by one fixed mark, so neither the name nor its length
  // shows. An @ after the host's slash belongs to the path and stays.
  EXPECT_EQ(http::RedactURL("https://user:pw@h/x?q=1"), "https://xxxxx@h/x?q=1");
  EXPECT_EQ(http::RedactURL("https://h/x@y"), "https://h/x@y");
}

}  // namespace
