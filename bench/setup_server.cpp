// The setup server's HTTP layer under load, three measurements in one run:
//
// 1. GET /api/state and /api/printers from 50 pollers on keep-alive
//    connections while a test print holds the action lock (on a printer that
//    refuses connections, so it retries for its full 15 s), against a bare
//    Beast server and a bare cpp-httplib server answering the same bytes
//    with the same pollers (cpp-httplib was the layer's library before).
// 2. The same pollers against the whole program (QuorvelRudovovov run,
//    beside this benchmark) while 1000 idle connections and 200 that sent one
//    byte and stopped are open (those the server closes are opened again):
//    failed polls, latency, and the program's resident memory.
// 3. A 1 GB request head against the whole program: the time from its
//    32769th byte to the 431 answer, and the program's memory.
//
// A poller asks every 20 ms (a page polls every few seconds: the 50 pollers
// stand for far more pages than a PC will ever show), so the figures are
// the latency of each request rather than how fast the machine's two
// shared cores can spin.
//
// Usage: bench_setup_server [seconds per phase, default 5] [pollers, default 50]
//                           [ms between a poller's requests, default 20]
#include <httplib.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "src/app/run.h"
#include "src/config/file.h"
#include "src/http/client.h"
#include "src/net/conn.h"
#include "src/platform/sealer.h"
#include "src/printer/lan_printer.h"
#include "src/station/client/client.h"
#include "src/station/runner/runner.h"
#include "src/station/state/store.h"
#include "src/ui/http_server.h"
#include "src/ui/server.h"
#include "tests/support/raw_http.h"
#include "tools/escpos-printer-sim/escpos_sim.h"
#include "tools/fake-ordering-service/fake_service.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A search result of a few printers, as the page would poll it.
class ListDiscovery : public ui::Discovery {
 public:
  ListDiscovery() {
    for (int i = 0; i < 6; i++) {
      printer::Discovered d;
      d.Address = "192.168.0." + std::to_string(50 + i) + ":9100";
      d.ID = "lan:" + d.Address;
      d.Transport = "lan";
      d.Name = "EPSON TM-T20III";
      d.Model = "TM-T20III";
      d.Confidence = i < 2 ? "confirmed" : "possible";
      d.Evidence = {"port 9100 open", "ESC/POS status answered"};
      list_.push_back(d);
    }
  }
  core::Result<printer::Discovered> AddManual(const core::Context&, std::string_view) override {
    return core::Fail(core::New("not here"));
  }
  std::optional<printer::Discovered> Find(const std::string&) override { return std::nullopt; }
  std::pair<bool, std::vector<printer::Discovered>> Snapshot() override { return {true, list_}; }
  void Start(const core::Context&) override {}

 private:
  std::vector<printer::Discovered> list_;
};

class NoPairer : public ui::Pairer {
 public:
  core::Result<pairing::Result> Pair(const core::Context&, std::string_view,
                                     const printer::Profile&) override {
    return core::Fail(core::New("not here"));
  }
};

struct Figures {
  std::vector<double> state, printers;  // microseconds
  long errors = 0;
};

