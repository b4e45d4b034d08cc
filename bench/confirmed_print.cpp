// What waiting for the printer's confirmation costs: the print loop (runner,
// store, LAN printer and the ordering service client) against the fake
// ordering service and a printer simulator that prints at a set paper speed.
//
// The baseline is the printer's own printing time for the same tickets
// (their paper length at its speed), and the per-job cost of a print that
// waits for no confirmation (a printer that answers nothing: connect, send,
// the 300 ms settle pause, report), measured in the same run.
//
//   bench_confirmed_print [jobs-one-at-a-time] [burst]
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "src/config/file.h"
#include "src/http/client.h"
#include "src/platform/sealer.h"
#include "src/printer/lan_printer.h"
#include "src/station/client/station_api.h"
#include "src/station/runner/runner.h"
#include "src/station/state/store.h"
#include "tools/escpos-printer-sim/escpos_sim.h"
#include "tools/fake-ordering-service/fake_service.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kSpeed = 150;  // mm per second

// A kitchen ticket of the usual size: a header, items and a cut.
std::string ticket(int n) {
  std::string t = "\x1b@\x1b!\x30Pedido " + std::to_string(n) + "\n\x1b!\x00";
  for (int i = 0; i < 24; ++i) t += "1x Empanada de carne .......... $1200\n";
  t += "Total ........................ $28800\n\n\n\x1dV\x41\x03";
  return t;
}

// The client, recording when each claim brought jobs and when each outcome
// was reported.
class TimedAPI final : public station::StationAPI {
 public:
  explicit TimedAPI(station::StationAPI& inner) : inner_(inner) {}
  station::ClaimOutcome Claim(const core::Context& ctx, const station::Credentials& c,
                              const printer::Status& st) override {
    station::ClaimOutcome o = inner_.Claim(ctx, c, st);
    const auto at = Clock::now();
    std::lock_guard hold(mu_);
    if (o.Response) {
      for (const auto& j : o.Response->Jobs) claimed_.try_emplace(j.JobID, at);
    }
    return o;
  }
  station::ReportResult Report(const core::Context& ctx, const station::Credentials& c,
                               const station::PendingReport& r, int64_t timeoutMs) override {
    const auto at = Clock::now();
    {
      std::lock_guard hold(mu_);
      if (r.Printed) reported_.try_emplace(r.JobID, at);
    }
    return inner_.Report(ctx, c, r, timeoutMs);
  }
  core::Result<station::StationView> UpdatePrinter(const core::Context& ctx, const station::Credentials& c,
                                                   const printer::Profile& p) override {
    return inner_.UpdatePrinter(ctx, c, p);
  }
  // Claim to report of each job, in ms.
  std::vector<double> Spans() const {
    std::lock_guard hold(mu_);
    std::vector<double> out;
    for (const auto& [id, at] : reported_) {
      if (auto it = claimed_.find(id); it != claimed_.end())
        out.push_back(std::chrono::duration<double, std::milli>(at - it->second).count());
    }
    return out;
  }
  // First claim to last report, in ms.
  double Whole() const {
    std::lock_guard hold(mu_);
    Clock::time_point first = Clock::time_point::max(), last{};
    for (const auto& [id, at] : claimed_) first = std::min(first, at);
    for (const auto& [id, at] : reported_) last = std::max(last, at);
    return std::chrono::duration<double, std::milli>(last - first).count();
  }

