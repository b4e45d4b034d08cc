// Setup server read latency: GET /api/state and GET /api/printers on a
// running server with a real store and runner (fake ordering service and
// printer simulator on loopback), measured while a changing action runs (a
// test print on a printer that refuses connections, so it retries for its
// full 15 s), with 50 concurrent pollers on keep-alive connections. The
// baseline is a bare cpp-httplib server answering the same bytes, measured
// in the same run with the same pollers.
//
// Usage: bench_setup_server [seconds per phase, default 5] [pollers, default 50]
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "src/config/file.h"
#include "src/http/client.h"
#include "src/net/conn.h"
#include "src/platform/sealer.h"
#include "src/printer/lan_printer.h"
#include "src/station/client.h"
#include "src/station/runner.h"
#include "src/station/store.h"
#include "src/ui/http_server.h"
#include "src/ui/server.h"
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

Figures poll(int port, const std::string& host, int pollers, std::chrono::seconds phase) {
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
      for (int n = i; Clock::now() < end; n++) {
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

std::string fetch(int port, const std::string& host, const char* path) {
  httplib::Client c("127.0.0.1", port);
  auto r = c.Get(path, {{"Host", host}, {"X-Quorvel-Rudovovov", "1"}});
  return r ? r->body : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  std::chrono::seconds phase(argc > 1 ? std::atoi(argv[1]) : 5);
  int pollers = argc > 2 ? std::atoi(argv[2]) : 50;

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

  http::Client hc;
  station::Client client;
  client.HTTP = &hc;
  client.AppVersion = "bench";
  printer::LanPrinter lan(std::make_shared<printer::Locks>());
  lan.Dial = printer::DefaultDialer();
  lan.ConnectTimeout = 1000ms;
  station::ClientAPI runnerAPI(client);
  station::RunnerOptions ro;
  ro.Store = store->get();
  ro.API = &runnerAPI;
  ro.Printer = &lan;
  auto runner = station::NewRunner(ro);
  runner->Start();

  ui::RunnerLoop loop(*runner);
  ui::ClientStationAPI api(client);
  ListDiscovery discovery;
  NoPairer pairer;

  // The setup server.
  ui::Options o;
  {
    // A free port for the fixed listen address; the probe closes at the end of the block.
    auto probe = net::TcpListener::Listen("127.0.0.1:0");
    if (!probe) return std::fprintf(stderr, "free port: %s\n", probe.error().Text().c_str()), 1;
    o.Listen = "127.0.0.1:" + std::to_string((*probe)->Port());
  }
  o.Version = "1.0.0";
  o.Store = store->get();
  o.Loop = &loop;
  o.API = &api;
  o.Printer = &lan;
  o.Discovery = &discovery;
  o.Pairer = &pairer;
  auto server = ui::Server::New(o);
  if (!server) return std::fprintf(stderr, "setup server: %s\n", server.error().Text().c_str()), 1;
  ui::HTTPServer uiHTTP(**server);
  if (auto e = uiHTTP.Listen(o.Listen)) return std::fprintf(stderr, "listen: %s\n", e.Text().c_str()), 1;
  std::thread uiServing([&] { uiHTTP.Serve(); });
  const std::string host = o.Listen;
  const int uiPort = uiHTTP.Port();
  std::this_thread::sleep_for(300ms);  // the runner's first claim

  // The changing action: a test print that keeps the action lock.
  std::thread action([&] {
    httplib::Client c("127.0.0.1", uiPort);
    c.set_read_timeout(60, 0);
    c.Post("/api/test-print", {{"Host", host}, {"X-Quorvel-Rudovovov", "1"}, {"Origin", "http://" + host}},
           "{}", "application/json");
  });
  std::this_thread::sleep_for(200ms);
  httplib::Client busy("127.0.0.1", uiPort);
  auto b =
      busy.Post("/api/unlink", {{"Host", host}, {"X-Quorvel-Rudovovov", "1"}, {"Origin", "http://" + host}},
                "{}", "application/json");
  std::printf("action running: second change answered %d (409 expected)\n", b ? b->status : -1);

  std::string stateBody = fetch(uiPort, host, "/api/state");
  std::string printersBody = fetch(uiPort, host, "/api/printers");
  Figures ui = poll(uiPort, host, pollers, phase);

  // The bare baseline with the same bytes and the same keep-alive limits.
  httplib::Server bare;
  bare.new_task_queue = [] { return new httplib::ThreadPool(64); };
  bare.set_keep_alive_max_count(100);
  bare.set_tcp_nodelay(true);  // as the setup server does
  bare.set_keep_alive_timeout(60);
  bare.Get("/api/state", [&](const httplib::Request&, httplib::Response& r) {
    r.set_content(stateBody, "application/json; charset=utf-8");
  });
  bare.Get("/api/printers", [&](const httplib::Request&, httplib::Response& r) {
    r.set_content(printersBody, "application/json; charset=utf-8");
  });
  int barePort = bare.bind_to_any_port("127.0.0.1");
  std::thread bareServing([&] { bare.listen_after_bind(); });
  while (!bare.is_running()) std::this_thread::sleep_for(1ms);
  Figures base = poll(barePort, "127.0.0.1:" + std::to_string(barePort), pollers, phase);
  bare.stop();
  bareServing.join();

  std::printf(
      "%d pollers, %llds per phase, test print holding the action lock during the setup server phase\n",
      pollers, (long long)phase.count());
  std::printf("%-14s %10s %10s %10s %10s %8s %8s\n", "endpoint", "median us", "p99 us", "bare med",
              "bare p99", "p99 x", "reqs");
  auto row = [](const char* name, std::vector<double>& a, std::vector<double>& b) {
    double am = pct(a, 0.5), ap = pct(a, 0.99), bm = pct(b, 0.5), bp = pct(b, 0.99);
    std::printf("%-14s %10.0f %10.0f %10.0f %10.0f %8.2f %8zu\n", name, am, ap, bm, bp, bp > 0 ? ap / bp : 0,
                a.size());
  };
  row("/api/state", ui.state, base.state);
  row("/api/printers", ui.printers, base.printers);
  std::printf("errors: setup server %ld, bare %ld\n", ui.errors, base.errors);

  action.join();
  (*server)->Close();
  uiHTTP.Shutdown(5s);
  uiServing.join();
  runner->Stop()->WaitFor(core::Context(), 15s);
  std::filesystem::remove_all(dir);
  return 0;
}