double pct(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// Each poller asks every interval (alternating the two reads) on its own
// keep-alive connection, starting spread over the first interval.
Figures poll(int port, const std::string& host, int pollers, std::chrono::seconds phase,
             std::chrono::milliseconds interval) {
  Figures all;
  std::mutex mu;
  std::vector<std::thread> threads;
  auto end = Clock::now() + phase;
  for (int i = 0; i < pollers; i++) {
    threads.emplace_back([&, i] {
      httplib::Client c("127.0.0.1", port);
      c.set_keep_alive(true);
      httplib::Headers h = {{"Host", host}, {"X-Quorvel-Rudovovov", "1"}};
      Figures mine;
      auto next = Clock::now() + interval * i / pollers;
      for (int n = i; Clock::now() < end; n++) {
        std::this_thread::sleep_until(next);
        next = std::max(next + interval, Clock::now());
        bool state = n % 2 == 0;
        auto t0 = Clock::now();
        auto r = c.Get(state ? "/api/state" : "/api/printers", h);
        double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        if (!r || r->status != 200) {
          mine.errors++;
          continue;
        }
        (state ? mine.state : mine.printers).push_back(us);
      }
      std::lock_guard lk(mu);
      all.state.insert(all.state.end(), mine.state.begin(), mine.state.end());
      all.printers.insert(all.printers.end(), mine.printers.begin(), mine.printers.end());
      all.errors += mine.errors;
    });
  }
  for (auto& t : threads) t.join();
  return all;
}

// One answer of the setup server as it went over the wire: its header
// fields (but the framing ones) and its body.
struct Canned {
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
};

Canned canned(int port, const std::string& host, const std::string& path) {
  httplib::Client c("127.0.0.1", port);
  auto r = c.Get(path, {{"Host", host}, {"X-Quorvel-Rudovovov", "1"}});
  Canned out;
  if (!r) return out;
  out.body = r->body;
  for (const auto& [k, v] : r->headers) {
    std::string lower = k;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    if (lower != "content-length" && lower != "connection" && lower != "keep-alive")
      out.fields.emplace_back(k, v);
  }
  return out;
}

// A bare Beast server on one I/O thread: keep-alive, the given answers by
// path, nothing else. The yardstick of the setup server's layer.
class BareBeast {
 public:
  explicit BareBeast(std::map<std::string, Canned> answers) : bodies_(std::move(answers)) {
    namespace asio = boost::asio;
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~BareBeast() {
    io_.stop();
    thread_.join();
  }
  int Port() const { return acceptor_.local_endpoint().port(); }

 private:
  struct Conn : std::enable_shared_from_this<Conn> {
    Conn(BareBeast& s, boost::asio::ip::tcp::socket sock) : srv(s), stream(std::move(sock)) {}
    void read() {
      req = {};
      boost::beast::http::async_read(stream, buf, req, [self = shared_from_this()](auto ec, size_t) {
        if (!ec) self->answer();
      });
    }
    void answer() {
      namespace http = boost::beast::http;
      res = {};
      res.version(11);
      auto it = srv.bodies_.find(std::string(req.target()));
      res.result(it == srv.bodies_.end() ? http::status::not_found : http::status::ok);
      if (it != srv.bodies_.end()) {
        for (const auto& [k, v] : it->second.fields) res.set(k, v);
        res.body() = it->second.body;
      }
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::async_write(stream, res, [self = shared_from_this()](auto ec, size_t) {
        if (!ec && self->res.keep_alive()) self->read();
      });
    }
    BareBeast& srv;
    boost::beast::tcp_stream stream;
    boost::beast::flat_buffer buf;
    boost::beast::http::request<boost::beast::http::empty_body> req;
    boost::beast::http::response<boost::beast::http::string_body> res;
  };
  void accept() {
    acceptor_.async_accept([this](auto ec, boost::asio::ip::tcp::socket s) {
      if (ec) return;
      s.set_option(boost::asio::ip::tcp::no_delay(true));
      std::make_shared<Conn>(*this, std::move(s))->read();
      accept();
    });
  }
  std::map<std::string, Canned> bodies_;
  boost::asio::io_context io_{1};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

long statusKb(pid_t pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key) + 1));
  return -1;
}

// Whether the server has ended the connection (without waiting).
bool ended(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char b;
  ssize_t n = ::recv(fd, &b, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN);
}

