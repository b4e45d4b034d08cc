// Discovery search on a loopback /24: a few simulated receipt printers among
// silent and closed hosts. Measures the sweep alone and the whole search
// (wall time, threads, extra peak memory) and times nmap's connect scan of
// the same range and port as the yardstick for the sweep.
//
// Run: scripts/bench-discovery (or build the bench_discovery_search target).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "src/core/context.h"
#include "src/discovery/scanner.h"
#include "src/net/conn.h"

namespace {

using namespace std::chrono;
using Clock = steady_clock;

// A receipt printer that answers DLE EOT n with 0x12 and GS I n with a text,
// or, when silent, accepts and never answers.
class FakePrinter {
 public:
  // Binds before returning, so a scan started afterwards finds the port open. The thread starts
  // last because loop() uses both the listener and the context. A failed bind ends the whole
  // program, since the results would be meaningless with a printer absent.
  FakePrinter(const std::string& addr, bool silent) : silent_(silent) {
    auto l = net::TcpListener::Listen(addr);
    if (!l) {
      fmt::print(stderr, "listen {}: {}\n", addr, l.error().Text());
      std::exit(1);
    }
    l_ = std::move(*l);
    auto [c, cancel] = core::WithCancel(core::Context());
    ctx_ = c;
    cancel_ = cancel;
    thread_ = std::thread([this] { loop(); });
  }
  // The order matters: cancelling and shutting down release the accept loop and its connections,
  // the join waits for them, and only then is the listener closed, when no thread can still be
  // using it.
  ~FakePrinter() {
    cancel_();
    l_->Shutdown();
    thread_.join();
    (void)l_->Close();  // the end of the fake: nothing to report
  }

 private:
  void loop() {
    std::vector<std::thread> conns;
    for (;;) {
      auto c = l_->Accept(ctx_);
      if (!c) break;
      // Each connection gets its own thread, so one that stays open does not hold up the next
      // accept. The hook ties the connection to the context, so that cancelling ends a Read that
      // is still waiting; otherwise the joins below could block.
      conns.emplace_back([this, conn = std::shared_ptr<net::TcpConn>(std::move(*c))] {
        core::Hook h = conn->ShutdownOn(ctx_);
        uint8_t buf[64];
        for (;;) {
          auto r = conn->Read(buf);
          if (r.err || r.n == 0) break;
          if (silent_) continue;
          // Requests are three bytes long, and the bound keeps the lookahead inside the bytes
          // read. The third byte, n, is not examined: 10 04 01 and 10 04 02 get the same reply.
          // Several requests in one read are answered in order.
          for (size_t i = 0; i + 3 <= r.n; ++i) {
            if (buf[i] == 0x10 && buf[i + 1] == 0x04) conn->Write(std::string_view("\x12", 1));
            // The length is given explicitly because the reply ends in a NUL that belongs to it:
            // ten visible characters plus the NUL make 11.
            if (buf[i] == 0x1D && buf[i + 1] == 0x49) conn->Write(std::string_view("_TM-T20III\0", 11));
          }
        }
        h.Release();
        (void)conn->Close();  // the end of the fake: nothing to report
      });
    }
    for (auto& t : conns) t.join();
  }

  bool silent_;
  std::unique_ptr<net::TcpListener> l_;
  core::Context ctx_;
  core::CancelFunc cancel_;
  std::thread thread_;
};

// The name must include its colon. atol skips the padding and stops at the unit, so "VmRSS:   5120
// kB" gives 5120. A field that is not found gives 0.
long statusField(const char* name) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(name)) return std::atol(line.c_str() + std::strlen(name));
  return 0;
}

// Samples threads and resident memory while a search runs.
struct Sampler {
  // Atomic because finish() sets it while the sampling thread reads it. The two maxima are plain
  // values: read them only after finish() has joined the thread.
  std::atomic<bool> stop{false};
  long maxThreads = 0, maxRssKb = 0;
  std::thread t;
  void start() {
    stop = false;
    maxThreads = maxRssKb = 0;
    t = std::thread([this] {
      while (!stop) {
        maxThreads = std::max(maxThreads, statusField("Threads:"));
        maxRssKb = std::max(maxRssKb, statusField("VmRSS:"));
        // Peaks shorter than this pause can be missed, so the maxima are lower bounds.
        std::this_thread::sleep_for(milliseconds(2));
      }
    });
  }
  void finish() {
    stop = true;
    t.join();
  }
};

