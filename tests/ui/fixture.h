// The setup server on loopback with fakes behind its narrow views, a real
// store on a temporary state file, and a raw HTTP/1.1 client whose every
// header can be forged.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/core/text.h"
#include "src/platform/sealer.h"
#include "src/ui/http_server.h"
#include "src/ui/server.h"
#include "src/ui/static_files.h"
#include "tests/runner/fakes.h"
#include "tests/support/expect_ok.h"
#include "tests/support/raw_http.h"

namespace ui::testing {

using namespace std::chrono_literals;
using station::testing::LogSink;

// A gate a fake holds its caller at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool armed = false, entered = false, open = false;
  void Arm() {
    std::lock_guard lk(mu);
    armed = true;
  }
  void PassThrough() {
    std::unique_lock lk(mu);
    if (!armed) return;
    entered = true;
    cv.notify_all();
    cv.wait_for(lk, 30s, [&] { return open; });
  }
  bool WaitEntered() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 30s, [&] { return entered; });
  }
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

class FakeLoop : public Loop {
 public:
  void PrinterChanged() override { printerChanged++; }
  void Reset() override { resets++; }
  station::State Snapshot() override {
    std::lock_guard lk(mu);
    return state;
  }
  void Start() override { starts++; }
  std::shared_ptr<core::Signal> Stop() override {
    stops++;
    auto s = std::make_shared<core::Signal>();
    s->Fire();
    return s;
  }
  void Set(station::State s) {
    std::lock_guard lk(mu);
    state = std::move(s);
  }
  std::atomic<int> printerChanged{0}, resets{0}, starts{0}, stops{0};

 private:
  std::mutex mu;  // guards state
  station::State state;
};

class FakeStationAPI : public StationAPI {
 public:
  core::Result<std::string> StationTestTicket(const core::Context&, const station::Credentials& c,
                                              const std::optional<printer::Profile>& p) override {
    ticketGate.PassThrough();
    std::lock_guard lk(mu);
    ticketCalls.push_back({c.StationID, p});
    if (ticketErr) return core::Fail(ticketErr);
    return std::string("TEST TICKET\n");
  }
  core::Error Unlink(const core::Context&, const station::Credentials& c) override {
    std::lock_guard lk(mu);
    unlinks.push_back(c.StationID);
    return unlinkErr;
  }
  core::Result<station::StationView> UpdatePrinter(const core::Context& ctx, const station::Credentials& c,
                                                   const printer::Profile& p) override {
    std::lock_guard lk(mu);
    updates.push_back(p);
    updateCtxDone = ctx.Done();
    if (updateErr) return core::Fail(updateErr);
    station::StationView v;
    v.ID = c.StationID;
    v.Printer = p;
    return v;
  }
  struct TicketCall {
    std::string stationID;
    std::optional<printer::Profile> profile;
  };
  Gate ticketGate;
  std::mutex mu;  // guards everything below
  core::Error ticketErr, unlinkErr, updateErr;
  std::vector<TicketCall> ticketCalls;
  std::vector<std::string> unlinks;
  std::vector<printer::Profile> updates;
  bool updateCtxDone = false;
};

class FakeDiscovery : public Discovery {
 public:
  core::Result<printer::Discovered> AddManual(const core::Context&, std::string_view address) override {
    std::lock_guard lk(mu);
    manualAsked.emplace_back(address);
    return manual;
  }
  std::optional<printer::Discovered> Find(const std::string& id) override {
    std::lock_guard lk(mu);
    for (const auto& d : list)
      if (d.ID == id) return d;
    return std::nullopt;
  }
  std::pair<bool, std::vector<printer::Discovered>> Snapshot() override {
    std::lock_guard lk(mu);
    return {searching, list};
  }
  void Start(const core::Context& ctx) override {
    std::lock_guard lk(mu);
    starts++;
    searching = true;
    startCtx = ctx;
  }
  std::mutex mu;  // guards everything below
  bool searching = false;
  std::vector<printer::Discovered> list;
  core::Result<printer::Discovered> manual = core::Fail(core::New("unset"));
  std::vector<std::string> manualAsked;
  int starts = 0;
  core::Context startCtx;
};

class FakePairer : public Pairer {
 public:
  core::Result<pairing::Result> Pair(const core::Context& ctx, std::string_view code,
                                     const printer::Profile& p) override {
    if (during) during(ctx);
    std::lock_guard lk(mu);
    calls.push_back({std::string(code), p});
    if (err) return core::Fail(err);
    pairing::Result r;
    r.Status = status;
    return r;
  }
  struct PairCall {
    std::string code;
    printer::Profile profile;
  };
  // Runs inside Pair, before it answers; set before the server is called.
  std::function<void(const core::Context&)> during;
  std::mutex mu;  // guards everything below
  core::Error err;
  std::string status = "active";
  std::vector<PairCall> calls;
};

// A sealer whose opening can be made unavailable for a while.
class SwitchSealer : public platform::Sealer {
 public:
  std::string Seal(const std::string& token) override { return inner.Seal(token); }
  platform::Opened Open(const std::string& sealed) override {
    if (unavailable) return platform::Opened{platform::OpenedKind::Unavailable, {}};
    return inner.Open(sealed);
  }
  platform::MemorySealer inner;
  std::atomic<bool> unavailable{false};
};

using testsupport::Answer;
using testsupport::ListenLoopback;

