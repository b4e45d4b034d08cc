// Fakes behind the runner's narrow interfaces, and a real store on a
// temporary state file with an in-memory sealer.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "src/config/file.h"
#include "src/core/clock.h"
#include "src/platform/sealer.h"
#include "src/printer/lan_printer.h"
#include "src/station/client/station_api.h"
#include "src/station/runner/runner.h"
#include "src/station/state/store.h"
#include "tests/support/temp_dir.h"

namespace station::testing {

// Claims answered from a script (the last answer repeats); reports and
// printer updates likewise.
class FakeAPI : public StationAPI {
 public:
  ClaimOutcome Claim(const core::Context&, const Credentials& c, const printer::Status& st) override {
    std::function<void()> hook;
    {
      std::lock_guard lk(mu);
      hook = onClaim;
    }
    if (hook) hook();
    std::lock_guard lk(mu);
    claims.push_back({c, st});
    if (claimScript.size() > 1) {
      auto o = claimScript.front();
      claimScript.pop_front();
      return o;
    }
    return claimScript.empty() ? ActiveNoJobs() : claimScript.front();
  }
  ReportResult Report(const core::Context&, const Credentials& c, const PendingReport& r,
                      int64_t timeoutMs) override {
    std::function<void(int64_t)> hook;
    {
      std::lock_guard lk(mu);
      hook = onReport;
    }
    if (hook) hook(timeoutMs);
    std::lock_guard lk(mu);
    reports.push_back({c, r, timeoutMs});
    if (!reportScript.empty()) {
      auto o = reportScript.front();
      if (reportScript.size() > 1) reportScript.pop_front();
      return o;
    }
    ReportResult ok;
    ok.Outcome = ReportOutcome::Delivered;
    return ok;
  }
  core::Result<StationView> UpdatePrinter(const core::Context&, const Credentials& c,
                                          const printer::Profile& p) override {
    std::lock_guard lk(mu);
    updates.push_back({c, p});
    if (!updateScript.empty()) {
      auto o = updateScript.front();
      if (updateScript.size() > 1) updateScript.pop_front();
      return o;
    }
    StationView v;
    v.ID = c.StationID;
    v.Printer = p;
    return v;
  }

  static ClaimOutcome ActiveNoJobs() { return Active({}); }
  static ClaimOutcome Active(std::vector<ClaimJob> jobs, std::optional<int64_t> leaseMs = std::nullopt) {
    ClaimOutcome o;
    o.Kind = OutcomeKind::Success;
    o.Response = ClaimResponse{};
    o.Response->Role = "active";
    o.Response->Jobs = std::move(jobs);
    o.Response->LeaseMs = leaseMs;
    return o;
  }
  static ClaimOutcome Refused(std::string auth) {
    ClaimOutcome o;
    o.Kind = OutcomeKind::Refused;
    o.Auth = std::move(auth);
    return o;
  }

  struct ClaimCall {
    Credentials creds;
    printer::Status status;
  };
  struct ReportCall {
    Credentials creds;
    PendingReport report;
    int64_t timeoutMs;
  };
  struct UpdateCall {
    Credentials creds;
    printer::Profile profile;
  };
  std::mutex mu;  // guards everything below
  std::deque<ClaimOutcome> claimScript;
  std::deque<ReportResult> reportScript;
  std::deque<core::Result<StationView>> updateScript;
  std::vector<ClaimCall> claims;
  std::vector<ReportCall> reports;
  std::vector<UpdateCall> updates;
  std::function<void(int64_t timeoutMs)> onReport;  // runs before each report, outside mu
  std::function<void()> onClaim;                    // runs before each claim, outside mu; may throw
};

// A printer whose status checks and prints come from a script.
class FakePrinter : public printer::Printer {
 public:
  explicit FakePrinter(core::FakeClock& clock) : clock_(clock) {}

  printer::Attempt Print(const core::Context&, const printer::Profile& p, std::string_view bytes,
                         bool precheck, const printer::MayStart& mayStart,
                         const printer::PrintExtras& extras = {}) override {
    std::lock_guard lk(mu);
    prints.push_back({p.Address, std::string(bytes), precheck,
                      extras.ConfirmBudget ? std::optional(extras.ConfirmBudget().count()) : std::nullopt});
    if (mayStart && !mayStart()) return {{"not_started", ""}, std::nullopt, false};
    printer::Attempt a;
    if (!printScript.empty()) {
      a = printScript.front();
      if (printScript.size() > 1) printScript.pop_front();
    }
    // A scripted attempt that sends (successful, or broken off with Written)
    // asks again just before sending, as the real printer does.
    a.Written = a.Written || a.Result.OK();
    if (a.Written && mayStart && !mayStart()) return {{"not_started", ""}, std::nullopt, false};
    if (onSend && a.Written) onSend();
    if (!a.Status && a.Result.OK()) a.Status = online();
    return a;
  }
  printer::Status Status(const core::Context&, const printer::Profile& p, bool askStatus) override {
    std::lock_guard lk(mu);
    checks.push_back({p.Address, askStatus});
    printer::Status s = statusFor ? statusFor(p.Address, askStatus) : online();
    s.CheckedAt = clock_.Wall();
    return s;
  }

  printer::Status online() const {
    printer::Status s;
    s.Online = true;
    s.StatusSupported = true;
    s.CheckedAt = clock_.Wall();
    return s;
  }
  static printer::Status down(std::string code) {
    printer::Status s;
    s.Error = std::move(code);
    return s;
  }

