// soak: drives whole print stations (the program, or runner-harness) against
// the fake ordering service and printer simulators through N orders while
// faults hit at random moments, then counts from the printers' tickets and
// the service's records what went wrong. A run repeats from its seed.
//
//   soak [--orders N] [--kills K] [--stations P] [--seed S] [--fault-rate F] [--pace R]
//        [--harness] [--program PATH] [--dir DIR] [--lease S] [--time-limit S]
//        [--levels L,...]   how far each station's printer confirms, in turn
//                           (default printed,processed,realtime,none)
//   soak --latency [--poll-ms MS] [--orders N] ...   order-to-paper, no faults
//   soak --idle SECONDS ...                          idle cost of the process
//
// Exit status: 0 when no order was lost on a printer that answers status,
// no outcome was wrong and every duplicate ticket is explained by a kill in
// the pause after its bytes went out and carries the duplicate banner; 1
// otherwise; 2 on bad usage. A printer that answers nothing cannot tell the
// station it lost a ticket: its losses are counted on their own line.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "src/printer/banner.h"
#include "tools/soak/lab.h"

namespace {

namespace fs = std::filesystem;
using lab::Clock;
using Ms = std::chrono::milliseconds;
using namespace std::string_literals;

const char kStoreName[] = "Parrilla Don Tito";
// The printer's settle pause after the last byte, and the slack a loaded
// machine needs to close the link and persist the printed mark after it.
constexpr Ms kSettle{300}, kMarkSlack{700};
// The longest a simulated printer stops reading ("printer stuck").
constexpr Ms kStuckMax{5000};
// Paper speed of every simulated printer, as a common thermal printer's.
constexpr double kPrinterMmPerSecond = 150;
// Share of orders with a large ticket (a logo of tens of KiB on top).
constexpr double kLargeShare = 0.05;
// How long the final drain waits for the next job to settle. Leases are
// expired every 3 s meanwhile, so a job the station can still print comes
// back well within it.
constexpr std::chrono::seconds kDrainStall{120};

struct Config {
  int orders = 300;
  int kills = 4;
  int stations = 4;
  uint64_t seed = 0;
  double faultRate = 0.1;  // faults per order, kills aside
  double pace = 2;         // orders per second and station
  bool harness = false;
  std::string program, harnessPath, dir;
  double lease = 30;
  int timeLimit = 0;  // seconds; 0: no limit
  bool latency = false;
  int64_t pollMs = 5000;
  int idleSeconds = 0;
  bool keep = false;
  // How far the stations' printers confirm, station by station in turn.
  std::vector<lab::LabOptions::Level> levels{lab::LabOptions::Level::Printed,
                                             lab::LabOptions::Level::Processed,
                                             lab::LabOptions::Level::Realtime, lab::LabOptions::Level::None};
};

// "printed,none" and the like; empty when a name is unknown.
std::vector<lab::LabOptions::Level> parseLevels(const std::string& list) {
  using L = lab::LabOptions::Level;
  std::vector<L> out;
  size_t from = 0;
  for (;;) {
    const size_t comma = list.find(',', from);
    const std::string name = list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    bool known = false;
    for (L l : {L::Printed, L::Processed, L::Realtime, L::None}) {
      if (name == lab::LevelName(l)) out.push_back(l), known = true;
    }
    if (!known) return {};
    if (comma == std::string::npos) return out;
    from = comma + 1;
  }
}

double msBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

struct Job {
  std::string id;
  int order = 0;
  std::string bytes;
  Clock::time_point queued;
  bool requeued = false;
  bool broken = false;  // sent without usable ticket bytes
};

struct Counts {
  int orders = 0, jobs = 0, complete = 0, partial = 0, tests = 0;
  int dupJobs = 0, dupExplained = 0, dupUnexplained = 0, dupOrders = 0;
  int neverPrinted = 0, undelivered = 0, printedReportedFailed = 0, failedReportedPrinted = 0,
      conflicting = 0;
  int requeued = 0;
  int printedReportedFailedAfterKill = 0;
  // The printer reset the connection after the whole ticket came in, before
  // the station's settle pause ended: a failed print by rule (the station
  // cannot tell it from a reset that lost buffered bytes), retried marked.
  int resetAfterWhole = 0, dupAfterReset = 0;
  int brokenFailed = 0, brokenNotFailed = 0;  // jobs sent without ticket bytes
  // Copies after a job's first ticket, by whether they carry the duplicate
  // banner; marked tickets with no earlier ticket (whole or cut short) of
  // their job on paper are false alarms.
  int dupMarked = 0, dupUnmarked = 0, falseAlarms = 0;
  // Second copies started on a station's state file that did not refuse.
  int secondRan = 0;
  // By how far the station's printer confirms: orders never on paper and
  // jobs reported printed without a whole ticket, on printers that answer
  // status (must be 0) and on printers that answer nothing (unavoidable
  // there: nothing tells the station the ticket did not print).
  int lostAnswering = 0, lostSilent = 0, noPaperAnswering = 0, noPaperSilent = 0;
  // Of noPaperAnswering: a realtime printer had the whole ticket in and a
  // power cycle lost it.
  int realtimePowerLoss = 0;
  // Reported failed while the printer still held or printed the ticket
  // (paper end refilled later, or still printing when the station gave up):
  // the station could not know it would reach paper, so failed is right.
  int printedAfterGivingUp = 0;
  // Tickets of jobs the office printer at the printer's address printed.
  int officeAnswering = 0, officeSilent = 0;
  // Tickets a power cycle took from the printer's buffer, whole or in part.
  int powerCut = 0;
  std::vector<double> latencies;
  std::map<std::string, int> faults;
  std::map<std::string, int> levels;  // stations by how far their printer confirms
  std::vector<std::string> notes;     // one line per duplicate or problem