// Sends one raw request on a new connection and reads its answer (the
// connection is closed afterwards).
inline Answer RawExchange(int port, const std::string& request, bool headRequest = false) {
  Answer a;
  int fd = testsupport::ConnectLoopback(port);
  if (fd < 0) {
    ADD_FAILURE() << "connect failed";
    return a;
  }
  for (size_t off = 0; off < request.size();) {
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += size_t(n);
  }
  std::string in;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  size_t headEnd = std::string::npos;
  size_t want = std::string::npos;
  char buf[8192];
  while (std::chrono::steady_clock::now() < deadline) {
    if (headEnd != std::string::npos && in.size() >= want) break;
    if (!testsupport::WaitFor(fd, POLLIN, 1000)) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, size_t(n));
    if (headEnd == std::string::npos && (headEnd = in.find("\r\n\r\n")) != std::string::npos) {
      testsupport::ParseHead(in.substr(0, headEnd), a);
      size_t len = headRequest ? 0 : size_t(std::atoll(a.header("content-length").c_str()));
      want = headEnd + 4 + len;
    }
  }
  testsupport::CloseSocket(fd);
  if (headEnd != std::string::npos) a.body = in.substr(headEnd + 4);
  return a;
}

// A request with the given method, path and header lines.
inline std::string Request(const std::string& method, const std::string& path,
                           const std::vector<std::string>& headers, const std::string& body = {},
                           bool withLength = true) {
  std::string r = method + " " + path + " HTTP/1.1\r\n";
  for (const auto& h : headers) r += h + "\r\n";
  if (withLength && (method == "POST" || method == "PUT" || !body.empty()))
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n" + body;
  return r;
}

// The setup server on 127.0.0.1 with fakes and a real store.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    disk = std::make_shared<station::testing::FlakyDisk>(dir.File("config.json"));
    auto opened = station::OpenStore(disk, sealer);
    ASSERT_TRUE(opened.has_value());
    store = *opened;
    int fd = ListenLoopback(port);
    ASSERT_GE(fd, 0);
    host = "127.0.0.1:" + std::to_string(port);
    printer = std::make_unique<station::testing::FakePrinter>(clock);
    Options o;
    o.Listen = host;
    o.Version = "1.0.0";
    o.Store = store.get();
    o.Loop = &loop;
    o.API = &api;
    o.Printer = printer.get();
    o.Discovery = &discovery;
    o.Pairer = &pairer;
    o.Logf = log.fn();
    o.Now = clock.WallFn();
    o.Mono = clock.MonoFn();
    o.Sleep = [](const core::Context&, core::Millis) { return core::Error(); };
    o.Recent = &recent;
    auto s = Server::New(o);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    server = std::move(*s);
    http = std::make_unique<HTTPServer>(*server, limits, log.fn());
    ASSERT_OK(http->Adopt(fd));
    serving = std::thread([this] { serveErr = http->Serve(); });
  }
  void TearDown() override {
    if (server) server->Close();
    if (http) {
      EXPECT_OK(http->Shutdown(10s));
    }
    if (serving.joinable()) serving.join();
    EXPECT_OK(serveErr);
    // Joins the POST workers before the fakes their handlers use go away.
    http.reset();
  }

  // The headers the page sends with a change.
  std::vector<std::string> pageHeaders() const {
    return {"Host: " + host, "X-Quorvel-Rudovovov: 1", "Content-Type: application/json",
            "Origin: http://" + host, "Sec-Fetch-Site: same-origin"};
  }
  Answer Post(const std::string& path, const std::string& body = "{}") {
    return RawExchange(port, Request("POST", path, pageHeaders(), body));
  }
  Answer Get(const std::string& path) {
    return RawExchange(port, Request("GET", path, {"Host: " + host, "X-Quorvel-Rudovovov: 1"}));
  }
  void SaveStation(const std::string& id = "st-1", const std::string& address = "192.168.0.50:9100") {
    ASSERT_OK(store->Save(station::testing::Station(id, "tok-" + id, station::testing::LanProfile(address))));
  }
  static printer::Discovered Found(std::string address, std::string confidence = "likely",
                                   bool notReceipt = false, std::string transport = "lan") {
    printer::Discovered d;
    d.ID = "lan:" + address;
    d.Transport = std::move(transport);
    d.Address = std::move(address);
    d.Name = "EPSON TM-T20";
    d.Model = "TM-T20";
    d.Confidence = std::move(confidence);
    d.PaperWidthMm = 80;
    d.NotReceipt = notReceipt;
    return d;
  }

  testsupport::TempDir dir;
  std::shared_ptr<SwitchSealer> sealer = std::make_shared<SwitchSealer>();
  std::shared_ptr<station::testing::FlakyDisk> disk;  // a write can be held to play a slow disk
  std::shared_ptr<station::Store> store;
  core::FakeClock clock;
  std::unique_ptr<station::testing::FakePrinter> printer;
  FakeLoop loop;
  FakeStationAPI api;
  FakeDiscovery discovery;
  FakePairer pairer;
  station::RecentTickets recent;
  LogSink log;
  HTTPLimits limits;
  std::unique_ptr<HTTPServer> http;
  std::unique_ptr<Server> server;
  std::thread serving;
  core::Error serveErr;
  int port = 0;
  std::string host;
};

}  // namespace ui::testing