  struct PrintCall {
    std::string address, bytes;
    bool precheck;
    std::optional<int64_t> confirmBudgetMs;  // what the print was told it may wait for a confirmation
  };
  struct CheckCall {
    std::string address;
    bool ask;
  };
  std::mutex mu;  // guards everything below
  std::function<printer::Status(const std::string& address, bool ask)> statusFor;
  std::deque<printer::Attempt> printScript;
  std::function<void()> onSend;  // runs as the bytes would go out, under mu
  std::vector<PrintCall> prints;
  std::vector<CheckCall> checks;

 private:
  core::FakeClock& clock_;
};

using testsupport::TempDir;

inline printer::Profile LanProfile(std::string address, std::string serial = "SN-1") {
  printer::Identity id;
  id.Serial = std::move(serial);
  return printer::NewLanProfile(std::move(address), "Cocina", "TM-T20III",
                                id.Serial.empty() ? std::nullopt : std::optional(id), 80);
}

inline StationConfig Station(std::string id, std::string token, printer::Profile p,
                             std::string api = "http://127.0.0.1:1") {
  StationConfig c;
  c.APIBaseURL = std::move(api);
  c.StationID = std::move(id);
  c.StationToken = std::move(token);
  c.StoreID = "store-1";
  c.StoreName = "Parrilla";
  c.Printer = std::move(p);
  return c;
}

inline ClaimJob Job(std::string id, int64_t attempt = 1, std::string b64 = "SG9sYQoKG2Q=") {
  ClaimJob j;
  j.JobID = std::move(id);
  j.Attempt = attempt;
  j.Kind = "order";
  j.EscposBase64 = std::move(b64);
  return j;
}

// Log lines collected for assertions.
struct LogSink {
  std::mutex mu;
  std::vector<std::string> lines;
  core::LogFunc fn() {
    return [this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    };
  }
  int count(std::string_view needle) {
    std::lock_guard lk(mu);
    int n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
};

// The state file, with writes that fail while Failing is set (a full or
// read-only state folder), and writes that wait while held (a disk that
// takes its time to flush) until Release.
class FlakyDisk : public config::Disk {
 public:
  explicit FlakyDisk(std::string path) : file_(std::move(path)) {}
  core::Result<std::optional<std::string>> Load() override { return file_.Load(); }
  core::Error Save(std::string_view bytes) override {
    {
      std::unique_lock lk(holdMu_);
      if (held_) {
        waiting_++;
        holdCv_.notify_all();
        // Bounded, so a test that forgets to release still ends.
        holdCv_.wait_for(lk, std::chrono::seconds(30), [&] { return !held_; });
        waiting_--;
      }
    }
    if (++saves > FailAfterSaves.load() && FailAfterSaves.load() >= 0) Failing = true;
    if (Failing) return core::New("write state file: no space left on device");
    return file_.Save(bytes);
  }
  std::atomic<bool> Failing{false};
  std::atomic<int> saves{0};
  // Saves after this many fail (Failing set); negative: off.
  std::atomic<int> FailAfterSaves{-1};

  void Hold() {
    std::lock_guard lk(holdMu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lk(holdMu_);
    held_ = false;
    holdCv_.notify_all();
  }
  // Until a write waits in a held Save.
  bool WaitHeldWrite() {
    std::unique_lock lk(holdMu_);
    return holdCv_.wait_for(lk, std::chrono::seconds(30), [&] { return waiting_ > 0; });
  }

 private:
  config::File file_;
  std::mutex holdMu_;  // guards held_, waiting_
  std::condition_variable holdCv_;
  bool held_ = false;
  int waiting_ = 0;
};

inline std::shared_ptr<Store> OpenTestStore(const std::string& path,
                                            std::shared_ptr<platform::Sealer> sealer) {
  auto s = OpenStore(std::make_shared<config::File>(path), std::move(sealer));
  EXPECT_TRUE(s.has_value());
  return s ? *s : nullptr;
}

// A real store on a temporary state file with fake collaborators on fake
// time, and the runner options that wire them.
class FakeStationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    disk = std::make_shared<FlakyDisk>(dir.File("config.json"));
    auto s = OpenStore(disk, sealer, log.fn());
    ASSERT_TRUE(s.has_value());
    store = *s;
  }
  RunnerOptions fakeOptions() {
    RunnerOptions o;
    o.Store = store.get();
    o.API = &api;
    o.Printer = &printer;
    o.Logf = log.fn();
    o.Now = [this] { return clock.Wall() + wallOffset.load(); };
    o.Mono = clock.MonoFn();
    o.PrintPause = clock.SleepFn();
    o.Recent = &recent;
    return o;
  }

  core::FakeClock clock;
  // Added to the wall clock the runner sees: a clock set forward or back
  // while the monotonic clock runs on.
  std::atomic<core::Millis> wallOffset{core::Millis(0)};
  TempDir dir;
  std::shared_ptr<platform::MemorySealer> sealer = std::make_shared<platform::MemorySealer>();
  LogSink log;
  std::shared_ptr<FlakyDisk> disk;
  std::shared_ptr<Store> store;
  FakeAPI api;
  FakePrinter printer{clock};
  RecentTickets recent;
};

}  // namespace station::testing