  void Add(const Counts& o) {
    orders += o.orders, jobs += o.jobs, complete += o.complete, partial += o.partial, tests += o.tests;
    dupJobs += o.dupJobs, dupExplained += o.dupExplained, dupUnexplained += o.dupUnexplained;
    dupOrders += o.dupOrders, neverPrinted += o.neverPrinted, undelivered += o.undelivered;
    printedReportedFailed += o.printedReportedFailed, failedReportedPrinted += o.failedReportedPrinted;
    conflicting += o.conflicting, requeued += o.requeued;
    printedReportedFailedAfterKill += o.printedReportedFailedAfterKill;
    resetAfterWhole += o.resetAfterWhole, dupAfterReset += o.dupAfterReset;
    brokenFailed += o.brokenFailed, brokenNotFailed += o.brokenNotFailed;
    dupMarked += o.dupMarked, dupUnmarked += o.dupUnmarked, falseAlarms += o.falseAlarms;
    secondRan += o.secondRan;
    lostAnswering += o.lostAnswering, lostSilent += o.lostSilent, noPaperAnswering += o.noPaperAnswering;
    noPaperSilent += o.noPaperSilent, realtimePowerLoss += o.realtimePowerLoss;
    printedAfterGivingUp += o.printedAfterGivingUp, officeAnswering += o.officeAnswering;
    officeSilent += o.officeSilent, powerCut += o.powerCut;
    for (const auto& [k, v] : o.levels) levels[k] += v;
    latencies.insert(latencies.end(), o.latencies.begin(), o.latencies.end());
    for (const auto& [k, v] : o.faults) faults[k] += v;
    notes.insert(notes.end(), o.notes.begin(), o.notes.end());
  }
  bool Failed() const {
    return lostAnswering || noPaperAnswering || officeAnswering || undelivered || printedReportedFailed ||
           dupUnexplained || brokenNotFailed || dupUnmarked || secondRan;
  }
};

// One station under faults, on its own thread.
class Shard {
 public:
  Shard(const Config& cfg, int index, int orders, int kills)
      : cfg_(cfg), index_(index), orders_(orders), kills_(kills), rng_(cfg.seed * 1000003 + index) {}

  std::string Setup() {
    lab::LabOptions o;
    o.Program = cfg_.harness ? "" : cfg_.program;
    o.Harness = cfg_.harnessPath;
    o.Dir = fmt::format("{}/station-{}", cfg_.dir, index_);
    o.Index = index_;
    o.LeaseSeconds = cfg_.lease;
    o.NextPollMs = cfg_.latency || cfg_.idleSeconds > 0 ? cfg_.pollMs : 1000;
    o.MovableClock = !cfg_.latency && cfg_.idleSeconds == 0 && lab::ClockCanMove();
    // The stations' printers confirm as far as printers do: on paper, once
    // processed, real-time status only, not at all. "printed" is learnt on
    // the test print of the pairing through the page.
    level_ = cfg_.levels[static_cast<size_t>(index_) % cfg_.levels.size()];
    o.PrinterLevel = level_;
    o.PrinterMmPerSecond = kPrinterMmPerSecond;
    counts_.levels[lab::LevelName(level_)] = 1;
    movableClock_ = o.MovableClock;
    st_ = std::make_unique<lab::Station>(o);
    return st_->Start();
  }

  lab::Station& Station() { return *st_; }
  const Counts& Result() const { return counts_; }
  const std::string& Error() const { return error_; }

  // The fault run, then the drain, then the counting.
  void Soak(Clock::time_point deadline) {
    std::vector<int> killAt;  // a kill once this many orders were queued
    for (int k = 0; k < kills_; ++k) killAt.push_back((k + 1) * orders_ / (kills_ + 1));
    size_t nextKill = 0;
    Clock::time_point killWhen = Clock::time_point::max();
    while (queuedOrders_ < orders_ || nextKill < killAt.size()) {
      if (Clock::now() > deadline) return fail("time limit reached while queuing orders");
      // Bursts of 1.5 orders on average at the configured pace per station.
      const double meanGapMs = 1000.0 * 1.5 / cfg_.pace;
      sleep(Ms(static_cast<int64_t>(meanGapMs * static_cast<double>(uniform(20, 180)) / 100.0)));
      undoDue();
      requeueFailed();
      if (nextKill < killAt.size() && queuedOrders_ >= killAt[nextKill] &&
          killWhen == Clock::time_point::max())
        killWhen = Clock::now() + Ms(uniform(0, 2500));
      if (Clock::now() >= killWhen && !stuck_ && !stateAway_) {
        // A kill at a random moment; it lands in a settle pause as often as
        // the station spends its time there.
        st_->Kill();
        ++counts_.faults["kill and restart"];
        sleep(Ms(uniform(0, 1000)));
        if (auto err = st_->Restart(); !err.empty()) return fail("restart: " + err);
        killWhen = Clock::time_point::max();
        ++nextKill;
        continue;
      }
      // A fault chance of 1.5f/(1+1.5f) per step gives f faults per order.
      const double faultChance = 1.5 * cfg_.faultRate / (1 + 1.5 * cfg_.faultRate);
      if (queuedOrders_ < orders_ && !chance(faultChance)) {
        int burst = std::min(orders_ - queuedOrders_, static_cast<int>(uniform(1, 2)));
        for (int i = 0; i < burst; ++i) queueOrder(queuedOrders_++);
        continue;
      }
      if (queuedOrders_ < orders_) injectFault();
    }
    drain(deadline);
    count();
  }

  // Orders one at a time at random moments; no faults.
  void Latency(int n) {
    for (int i = 0; i < n; ++i) {
      sleep(Ms(static_cast<int64_t>(uniform(300, 1700) * static_cast<double>(cfg_.pollMs) / 1000.0)));
      queueOrder(queuedOrders_++);
    }
    drain(Clock::now() + std::chrono::seconds(60 + cfg_.pollMs / 100));
    count();
  }

 private:
  void fail(const std::string& why) { error_ = fmt::format("station {}: {}", index_, why); }

  int64_t uniform(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng_); }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  static void sleep(Ms d) { std::this_thread::sleep_for(d); }

  // A raster logo of 72 bytes a row: rows / 8 mm of paper. Its bytes are
  // never a request's first byte.
  static std::string logo(int rows) {
    std::string l = "\x1d\x76\x30\x00\x48\x00"s;
    l.push_back(static_cast<char>(rows & 0xFF));
    l.push_back(static_cast<char>(rows >> 8));
    for (int r = 0; r < rows; ++r) l.append(72, r % 2 ? '\x55' : '\xAA');
    return l;
  }

