// The cost of recording one printed job (MarkPrinted, then Record: two
// durable saves of the state document) with a given number of outcomes the
// service has not acknowledged yet (0, 200, and the ledger's ceiling of
// 5 000, which nothing drops) and as many acknowledged printed entries as
// the cap keeps beside them, against the raw cost of one durable
// replacement of a file of the same size (write, fsync, rename,
// folder fsync) measured in the same loop. The new outcome is acknowledged
// after each timed step, so the ledger keeps its size.
//
// Counters: doc_bytes = the state file's size; ratio = record / raw;
// ratio_per_save = record / (2 * raw), which should stay near 1: the store
// adds little beyond the disk work it must do.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include "src/config/file.h"
#include "src/core/json.h"
#include "src/platform/sealer.h"
#include "src/station/state/store.h"

namespace fs = std::filesystem;

namespace {

void rawReplace(const std::string& dir, const std::string& path, const std::string& bytes) {
  std::string tmp = dir + "/.raw-XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      fsync(fd) != 0 || close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0)
    std::abort();
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  fsync(dfd);
  close(dfd);
}

void BM_MarkPrintedThenRecord(benchmark::State& state) {
  std::string t = (fs::temp_directory_path() / "qr-bench-XXXXXX").string();
  fs::path dir = mkdtemp(t.data());
  std::ofstream(dir / "machine-id") << "0123456789abcdef0123456789abcdef\n";
  auto file = std::make_shared<config::File>((dir / "state" / "config.json").string());
  auto sealer = std::make_shared<platform::MachineSealer>(
      platform::MachineSealerOptions{(dir / "seal.key").string(), (dir / "machine-id").string(), ""});
  auto first = *station::OpenStore(file, sealer);
  station::StationConfig cfg;
  cfg.APIBaseURL = "https://print.quorvel.example";
  cfg.StationID = "st-bench";
  cfg.StationToken = "qst_live_benchmark_token_0123456789abcdef";
  cfg.StoreID = "store-1";
  cfg.Printer = printer::NewLanProfile("192.168.1.20:9100", "Cocina", "TM-T20III", std::nullopt, 80);
  if (first->Save(cfg)) std::abort();
  station::Credentials creds{cfg.StationID, cfg.APIBaseURL, cfg.StationToken};
  std::string tokenID = station::TokenIDOf(cfg.StationToken);
  int64_t now = 1760000000000;
  int64_t n = 0;
  auto jobName = [](int64_t i) { return "job-" + std::to_string(i) + "-0f1e2d3c4b5a69788796a5b4c3d2e1f0"; };
  auto reportOf = [&](int64_t i) {
    return station::PendingReport{jobName(i), 1, cfg.StationID, tokenID, true, "", true, now + i};
  };
  // The ledger written straight into the file (recording it job by job
  // would rewrite a growing file thousands of times): 500 marks, then the
  // waiting outcomes with their marks, which push acknowledged ones out.
  const int64_t waiting = state.range(0);
  {
    station::StationLedger l;
    for (int64_t i = 0; i < 500 + waiting; ++i) {
      l.MarkPrinted(jobName(++n), 1, now + n);
      if (i >= 500) l.Enqueue(reportOf(n));
    }
    auto doc = core::OrderedJson::parse(**file->Load());
    doc["ledger"] = l.ToJSON();
    if (file->Save(core::Indented(doc))) std::abort();
  }
  auto store = *station::OpenStore(file, sealer);
  if (store->PendingReports().size() != static_cast<size_t>(waiting)) std::abort();
  auto record = [&] {
    ++n;
    if (store->MarkPrinted(jobName(n), 1, now + n)) std::abort();
    store->Record(creds, reportOf(n));
  };

  std::string rawDir = (dir / "raw").string();
  fs::create_directory(rawDir);
  std::string rawPath = rawDir + "/config.json";
  std::string doc = **file->Load();

  using clock = std::chrono::steady_clock;
  double recordNs = 0, rawNs = 0;
  for (auto _ : state) {
    auto t0 = clock::now();
    record();
    auto t1 = clock::now();
    rawReplace(rawDir, rawPath, doc);
    auto t2 = clock::now();
    store->Acknowledge(reportOf(n));
    recordNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    rawNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["doc_bytes"] = static_cast<double>(doc.size());
  state.counters["raw_us"] = rawNs / 1000 / static_cast<double>(state.iterations());
  state.counters["record_us"] = recordNs / 1000 / static_cast<double>(state.iterations());
  state.counters["ratio"] = recordNs / rawNs;
  state.counters["ratio_per_save"] = recordNs / (2 * rawNs);
  fs::remove_all(dir);
}
BENCHMARK(BM_MarkPrintedThenRecord)
    ->Arg(0)
    ->Arg(200)
    ->Arg(station::StationLedger::kMaxPending)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