 private:
  station::StationAPI& inner_;
  mutable std::mutex mu_;  // guards both maps
  std::map<std::string, Clock::time_point> claimed_, reported_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Run {
  std::vector<double> spans;  // claim to report, per job
  double whole = 0;           // first claim to last report
};

// confirms: the simulator answers GS r and GS ( H and prints at kSpeed;
// otherwise it answers nothing and prints at once (today's per-job path).
// burst: every job queued before the station starts; else one at a time.
Run run(bool confirms, int jobs, bool burst) {
  fake::Options fo;
  fo.NextPollMs = 1000;
  fo.MaxJobsPerClaim = 100;
  fake::Service svc(fo);
  if (auto err = svc.Start(); !err.empty()) throw std::runtime_error(err);
  fake::StationInfo st = svc.AddStation("active");
  escpos::SimOptions so;
  if (confirms) {
    so.MmPerSecond = kSpeed;
  } else {
    so.StatusReplies.clear();
    so.InfoReplies.clear();
    so.TransmitStatus = false;
    so.ProcessID = false;
  }
  auto sim = escpos::Simulator::Start(so);
  if (!sim) throw std::runtime_error(sim.error().Text());

  const fs::path dir = fs::temp_directory_path() / ("bench-confirm-" + std::to_string(getpid()));
  fs::create_directories(dir);
  auto store = *station::OpenStore(std::make_shared<config::File>((dir / "config.json").string()),
                                   std::make_shared<platform::MemorySealer>());
  station::StationConfig cfg;
  cfg.APIBaseURL = svc.URL();
  cfg.StationID = st.ID;
  cfg.StationToken = st.Token;
  cfg.StoreID = "store-1";
  cfg.StoreName = "Parrilla";
  cfg.Printer = printer::NewLanProfile((*sim)->Address(), "Cocina", "", std::nullopt, 80);
  if (auto err = store->Save(cfg)) throw std::runtime_error(err.Text());

  http::Client httpClient;
  station::Client client;
  client.HTTP = &httpClient;
  station::ClientAPI api(client);
  TimedAPI timed(api);
  printer::LanPrinter lan(std::make_shared<printer::Locks>());
  lan.Dial = printer::DefaultDialer();
  // The confirming printer shows what it answers as pairing would: a test
  // print learns the process ID.
  if (confirms) {
    (void)lan.Status(core::Context(), cfg.Printer, true);
    printer::Attempt a = lan.Print(core::Context(), cfg.Printer, ticket(0), true, nullptr,
                                   printer::PrintExtras{.TestPrint = true, .ConfirmBudget = {}});
    if (!a.Result.OK() || lan.LearnedAt(cfg.Printer.Address).Level != printer::Confirms::Printed)
      throw std::runtime_error("the simulator's process ID was not learnt");
  }

  station::RunnerOptions o;
  o.Store = store.get();
  o.API = &timed;
  o.Printer = &lan;
  if (burst) {
    for (int i = 0; i < jobs; ++i) svc.Enqueue(fake::NewJob{.StationID = st.ID, .Escpos = ticket(i + 1)});
  }
  auto runner = station::NewRunner(o);
  runner->Start();
  for (int i = 0; !burst && i < jobs; ++i) {
    svc.Enqueue(fake::NewJob{.StationID = st.ID, .Escpos = ticket(i + 1)});
    if (!svc.WaitOutcomes(static_cast<size_t>(i + 1), "printed", std::chrono::minutes(2)))
      throw std::runtime_error("a job was not printed within 2 minutes");
  }
  if (burst && !svc.WaitOutcomes(static_cast<size_t>(jobs), "printed", std::chrono::minutes(5)))
    throw std::runtime_error("the burst was not printed within 5 minutes");
  Run r{timed.Spans(), timed.Whole()};
  runner->Stop()->WaitFor(core::Context::Background(), std::chrono::seconds(15));
  runner.reset();
  (*sim)->Stop();
  svc.Stop();
  fs::remove_all(dir);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int single = argc > 1 ? std::atoi(argv[1]) : 20;
  const int burst = argc > 2 ? std::atoi(argv[2]) : 50;
  const double printMs = escpos::PaperMm(ticket(1)) / kSpeed * 1000;

  std::printf("confirmed printing (%.0f mm tickets, %.0f ms each at %.0f mm/s):\n",
              escpos::PaperMm(ticket(1)), printMs, kSpeed);
  const Run plain = run(false, single, false);
  const Run confirmed = run(true, single, false);
  const double today = median(plain.spans), withConfirm = median(confirmed.spans);
  std::printf("  claim to outcome, one job at a time (median of %d):\n", single);
  std::printf("    printer that confirms nothing, printing at once (today's per-job cost): %7.1f ms\n",
              today);
  std::printf("    printer that confirms each ticket on paper:                           %7.1f ms\n",
              withConfirm);
  std::printf("    budget 1.1 x printing time + today's cost = %.1f ms: ratio %.3f (aim: at most 1)\n",
              1.1 * printMs + today, withConfirm / (1.1 * printMs + today));

  const Run b = run(true, burst, true);
  const double own = burst * printMs;
  std::printf("  a burst of %d orders, first claim to last confirmed outcome: %.0f ms\n", burst, b.whole);
  std::printf("    the printer's own printing time for the %d: %.0f ms; ratio %.3f (aim: at most 1.1)\n",
              burst, own, b.whole / own);
  return 0;
}