  std::string queueJob(int order, int retry, std::optional<std::string> brokenTicket = std::nullopt,
                       bool large = false) {
    static const char* dishes[] = {"Empanada de carne", "Milanesa napolitana",     "Bife de chorizo",
                                   "Provoleta",         "Flan con dulce de leche", "Ñoquis con tuco",
                                   "Agua sin gas"};
    fake::NewJob j;
    j.StationID = st_->StationID();
    j.ShortCode = fmt::format("{}-{}.{}", index_, order, retry);
    j.Customer = fmt::format("Mesa {}", 1 + order % 12);
    int items = static_cast<int>(uniform(1, 4));
    for (int i = 0; i < items; ++i)
      j.Items.push_back({static_cast<int>(uniform(1, 3)), dishes[uniform(0, 6)]});
    j.Escpos = fake::RenderTicket(kStoreName, j);
    // 28 to 144 KiB of logo, 60 to 250 mm of paper, on top.
    if (large || chance(kLargeShare)) j.Escpos = logo(static_cast<int>(uniform(400, 2000))) + j.Escpos;
    j.TicketBase64 = brokenTicket;
    Job job;
    job.broken = brokenTicket.has_value();
    job.order = order;
    job.bytes = j.Escpos;
    job.queued = Clock::now();
    job.id = st_->Service().Enqueue(j);
    byBytes_[job.bytes] = job.id;
    jobs_[job.id] = job;
    orderJobs_[order].push_back(job.id);
    return job.id;
  }
  void queueOrder(int order, bool large = false) { queueJob(order, 0, std::nullopt, large); }

  // The service queues an order again when its job was reported failed, as
  // the store would reprint it.
  void requeueFailed() {
    for (const auto& info : st_->Service().Jobs()) {
      if (info.State != "failed") continue;
      auto it = jobs_.find(info.JobID);
      if (it == jobs_.end() || it->second.requeued) continue;
      it->second.requeued = true;
      ++counts_.requeued;
      queueJob(it->second.order, static_cast<int>(orderJobs_[it->second.order].size()));
    }
  }

  struct Undo {
    Clock::time_point at;
    std::function<void()> fn;
  };
  void later(Ms d, std::function<void()> fn) { undo_.push_back({Clock::now() + d, std::move(fn)}); }
  void undoDue() {
    auto now = Clock::now();
    for (size_t i = 0; i < undo_.size();) {
      if (undo_[i].at <= now) {
        auto fn = std::move(undo_[i].fn);
        undo_.erase(undo_.begin() + static_cast<long>(i));
        fn();
      } else {
        ++i;
      }
    }
  }
  void undoAll() {
    for (auto& u : undo_) u.fn();
    undo_.clear();
  }

  // A fault picked at random by weight, and how it is made. A printer fault
  // is skipped while another one is on.
  struct Fault {
    const char* name;
    int weight;
    bool printer;
    void (Shard::*inject)();
  };

  void injectFault() {
    static const Fault kFaults[] = {
        {"report answer lost", 3, false, &Shard::reportAnswerLost},
        {"claim answer lost", 1, false, &Shard::claimAnswerLost},
        {"claim failed", 2, false, &Shard::claimFailed},
        {"report failed", 2, false, &Shard::reportFailed},
        {"claim delayed", 1, false, &Shard::claimDelayed},
        {"report delayed", 1, false, &Shard::reportDelayed},
        {"leases expired", 2, false, &Shard::leasesExpired},
        {"printer busy", 3, true, &Shard::printerBusy},
        {"printer offline", 1, true, &Shard::printerOffline},
        {"out of paper", 2, true, &Shard::outOfPaper},
        {"cover open", 1, true, &Shard::coverOpen},
        {"printer stuck", 2, true, &Shard::printerStuck},
        {"printer moved", 1, true, &Shard::printerMoved},
        {"state folder unwritable", 1, false, &Shard::stateFolderUnwritable},
        {"empty ticket", 2, false, &Shard::emptyTicket},
        {"printer reset mid-ticket", 2, true, &Shard::printerResetMidTicket},
        {"second instance", 1, false, &Shard::secondInstance},
        {"clock jump", 1, false, &Shard::clockJump},
        {"printer stops reading, then power-cycled", 3, true, &Shard::printerStopsReadingThenPowerCycled},
        {"office printer takes the address", 1, true, &Shard::officeTakesAddress},
        {"paper end mid-ticket, refilled later", 2, true, &Shard::paperEndMidTicket},
    };
    int total = 0;
    for (const auto& f : kFaults) total += f.weight;
    int pick = static_cast<int>(uniform(0, total - 1));
    const Fault* fault = nullptr;
    for (const auto& f : kFaults) {
      if (pick < f.weight) {
        fault = &f;
        break;
      }
      pick -= f.weight;
    }
    if (fault->inject == &Shard::clockJump && !movableClock_) return;  // not in sanitizer builds
    if (fault->printer && printerFault_) return;                       // one printer fault at a time
    ++counts_.faults[fault->name];
    (this->*fault->inject)();
  }

  // A printer fault: set now, undone after a random while.
  template <class Set>
  void printerFault(int64_t minMs, int64_t maxMs, Set set) {
    printerFault_ = true;
    set(true);
    later(Ms(uniform(minMs, maxMs)), [this, set] {
      set(false);
      printerFault_ = false;
    });
  }

  void reportAnswerLost() {
    fake::Service& svc = st_->Service();
    svc.DropNext("report", static_cast<int>(uniform(1, 3)));
  }

  void claimAnswerLost() {
    fake::Service& svc = st_->Service();
    svc.DropNext("claim", 1);
  }

  void claimFailed() {
    fake::Service& svc = st_->Service();
    fake::Canned c;
    c.Status = chance(0.3) ? 429 : (chance(0.5) ? 500 : 503);
    if (c.Status == 429) c.RetryAfter.push_back('1');  // seconds
    svc.FailNext("claim", static_cast<int>(uniform(1, 3)), c);
  }

  void reportFailed() {
    fake::Service& svc = st_->Service();
    fake::Canned c;
    c.Status = chance(0.5) ? 500 : 503;
    svc.FailNext("report", static_cast<int>(uniform(1, 3)), c);
  }

  void claimDelayed() {
    fake::Service& svc = st_->Service();
    svc.DelayNext("claim", 1, Ms(uniform(200, 3000)));
  }

  void reportDelayed() {
    fake::Service& svc = st_->Service();
    svc.DelayNext("report", 1, Ms(uniform(200, 3000)));
  }