// Takes a copy because it sorts. The vector must not be empty; with an even count the upper middle
// value is returned, so four samples give the third smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const int port = 29100;
  const std::string net = fmt::format("127.{}.{}.", 200 + getpid() % 50, getpid() / 50 % 250);
  std::vector<std::unique_ptr<FakePrinter>> printers;
  for (int last : {10, 60, 120, 200})
    printers.push_back(std::make_unique<FakePrinter>(fmt::format("{}{}:{}", net, last, port), false));
  for (int last : {30, 90, 150, 230})
    printers.push_back(std::make_unique<FakePrinter>(fmt::format("{}{}:{}", net, last, port), true));

  discovery::Scanner s;
  s.Locks = std::make_shared<printer::Locks>();
  // The bench's own address is .254, just past the 1-253 range given to nmap below.
  uint32_t own = *printer::ParseIPv4(net + "254");
  s.Networks = [own] { return std::vector<discovery::LocalNetwork>{{"bench", own, 24, false}}; };
  s.Port = port;
  // The fakes listen only on the main port; none of them serves these three.
  s.IppPort = 29631;
  s.WebPort = 29080;
  s.SnmpPort = 29161;
  auto hosts = discovery::hostsOf(s.Networks());

  std::vector<double> sweep, nmap, nmapOwn, whole;
  long sweepThreads = 0, searchThreads = 0, extraKb = 0;
  size_t found = 0, candidates = 0;
  Sampler sm;
  for (int i = 0; i < runs; ++i) {
    // Taken once the fakes are running, so their accept threads are not counted as extra. The
    // sampler's own thread and the fakes' connection threads, which live in this process, do
    // count.
    long baseThreads = statusField("Threads:");
    sm.start();
    auto t0 = Clock::now();
    candidates = s.scan(core::Context(), hosts).size();
    // The time is recorded before the sampler is stopped, so joining its thread is not charged to
    // the sweep.
    sweep.push_back(duration<double, std::milli>(Clock::now() - t0).count());
    sm.finish();
    sweepThreads = std::max(sweepThreads, sm.maxThreads - baseThreads);

    const std::string out = fmt::format("/tmp/bench-discovery-nmap-{}.txt", getpid());
    // -n skips name lookups and -Pn skips host discovery, leaving the connect scan itself to
    // compare. Output goes to a file named after the pid, to be parsed below.
    std::string cmd = fmt::format("nmap -n -Pn -sT -p {} --open {}1-253 > {} 2>&1", port, net, out);
    t0 = Clock::now();
    int rc = std::system(cmd.c_str());
    nmap.push_back(duration<double, std::milli>(Clock::now() - t0).count());
    if (rc != 0) fmt::print(stderr, "nmap failed ({})\n", rc);
    // nmap's own figure, without its start-up.
    std::ifstream f(out);
    std::string text((std::istreambuf_iterator<char>(f)), {});
    // Skips the 11 characters of the marker and converts seconds to milliseconds: "scanned in 1.25
    // seconds" gives 1250. Without the marker no sample is added.
    if (size_t at = text.find("scanned in "); at != std::string::npos)
      nmapOwn.push_back(std::atof(text.c_str() + at + 11) * 1000.0);
    std::remove(out.c_str());

    // Read again here, so that memory already resident after the sweep is not charged to the whole
    // search.
    long base = statusField("VmRSS:");
    baseThreads = statusField("Threads:");
    sm.start();
    t0 = Clock::now();
    found = s.Discover(core::Context(), seconds(10)).size();
    whole.push_back(duration<double, std::milli>(Clock::now() - t0).count());
    sm.finish();
    searchThreads = std::max(searchThreads, sm.maxThreads - baseThreads);
    extraKb = std::max(extraKb, sm.maxRssKb - base);
  }
  // The two literal 4s are the lengths of the address lists above and must change with them. The
  // open count and the records printed later come from the last run, not from a median.
  fmt::print("discovery search on {}0/24 port {}: {} hosts, {} open ({} answering, {} silent), {} runs\n",
             net, port, hosts.size(), candidates, 4, 4, runs);
  fmt::print("  sweep            median {:8.1f} ms   (extra threads at most {}, sampled)\n", median(sweep),
             sweepThreads);
  fmt::print("  nmap -sT         median {:8.1f} ms   sweep/nmap = {:.2f}  (whole process)\n", median(nmap),
             median(sweep) / median(nmap));
  if (!nmapOwn.empty())
    fmt::print("  nmap's own time  median {:8.1f} ms   sweep/nmap = {:.2f}  (its \"scanned in\" figure)\n",
               median(nmapOwn), median(sweep) / median(nmapOwn));
  fmt::print("  whole search     median {:8.1f} ms   (extra threads at most {}, sampled; records {})\n",
             median(whole), searchThreads, found);
  // /proc reports KiB, hence the division: 8192 prints as 8.0 MiB.
  fmt::print("  extra peak RSS   {:8.1f} MiB (target < 16 MiB)\n", extraKb / 1024.0);
  return 0;
}