// The whole program, unpaired, on a fixed loopback address.
struct Program {
  pid_t pid = -1;
  int port = 0;
  std::string host;
  bool Start(const std::string& api, const std::string& dir) {
    auto probe = net::TcpListener::Listen("127.0.0.1:0");
    if (!probe) return false;
    port = (*probe)->Port();
    probe->reset();
    host = "127.0.0.1:" + std::to_string(port);
    std::string bin = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "QuorvelRudovovov";
    std::string config = dir + "/program/config.json";
    std::filesystem::create_directories(dir + "/program");
    std::vector<std::string> args = {bin, "run", "--api", api, "--listen", host, "--config", config};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    for (int i = 0; i < 200; i++) {
      httplib::Client c("127.0.0.1", port);
      auto r = c.Get("/api/state", {{"Host", host}, {"X-Quorvel-Rudovovov", "1"}});
      if (r && r->status == 200) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  ~Program() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int st = 0;
    waitpid(pid, &st, 0);
  }
};

// 1000 idle connections and 200 that sent one byte, kept open: those the
// server closes are opened again at once.
struct Flood {
  std::vector<int> idle, oneByte;
  std::atomic<bool> stop{false};
  std::atomic<long> reopened{0};
  std::thread keeper;
  Flood(int port, int nIdle, int nOneByte) {
    for (int i = 0; i < nIdle; i++) idle.push_back(testsupport::ConnectLoopback(port));
    for (int i = 0; i < nOneByte; i++) oneByte.push_back(openOneByte(port));
    keeper = std::thread([this, port] {
      while (!stop.load()) {
        for (int& fd : oneByte) {
          if (fd >= 0 && !ended(fd)) continue;
          if (fd >= 0) ::close(fd);
          fd = openOneByte(port);
          reopened++;
        }
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  static int openOneByte(int port) {
    int fd = testsupport::ConnectLoopback(port);
    if (fd >= 0) ::send(fd, "G", 1, MSG_NOSIGNAL);
    return fd;
  }
  // Idle connections the server closed (to make room, or after 60 s).
  int idleClosed() {
    int n = 0;
    for (int fd : idle) n += fd < 0 || ended(fd);
    return n;
  }
  ~Flood() {
    stop = true;
    keeper.join();
    for (int fd : idle) ::close(fd);
    for (int fd : oneByte) ::close(fd);
  }
};

struct BigHead {
  double refusedAfterMs = -1;  // from the 32769th byte sent to the answer
  int status = 0;
  long long sent = 0;
};

// Sends a head of up to total bytes (header lines of 100 bytes) until the
// server answers or stops reading.
BigHead sendBigHead(int port, const std::string& host, long long total) {
  BigHead out;
  int fd = testsupport::ConnectLoopback(port);
  if (fd < 0) return out;
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  std::string chunk;
  for (int i = 0; chunk.size() < 65536; i++)
    chunk += fmt::format("X-Pad-{:06}: {}\r\n", i, std::string(84, 'p'));
  std::string first = "GET / HTTP/1.1\r\nHost: " + host + "\r\n";
  Clock::time_point passed{};
  std::string in;
  auto deadline = Clock::now() + 120s;
  while (Clock::now() < deadline && out.sent < total) {
    pollfd p{fd, POLLIN | POLLOUT, 0};
    ::poll(&p, 1, 100);
    if (p.revents & POLLIN) {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) in.append(buf, size_t(n));
      if (n > 0 && in.find("\r\n") != std::string::npos) {
        out.refusedAfterMs = std::chrono::duration<double, std::milli>(Clock::now() - passed).count();
        out.status = std::atoi(in.c_str() + in.find(' ') + 1);
        break;
      }
      if (n == 0) break;
    }
    if (p.revents & POLLOUT) {
      const std::string& s = out.sent == 0 ? first : chunk;
      ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN) break;
      if (n > 0) {
        if (out.sent <= 32768 && out.sent + n > 32768) passed = Clock::now();
        out.sent += n;
      }
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::chrono::seconds phase(argc > 1 ? std::atoi(argv[1]) : 5);
  int pollers = argc > 2 ? std::atoi(argv[2]) : 50;
  std::chrono::milliseconds interval(argc > 3 ? std::atoi(argv[3]) : 20);
  // Room for the flood's connections on both ends.
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  setrlimit(RLIMIT_NOFILE, &nofile);

  fake::Service svc;
  if (auto e = svc.Start(); !e.empty()) return std::fprintf(stderr, "fake service: %s\n", e.c_str()), 1;
  fake::StationInfo st = svc.AddStation("active");
  escpos::SimOptions so;
  so.StartRefusing = true;  // busy: the test print retries for its whole budget
  auto sim = escpos::Simulator::Start(so);
  if (!sim) return std::fprintf(stderr, "simulator: %s\n", sim.error().Text().c_str()), 1;

  std::string dir = std::filesystem::temp_directory_path() / ("qr-bench-ui-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto sealer = std::make_shared<platform::MemorySealer>();
  {
    auto store = station::OpenStore(std::make_shared<config::File>(dir + "/config.json"), sealer);
    if (!store) return std::fprintf(stderr, "store: %s\n", store.error().Text().c_str()), 1;
    station::StationConfig cfg;
    cfg.APIBaseURL = svc.URL();
    cfg.StationID = st.ID;
    cfg.StationToken = st.Token;
    cfg.StoreID = "store-1";
    cfg.StoreName = "Parrilla Don Tito";
    cfg.Printer = printer::NewLanProfile((*sim)->Address(), "Cocina", "TM-T20III", std::nullopt, 80);
    if (auto e = (*store)->Save(cfg)) return std::fprintf(stderr, "save: %s\n", e.Text().c_str()), 1;
  }

  // ---- 1. The setup server beside the bare servers: the program's own run,
  // built as the program builds it, with a fixed search list and no pairing.
  ListDiscovery discovery;
  NoPairer pairer;
  app::Options opts;
  opts.APIBaseURL = svc.URL();
  opts.ConfigPath = dir + "/config.json";
  opts.Version = "1.0.0";
  // A free port, held from here: the run serves on this listener.
  auto listener = net::TcpListener::Listen("127.0.0.1:0");
  if (!listener) return std::fprintf(stderr, "free port: %s\n", listener.error().Text().c_str()), 1;
  opts.Listen = "127.0.0.1:" + std::to_string((*listener)->Port());
  auto built = app::Application::Build(
      opts, {.Sealer = sealer, .Discovery = &discovery, .Pairer = &pairer, .Listener = std::move(*listener)});
  if (!built) return std::fprintf(stderr, "setup server: %s\n", built.error().Text().c_str()), 1;
  std::unique_ptr<app::Application> run = std::move(*built);
  auto [runCtx, stopRun] = core::WithCancel(core::Context());
  run->Serve(runCtx);  // starts the print loop: the station is saved
  const std::string host = opts.Listen;
  const int uiPort = std::stoi(host.substr(host.rfind(':') + 1));
  std::this_thread::sleep_for(300ms);  // the runner's first claim

  // The changing action: test prints one after another keep the action lock.
  std::atomic<bool> actionsDone{false};
  std::thread action([&] {
    httplib::Client c("127.0.0.1", uiPort);
    c.set_read_timeout(60, 0);
    while (!actionsDone.load())
      c.Post("/api/test-print", {{"Host", host}, {"X-Quorvel-Rudovovov", "1"}, {"Origin", "http://" + host}},
             "{}", "application/json");
  });
  std::this_thread::sleep_for(200ms);
  httplib::Client busy("127.0.0.1", uiPort);
  auto b =
      busy.Post("/api/unlink", {{"Host", host}, {"X-Quorvel-Rudovovov", "1"}, {"Origin", "http://" + host}},
                "{}", "application/json");
  std::printf("action running: second change answered %d (409 expected)\n", b ? b->status : -1);

  // The bare servers answer the same bytes: these bodies with these fields.
  Canned stateAnswer = canned(uiPort, host, "/api/state");
  Canned printersAnswer = canned(uiPort, host, "/api/printers");
  BareBeast bareBeastServer({{"/api/state", stateAnswer}, {"/api/printers", printersAnswer}});
  httplib::Server bare;
  bare.new_task_queue = [] { return new httplib::ThreadPool(64); };
  bare.set_keep_alive_max_count(100);
  bare.set_tcp_nodelay(true);
  bare.set_keep_alive_timeout(60);
  for (const auto* a : {&stateAnswer, &printersAnswer}) {
    bare.Get(a == &stateAnswer ? "/api/state" : "/api/printers",
             [a](const httplib::Request&, httplib::Response& r) {
               for (const auto& [k, v] : a->fields) r.set_header(k, v);
               r.body = a->body;
             });
  }
  int barePort = bare.bind_to_any_port("127.0.0.1");
  std::thread bareServing([&] { bare.listen_after_bind(); });
  while (!bare.is_running()) std::this_thread::sleep_for(1ms);

  // The three take turns of one second, so that what else the machine runs
  // meanwhile weighs on each alike.
  Figures ui, bareBeast, bareHttplib;
  auto add = [](Figures& to, Figures f) {
    to.state.insert(to.state.end(), f.state.begin(), f.state.end());
    to.printers.insert(to.printers.end(), f.printers.begin(), f.printers.end());
    to.errors += f.errors;
  };
  const std::string beastHost = "127.0.0.1:" + std::to_string(bareBeastServer.Port());
  const std::string httplibHost = "127.0.0.1:" + std::to_string(barePort);
  for (long round = 0; round < phase.count(); round++) {
    add(ui, poll(uiPort, host, pollers, 1s, interval));
    add(bareBeast, poll(bareBeastServer.Port(), beastHost, pollers, 1s, interval));
    add(bareHttplib, poll(barePort, httplibHost, pollers, 1s, interval));
  }
  bare.stop();
  bareServing.join();

  std::printf(
      "1. %d pollers every %lld ms, %lld turns of 1 s per server, a test print holding the action lock "
      "throughout\n",
      pollers, (long long)interval.count(), (long long)phase.count());
  std::printf("%-14s %-16s %10s %10s %10s %8s %8s\n", "endpoint", "server", "median us", "p99 us",
              "p99 x beast", "reqs", "errors");
  auto rows = [&](const char* name, std::vector<double> Figures::*v) {
    double beastP99 = pct(bareBeast.*v, 0.99);
    for (auto [label, f] : {std::pair<const char*, Figures*>{"setup server", &ui},
                            {"bare Beast", &bareBeast},
                            {"bare cpp-httplib", &bareHttplib}}) {
      double p99 = pct(f->*v, 0.99);
      std::printf("%-14s %-16s %10.0f %10.0f %10.2f %8zu %8ld\n", name, label, pct(f->*v, 0.5), p99,
                  beastP99 > 0 ? p99 / beastP99 : 0, (f->*v).size(), f->errors);
    }
  };
  rows("/api/state", &Figures::state);
  rows("/api/printers", &Figures::printers);

  actionsDone = true;
  action.join();
  stopRun();
  run->Wait();
  (void)run->ShutDown();  // the figures are in; a slow stop changes none
  run.reset();            // lets the program below take the state file

  // ---- 2. and 3. The whole program.
  Program prog;
  if (!prog.Start(svc.URL(), dir)) return std::fprintf(stderr, "the program did not start\n"), 1;
  long rssStart = statusKb(prog.pid, "VmRSS:");
  Figures flooded;
  int idleClosed = 0;
  long reopened = 0;
  {
    Flood flood(prog.port, 1000, 200);
    std::this_thread::sleep_for(500ms);
    // Longer than the 10 s head deadline, so the one-byte connections are
    // closed and opened again meanwhile.
    flooded = poll(prog.port, prog.host, pollers, std::max(phase, 12s), interval);
    idleClosed = flood.idleClosed();
    reopened = flood.reopened.load();
  }
  long rssFlood = statusKb(prog.pid, "VmRSS:"), hwmFlood = statusKb(prog.pid, "VmHWM:");
  std::printf(
      "\n2. the same pollers on the whole program while 1000 idle and 200 one-byte connections are open\n");
  std::printf("%-14s %10s %10s %8s %14s\n", "endpoint", "median us", "p99 us", "reqs", "failed polls");
  std::printf("%-14s %10.0f %10.0f %8zu %14ld\n", "/api/state", pct(flooded.state, 0.5),
              pct(flooded.state, 0.99), flooded.state.size(), flooded.errors);
  std::printf("%-14s %10.0f %10.0f %8zu\n", "/api/printers", pct(flooded.printers, 0.5),
              pct(flooded.printers, 0.99), flooded.printers.size());
  std::printf("idle connections closed to make room: %d of 1000; one-byte connections reopened: %ld\n",
              idleClosed, reopened);
  std::printf("program memory: VmRSS %ld KiB before, %ld KiB after; VmHWM %ld KiB (limit 65536)\n", rssStart,
              rssFlood, hwmFlood);

  BigHead big = sendBigHead(prog.port, prog.host, 1LL << 30);
  long rssBig = statusKb(prog.pid, "VmRSS:"), hwmBig = statusKb(prog.pid, "VmHWM:");
  std::printf("\n3. a 1 GB request head on the whole program\n");
  std::printf(
      "answered %d %.1f ms after its 32769th byte; %lld bytes sent before the server stopped reading\n",
      big.status, big.refusedAfterMs, big.sent);
  std::printf("program memory: VmRSS %ld KiB after, VmHWM %ld KiB\n", rssBig, hwmBig);

  std::filesystem::remove_all(dir);
  return 0;
}