  void leasesExpired() {
    fake::Service& svc = st_->Service();
    svc.ExpireLeases();
  }

  void printerBusy() {
    escpos::Simulator& p = st_->Printer();
    // A fault that cannot be set or cleared shows as a lost or late outcome.
    printerFault(200, 3000, [&p](bool on) { (void)p.SetRefusing(on); });
  }

  void printerOffline() {
    escpos::Simulator& p = st_->Printer();
    printerFault(3000, 10000, [&p](bool on) { (void)p.SetRefusing(on); });
  }

  void outOfPaper() {
    escpos::Simulator& p = st_->Printer();
    printerFault(1000, 6000, [&p](bool on) { p.SetStatusReply(4, on ? 0x72 : 0x12); });
  }

  void coverOpen() {
    escpos::Simulator& p = st_->Printer();
    printerFault(1000, 4000, [&p](bool on) { p.SetStatusReply(2, on ? 0x16 : 0x12); });
  }

  void printerStuck() {
    escpos::Simulator& p = st_->Printer();
    printerFault(500, 5000, [this, &p](bool on) {
      stuck_ = on;
      p.SetStuck(on);
    });
  }

  void printerResetMidTicket() {
    escpos::Simulator& p = st_->Printer();
    // Every connection is reset (RST) after 20 to 120 bytes, requests
    // included: past the status checks, short of any whole ticket.
    const size_t n = static_cast<size_t>(uniform(20, 120));
    printerFault(500, 4000,
                 [&p, n](bool on) { p.SetResetAfter(on ? std::optional<size_t>(n) : std::nullopt); });
  }

  void stateFolderUnwritable() {
    if (stateAway_) return;
    if (auto err = st_->SetStateWritable(false); !err.empty()) return counts_.notes.push_back(err);
    stateAway_ = true;
    later(Ms(uniform(1000, 8000)), [this] {
      if (auto err = st_->SetStateWritable(true); !err.empty()) counts_.notes.push_back(err);
      stateAway_ = false;
    });
  }

  void emptyTicket() {
    // An order whose ticket came without bytes: reported failed, then
    // queued again with its ticket.
    if (queuedOrders_ < orders_) queueJob(queuedOrders_++, 0, chance(0.5) ? "" : "  \n");
  }

  void secondInstance() {
    // Refused at once or not at all; a copy that ran is a failure.
    if (!st_->Running() || stateAway_) return;
    if (auto err = st_->SecondInstance(); !err.empty()) {
      ++counts_.secondRan;
      counts_.notes.push_back(fmt::format("station {}: {}", index_, err));
    }
  }

  void clockJump() {
    // Someone sets the PC's clock hours ahead or back, and later right.
    if (clockMoved_) return;
    const int64_t hours = chance(0.5) ? uniform(1, 72) : -uniform(1, 48);
    if (auto err = st_->JumpClock(std::chrono::hours(hours)); !err.empty())
      return counts_.notes.push_back(err);
    clockMoved_ = true;
    later(Ms(uniform(2000, 20000)), [this] {
      if (auto err = st_->JumpClock(std::chrono::seconds(0)); !err.empty()) counts_.notes.push_back(err);
      clockMoved_ = false;
    });
  }

  void printerMoved() {
    if (auto err = st_->MovePrinter(); !err.empty()) counts_.notes.push_back(err);
  }

  void printerStopsReadingThenPowerCycled() {
    escpos::Simulator& p = st_->Printer();
    // Stops reading (the station may still write a whole ticket into its
    // socket), then someone switches it off and on: the buffer is lost.
    // An order, small or large, comes while it hangs.
    printerFault(500, 6000, [this, &p](bool on) {
      stuck_ = on;
      if (on) {
        p.SetStuck(true);
      } else {
        p.PowerCycle();
      }
    });
    if (queuedOrders_ < orders_) queueOrder(queuedOrders_++, chance(0.5));
  }

  void paperEndMidTicket() {
    escpos::Simulator& p = st_->Printer();
    // The roll ends a few lines into what comes next; the printer keeps its
    // buffer and finishes it after the refill.
    const double mm = static_cast<double>(uniform(5, 60));
    printerFault(2000, 10000, [&p, mm](bool on) {
      if (on) {
        p.SetPaperEndAfter(mm);
      } else {
        p.SetPaperEndAfter(std::nullopt);
        p.SetPaperOut(false);
      }
    });
    if (queuedOrders_ < orders_) queueOrder(queuedOrders_++);
  }

  void officeTakesAddress() {
    const int office = static_cast<int>(uniform(0, 2));
    if (auto err = st_->OfficeTakesAddress(office); !err.empty()) return counts_.notes.push_back(err);
    printerFault_ = true;
    later(Ms(uniform(3000, 15000)), [this] {
      st_->OfficeLeaves();
      printerFault_ = false;
    });
  }

  // Faults end, the printer is healthy and the station runs; waits until
  // every order has paper and every job an outcome, letting leases run out
  // sooner when nothing moves.
  void drain(Clock::time_point deadline) {
    undoAll();
    if (!st_->Running()) {
      if (auto err = st_->Restart(); !err.empty()) return fail("restart: " + err);
    }
    auto lastProgress = Clock::now(), lastExpiry = lastProgress;
    size_t lastDone = 0;
    for (;;) {
      requeueFailed();
      size_t done = settled();
      if (done == jobs_.size()) break;
      const auto now = Clock::now();
      if (done != lastDone) {
        lastDone = done;
        lastProgress = lastExpiry = now;
      } else if (now - lastProgress > kDrainStall) {
        // Nothing the station can still do settles the rest (a job
        // reported printed without its ticket, say): count what is there.
        fail(fmt::format("no job settled for {} s at the end; {} of {} jobs settled", kDrainStall.count(),
                         done, jobs_.size()));
        break;
      } else if (now - lastExpiry > std::chrono::seconds(3)) {
        // Jobs skipped while the printer was away come back when their
        // lease runs out; the service lets them run out now.
        st_->Service().ExpireLeases();
        lastExpiry = now;
      }
      if (Clock::now() > deadline) {
        counts_.notes.push_back(fmt::format("station {}: time limit reached with {} of {} jobs settled",
                                            index_, done, jobs_.size()));
        break;
      }
      sleep(Ms(100));
    }
    st_->Stop();
  }

  // Jobs with an outcome whose order has a complete ticket, or that were
  // queued again, or that were reported printed.
  size_t settled() {
    std::map<std::string, std::string> last;  // job -> its last outcome
    for (const auto& o : st_->Service().Outcomes()) last[o.JobID] = o.Result;
    std::set<int> printedOrders;
    for (const auto& t : st_->AllTickets()) {
      if (const std::string* id = jobOf(t.Raw)) printedOrders.insert(jobs_[*id].order);
    }
    // A job reported printed without paper is settled too: nothing will
    // print it again (the count says whether that was allowed); a failed one
    // queued again lives on in the new job.
    size_t n = 0;
    for (const auto& [id, j] : jobs_) {
      auto it = last.find(id);
      n += it != last.end() && (printedOrders.count(j.order) || it->second == "printed" || j.requeued);
    }
    return n;
  }

  // The ticket's bytes without the duplicate banner and the paper-low
  // notice (our own lines on top), and whether it had the banner.
  static std::pair<std::string_view, bool> unmarked(std::string_view raw) {
    const std::string_view banner = printer::DuplicateBanner(), notice = printer::PaperLowNotice();
    const bool marked = raw.starts_with(banner);
    if (marked) raw.remove_prefix(banner.size());
    if (raw.starts_with(notice)) raw.remove_prefix(notice.size());
    return {raw, marked};
  }
  // The job whose whole ticket this is (marked or not), or null.
  const std::string* jobOf(const std::string& raw) const {
    auto it = byBytes_.find(std::string(unmarked(raw).first));
    return it == byBytes_.end() ? nullptr : &it->second;
  }

  // A kill inside the pause after the ticket's last byte, before its
  // printed mark could be saved.
  // Also a kill while the connection was still open and every byte already
  // sent, the printer still reading them from its socket (a printer that
  // had stopped reading for a while): the same window, seen from the paper.
  std::optional<Clock::time_point> killAfter(const escpos::Ticket& t) const {
    for (auto k : st_->Kills()) {
      if (k >= t.LastByteAt && k - t.LastByteAt <= kSettle + kMarkSlack) return k;
      if (k < t.LastByteAt && k <= t.EndedAt && t.LastByteAt - k <= kStuckMax) return k;
    }
    return std::nullopt;
  }

  void count() {
    // Tickets whose connection is still open, or still printing, are not in
    // yet.
    for (escpos::Simulator* p : {&st_->Printer(), &st_->OtherPrinter()}) {
      if (!p->WaitSettled(std::chrono::seconds(30)))
        counts_.notes.push_back(fmt::format("station {}: a printer still had tickets in hand", index_));
    }
    st_->OfficeLeaves();
    counts_.orders = orders_;
    counts_.jobs = static_cast<int>(jobs_.size());
    std::map<std::string, std::vector<escpos::Ticket>> copies;
    std::vector<escpos::Ticket> partials;
    // Jobs whose ticket a power cycle took from the printer's buffer with
    // nothing of it on paper, and whether it had all of it.
    std::map<std::string, std::vector<Clock::time_point>> lostInPower;
    std::set<std::string> lostWhole;
    for (auto& t : st_->AllTickets()) {
      if (t.PowerCut) {
        ++counts_.powerCut;
        const std::string in = t.Raw + t.Lost;
        const std::string_view took = unmarked(in).first;
        for (const auto& [id, job] : jobs_) {
          if (took.empty() || !std::string_view(job.bytes).starts_with(took)) continue;
          if (t.Raw.empty()) lostInPower[id].push_back(t.LastByteAt);
          if (took == job.bytes) lostWhole.insert(id);
        }
        if (t.Raw.empty()) continue;  // nothing on paper
      }
      if (const std::string* id = jobOf(t.Raw)) {
        ++counts_.complete;
        copies[*id].push_back(std::move(t));
      } else if (t.Text.find("Ticket de prueba") != std::string::npos) {
        ++counts_.tests;
      } else {
        ++counts_.partial;
        partials.push_back(std::move(t));
      }
    }
    // Tickets cut short, by the one job whose bytes they begin (a cut inside
    // the store's heading names no job).
    std::map<std::string, std::vector<Clock::time_point>> cutShort;
    for (const auto& p : partials) {
      const std::string_view raw = unmarked(p.Raw).first;
      const std::string* owner = nullptr;
      int owners = 0;
      for (const auto& [id, job] : jobs_) {
        if (!raw.empty() && std::string_view(job.bytes).starts_with(raw) && ++owners == 1) owner = &id;
      }
      if (owners == 1) cutShort[*owner].push_back(p.LastByteAt);
    }
    for (const auto& t : st_->OfficeTickets()) {
      const std::string* id = jobOf(t.Raw);
      if (!id) continue;
      ++(level_ == Level::None ? counts_.officeSilent : counts_.officeAnswering);
      counts_.notes.push_back(
          fmt::format("  job {} (order {}.{}) printed by the office printer at the {} printer's "
                      "address",
                      *id, index_, jobs_[*id].order, lab::LevelName(level_)));
    }
    std::map<std::string, std::vector<std::string>> outcomes;  // job -> results in order
    for (const auto& o : st_->Service().Outcomes()) outcomes[o.JobID].push_back(o.Result);
    for (const auto& [id, job] : jobs_) {
      auto& c = copies[id];
      std::sort(c.begin(), c.end(), [](const auto& a, const auto& b) { return a.LastByteAt < b.LastByteAt; });
      if (!c.empty()) counts_.latencies.push_back(msBetween(job.queued, c.front().PrintedAt));
      countMarks(id, job, c, cutShort, lostInPower);
      if (c.size() > 1) {
        ++counts_.dupJobs;
        // Every copy but the last must have been cut short by a kill after
        // its bytes went out and before the printed mark could be saved.
        for (size_t i = 0; i + 1 < c.size(); ++i) {
          const escpos::Ticket& t = c[i];
          std::optional<Clock::time_point> k = killAfter(t);
          if (!k && t.Reset) {
            ++counts_.dupAfterReset;
            counts_.notes.push_back(fmt::format(
                "  job {} (order {}.{}) printed again: the printer reset the connection after its last byte",
                id, index_, job.order));
          } else if (k) {
            ++counts_.dupExplained;
            counts_.notes.push_back(
                fmt::format("  job {} (order {}.{}) printed again: killed {:.0f} ms after its last byte, "
                            "{:.0f} ms after the "
                            "printer saw the connection end",
                            id, index_, job.order, msBetween(t.LastByteAt, *k), msBetween(t.EndedAt, *k)));
          } else {
            ++counts_.dupUnexplained;
            counts_.notes.push_back(
                fmt::format("  job {} (order {}.{}) printed {} times with no kill after its bytes", id,
                            index_, job.order, c.size()));
          }
        }
      }
      const auto& res = outcomes[id];
      if (res.empty()) {
        ++counts_.undelivered;
        counts_.notes.push_back(
            fmt::format("  job {} (order {}.{}): no outcome reached the service", id, index_, job.order));
        continue;
      }
      if (std::set<std::string>(res.begin(), res.end()).size() > 1) ++counts_.conflicting;
      if (job.broken) ++(res.back() == "failed" ? counts_.brokenFailed : counts_.brokenNotFailed);
      const std::string& last = res.back();  // what the service believes
      if (last == "printed" && c.empty()) {
        ++counts_.failedReportedPrinted;
        const bool powerLoss = lostWhole.count(id) > 0;
        if (level_ == Level::None) {
          ++counts_.noPaperSilent;
        } else {
          ++counts_.noPaperAnswering;
          if (level_ == Level::Realtime && powerLoss) ++counts_.realtimePowerLoss;
        }
        counts_.notes.push_back(
            fmt::format("  job {} (order {}.{}) reported printed, no complete ticket ({} printer{})", id,
                        index_, job.order, lab::LevelName(level_),
                        powerLoss ? "; it had the whole ticket and a power cycle lost it" : ""));
      } else if (last == "failed" && !c.empty()) {
        // The same pause: the copy's printed mark died with the process,
        // and the retry of the same attempt failed (paper out, say).
        if (auto k = killAfter(c.back())) {
          ++counts_.printedReportedFailedAfterKill;
          counts_.notes.push_back(
              fmt::format("  job {} (order {}.{}) reported failed after its copy: killed {:.0f} ms after its "
                          "last byte, the "
                          "retry failed",
                          id, index_, job.order, msBetween(c.back().LastByteAt, *k)));
        } else if (c.back().Reset || c.back().PowerCut) {
          // The connection broke while the station waited for the printer's
          // word: it cannot know the ticket came out, so it says failed.
          ++counts_.resetAfterWhole;
          counts_.notes.push_back(
              fmt::format("  job {} (order {}.{}) reported failed: the printer {} after its last byte", id,
                          index_, job.order, c.back().Reset ? "reset the connection" : "was power-cycled"));
        } else if (c.back().PrintedAt > c.back().EndedAt) {
          ++counts_.printedAfterGivingUp;
          counts_.notes.push_back(
              fmt::format("  job {} (order {}.{}) reported failed while the {} printer still had it: on "
                          "paper {:.0f} ms after "
                          "the connection ended",
                          id, index_, job.order, lab::LevelName(level_),
                          msBetween(c.back().EndedAt, c.back().PrintedAt)));
        } else {
          ++counts_.printedReportedFailed;
          counts_.notes.push_back(fmt::format("  job {} (order {}.{}) reported failed, printed {} time(s)",
                                              id, index_, job.order, c.size()));
        }
      }
    }
    for (const auto& [order, ids] : orderJobs_) {
      size_t n = 0;
      for (const auto& id : ids) n += copies[id].size();
      if (n == 0) {
        ++counts_.neverPrinted;
        ++(level_ == Level::None ? counts_.lostSilent : counts_.lostAnswering);
        counts_.notes.push_back(
            fmt::format("  order {}.{} never printed ({} printer)", index_, order, lab::LevelName(level_)));
      }
      if (n > 1) ++counts_.dupOrders;
    }
  }

  // Marked and unmarked copies of one job (c sorted by time), and marked
  // tickets that had nothing of their job on paper before them.
  void countMarks(const std::string& id, const Job& job, const std::vector<escpos::Ticket>& c,
                  const std::map<std::string, std::vector<Clock::time_point>>& cutShort,
                  const std::map<std::string, std::vector<Clock::time_point>>& lostInPower) {
    for (size_t i = 0; i < c.size(); ++i) {
      const bool marked = unmarked(c[i].Raw).second;
      if (i > 0) {
        ++(marked ? counts_.dupMarked : counts_.dupUnmarked);
        if (!marked)
          counts_.notes.push_back(fmt::format(
              "  job {} (order {}.{}) printed again without the duplicate banner", id, index_, job.order));
        continue;
      }
      if (!marked) continue;
      // A ticket of the job cut short before it was on paper too.
      auto cut = cutShort.find(id);
      const bool cutBefore =
          cut != cutShort.end() &&
          std::any_of(cut->second.begin(), cut->second.end(), [&](auto at) { return at <= c[i].LastByteAt; });
      if (!cutBefore) {
        ++counts_.falseAlarms;
        // Why the station could not know: the printer lost it, a kill came
        // while it was going out, or the printer never confirmed it.
        auto lost = lostInPower.find(id);
        const bool lostBefore =
            lost != lostInPower.end() && std::any_of(lost->second.begin(), lost->second.end(),
                                                     [&](auto at) { return at <= c[i].LastByteAt; });
        const bool killed = std::any_of(st_->Kills().begin(), st_->Kills().end(),
                                        [&](auto k) { return k <= c[i].LastByteAt && k >= job.queued; });
        counts_.notes.push_back(
            fmt::format("  job {} (order {}.{}) marked with nothing of it on paper before (false alarm): {}",
                        id, index_, job.order,
                        lostBefore ? "an earlier send went into the printer and a power cycle lost it"
                        : killed   ? "the station was killed while an earlier send was going out"
                                   : "an earlier send was not confirmed and never reached the paper"));
      }
    }
  }

  const Config& cfg_;
  int index_, orders_, kills_;
  std::mt19937_64 rng_;
  std::unique_ptr<lab::Station> st_;
  int queuedOrders_ = 0;
  std::map<std::string, Job> jobs_;
  std::map<int, std::vector<std::string>> orderJobs_;
  std::unordered_map<std::string, std::string> byBytes_;
  std::vector<Undo> undo_;
  bool printerFault_ = false, stuck_ = false, stateAway_ = false, clockMoved_ = false;
  bool movableClock_ = false;
  using Level = lab::LabOptions::Level;
  Level level_ = Level::Printed;
  Counts counts_;
  std::string error_;
};

int usage(const char* why) {
  std::fprintf(stderr,
               "soak: %s\n\nusage: soak [--orders N] [--kills K] [--stations P] [--seed S] [--fault-rate F] "
               "[--pace R]\n"
               "            [--harness] [--program PATH] [--dir DIR] [--lease SECONDS] [--time-limit "
               "SECONDS] [--keep]\n"
               "            [--levels printed,processed,realtime,none]\n"
               "       soak --latency [--poll-ms MS] [--orders N] ...\n"
               "       soak --idle SECONDS ...\n",
               why);
  return 2;
}

void printCounts(const Config& cfg, const Counts& c, double seconds) {
  std::printf("soak: seed %llu, %d orders on %d station(s) (%s), %.0f s\n",
              static_cast<unsigned long long>(cfg.seed), c.orders, cfg.stations,
              cfg.harness ? "runner-harness" : "the program", seconds);
  std::printf("  faults:");
  for (const auto& [k, v] : c.faults) std::printf(" %s %d;", k.c_str(), v);
  std::printf("\n");
  std::printf(
      "  jobs %d (%d queued again after a failed outcome); tickets: %d complete, %d cut short, %d test\n",
      c.jobs, c.requeued, c.complete, c.partial, c.tests);
  std::printf(
      "  printed more than once:   %d job(s): %d explained by a kill in the pause after the bytes, %d by a "
      "printer reset after the last byte, %d unexplained\n",
      c.dupJobs, c.dupExplained, c.dupAfterReset, c.dupUnexplained);
  std::printf(
      "  duplicate banner:         %d copies marked, %d unmarked; %d false alarm(s) (marked, nothing of the "
      "job on "
      "paper before)\n",
      c.dupMarked, c.dupUnmarked, c.falseAlarms);
  std::printf("  orders never printed:     %d\n", c.neverPrinted);
  std::printf("  printers by how far they confirm a ticket (stations):");
  for (const auto& [k, v] : c.levels) std::printf(" %s %d;", k.c_str(), v);
  std::printf(" %.0f mm/s\n", kPrinterMmPerSecond);
  std::printf("  orders lost on printers that answer status:                          %d (must be 0)\n",
              c.lostAnswering);
  std::printf("  partial or missing tickets reported printed on printers that answer: %d (must be 0)\n",
              c.noPaperAnswering);
  std::printf(
      "    of them, a realtime printer had the whole ticket and a power cycle lost it: %d (counted above "
      "too)\n",
      c.realtimePowerLoss);
  std::printf("  orders printed by an office printer at the address, printers that answer: %d (must be 0)\n",
              c.officeAnswering);
  std::printf("  unmarked duplicates:                                                 %d (must be 0)\n",
              c.dupUnmarked);
  std::printf(
      "  false alarms (marked copies with nothing of the job on paper before): %d (each explained below)\n",
      c.falseAlarms);
  std::printf(
      "  printers that answer nothing (unavoidable there): %d order(s) lost, %d reported printed without a "
      "whole "
      "ticket, %d printed by the office printer\n",
      c.lostSilent, c.noPaperSilent, c.officeSilent);
  std::printf(
      "  reported failed while the printer still held or printed the ticket (could not be confirmed; failed "
      "by "
      "rule): %d\n",
      c.printedAfterGivingUp);
  std::printf("  tickets a power cycle took from a printer's buffer: %d\n", c.powerCut);
  std::printf("  outcomes never delivered: %d\n", c.undelivered);
  std::printf(
      "  outcomes wrong:           %d printed but reported failed, %d reported printed without paper\n",
      c.printedReportedFailed, c.failedReportedPrinted);
  std::printf(
      "  printed, then reported failed after a kill in the pause after its bytes (the retry failed): %d\n",
      c.printedReportedFailedAfterKill);
  std::printf(
      "  whole ticket, then the printer reset or was power-cycled before the pause or its confirmation ended "
      "(reported failed by rule): %d; printed again after it: %d\n",
      c.resetAfterWhole, c.dupAfterReset);
  std::printf(
      "  (jobs that got both a printed and a failed report over time: %d; orders on paper twice: %d)\n",
      c.conflicting, c.dupOrders);
  std::printf("  tickets without bytes:    %d reported failed, %d reported otherwise (must be 0)\n",
              c.brokenFailed, c.brokenNotFailed);
  std::printf("  jobs printed twice outside the kill window: %d (must be 0)\n", c.dupUnexplained);
  std::printf(
      "  partial tickets reported printed:           %d (%d on printers that answer status: must be 0)\n",
      c.failedReportedPrinted, c.noPaperAnswering);
  std::printf("  jobs never reported:                        %d (must be 0)\n", c.undelivered);
  std::printf("  second instances that ran beside the first: %d (must be 0)\n", c.secondRan);
  std::printf("  order-to-paper under faults: median %.0f ms, p99 %.0f ms\n",
              lab::Percentile(c.latencies, 50), lab::Percentile(c.latencies, 99));
  for (const auto& n : c.notes) std::printf("%s\n", n.c_str());
  std::printf("soak: %s\n", c.Failed() ? "FAILED" : "ok");
}

int runSoak(Config& cfg) {
  auto start = Clock::now();
  auto deadline = cfg.timeLimit > 0 ? start + std::chrono::seconds(cfg.timeLimit) : Clock::time_point::max();
  std::vector<std::unique_ptr<Shard>> shards;
  for (int i = 0; i < cfg.stations; ++i) {
    int orders = cfg.orders / cfg.stations + (i < cfg.orders % cfg.stations ? 1 : 0);
    int kills = cfg.kills / cfg.stations + (i < cfg.kills % cfg.stations ? 1 : 0);
    shards.push_back(std::make_unique<Shard>(cfg, i, orders, kills));
    if (auto err = shards.back()->Setup(); !err.empty()) {
      std::fprintf(stderr, "soak: station %d: %s\n", i, err.c_str());
      return 1;
    }
  }
  std::vector<std::thread> threads;
  for (auto& s : shards) threads.emplace_back([&s, deadline] { s->Soak(deadline); });
  for (auto& t : threads) t.join();
  Counts all;
  bool broken = false;
  for (auto& s : shards) {
    all.Add(s->Result());
    if (!s->Error().empty()) {
      std::fprintf(stderr, "soak: %s\n", s->Error().c_str());
      broken = true;
    }
  }
  printCounts(cfg, all, std::chrono::duration<double>(Clock::now() - start).count());
  bool bad = all.Failed() || broken;
  if (bad) {
    for (int i = 0; i < cfg.stations; ++i)
      std::fprintf(stderr, "soak: log of station %d kept at %s\n", i, shards[i]->Station().LogPath().c_str());
    cfg.keep = true;
  }
  return bad ? 1 : 0;
}

int runLatency(Config& cfg) {
  Shard s(cfg, 0, cfg.orders, 0);
  if (auto err = s.Setup(); !err.empty()) {
    std::fprintf(stderr, "soak: %s\n", err.c_str());
    return 1;
  }
  s.Latency(cfg.orders);
  const Counts& c = s.Result();
  std::printf("latency: poll interval %lld ms, %zu orders: order-to-paper median %.0f ms, p99 %.0f ms (%s)\n",
              static_cast<long long>(cfg.pollMs), c.latencies.size(), lab::Percentile(c.latencies, 50),
              lab::Percentile(c.latencies, 99), cfg.harness ? "runner-harness" : "the program");
  return c.Failed() || !s.Error().empty() ? 1 : 0;
}

// The program's idle cost, beside runner-harness (the print loop alone) on
// the same service settings, over the same window.
int runIdle(Config& cfg) {
  Config base = cfg;
  base.harness = true;
  Shard prog(cfg, 0, 0, 0), loop(base, 1, 0, 0);
  for (Shard* s : {&prog, &loop}) {
    if (auto err = s->Setup(); !err.empty()) {
      std::fprintf(stderr, "soak: %s\n", err.c_str());
      return 1;
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));  // start-up is not idle
  auto u0 = lab::Use(prog.Station().Pid()), b0 = lab::Use(loop.Station().Pid());
  auto claims = [](Shard& s) {
    int n = 0;
    for (const auto& r : s.Station().Service().Requests()) n += r.Endpoint == "claim";
    return n;
  };
  int c0 = claims(prog), d0 = claims(loop);
  std::this_thread::sleep_for(std::chrono::seconds(cfg.idleSeconds));
  auto u1 = lab::Use(prog.Station().Pid()), b1 = lab::Use(loop.Station().Pid());
  double perMin = 60.0 / cfg.idleSeconds;
  auto line = [&](const char* who, const lab::ProcessUse& a, const lab::ProcessUse& b, int calls) {
    std::printf(
        "  %-28s CPU %.0f ms = %.4f%% of one core; %.0f wakeups/min; %.1f claims/min; VmRSS %ld KiB, VmHWM "
        "%ld KiB\n",
        who, b.CpuMs - a.CpuMs, 100.0 * (b.CpuMs - a.CpuMs) / (cfg.idleSeconds * 1000.0),
        static_cast<double>(b.Switches - a.Switches) * perMin, calls * perMin, b.RssKb, b.HwmKb);
  };
  std::printf("idle: %d s window, service poll interval %lld ms\n", cfg.idleSeconds,
              static_cast<long long>(cfg.pollMs));
  line("the program (whole process)", u0, u1, claims(prog) - c0);
  line("baseline: print loop alone", b0, b1, claims(loop) - d0);
  prog.Station().Stop();
  loop.Station().Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  cfg.seed = std::random_device{}() % 1000000;
  const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
  cfg.program = (bin / "QuorvelRudovovov").string();
  cfg.harnessPath = (bin / "runner-harness").string();
  bool ordersGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    try {
      if (a == "--orders")
        cfg.orders = std::stoi(value()), ordersGiven = true;
      else if (a == "--kills")
        cfg.kills = std::stoi(value());
      else if (a == "--stations")
        cfg.stations = std::max(1, std::stoi(value()));
      else if (a == "--seed")
        cfg.seed = std::stoull(value());
      else if (a == "--fault-rate")
        cfg.faultRate = std::stod(value());
      else if (a == "--pace")
        cfg.pace = std::max(0.01, std::stod(value()));
      else if (a == "--harness")
        cfg.harness = true;
      else if (a == "--program")
        cfg.program = value();
      else if (a == "--dir")
        cfg.dir = value();
      else if (a == "--lease")
        cfg.lease = std::stod(value());
      else if (a == "--time-limit")
        cfg.timeLimit = std::stoi(value());
      else if (a == "--latency")
        cfg.latency = true;
      else if (a == "--poll-ms")
        cfg.pollMs = std::stoll(value());
      else if (a == "--idle")
        cfg.idleSeconds = std::stoi(value());
      else if (a == "--keep")
        cfg.keep = true;
      else if (a == "--levels") {
        cfg.levels = parseLevels(value());
        if (cfg.levels.empty())
          return usage("--levels takes printed, processed, realtime or none, comma-separated");
      } else
        return usage(("unknown flag " + a).c_str());
    } catch (const std::exception&) {
      return usage(("bad value for " + a).c_str());
    }
  }
  if (cfg.latency && !ordersGiven) cfg.orders = 30;
  // Children die with this process; a broken pipe is no reason to stop.
  std::signal(SIGPIPE, SIG_IGN);
  bool ownDir = cfg.dir.empty();
  if (ownDir) {
    std::string t = (fs::temp_directory_path() / "soak-XXXXXX").string();
    if (!mkdtemp(t.data())) return usage("cannot make a temporary folder");
    cfg.dir = t;
  }
  int rc = 0;
  if (cfg.idleSeconds > 0) {
    rc = runIdle(cfg);
  } else if (cfg.latency) {
    rc = runLatency(cfg);
  } else {
    std::printf("soak: seed %llu (repeat with --seed %llu)\n", static_cast<unsigned long long>(cfg.seed),
                static_cast<unsigned long long>(cfg.seed));
    std::fflush(stdout);
    rc = runSoak(cfg);
  }
  if (ownDir && !cfg.keep) fs::remove_all(cfg.dir);
  return rc;
}
