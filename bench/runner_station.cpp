// The print loop's own cost, against the in-process fake ordering service and
// ESC/POS printer simulator.
//
// 1. Per-job overhead: N jobs claimed, printed and reported; the time per job
//    minus the waits the station is told to make (the printer's 300 ms settle
//    and the 1 ms drain reads before each status request are set to 0 here,
//    the 500 ms poll after a batch is recorded and skipped). Run on tmpfs
//    (/dev/shm) and on disk (/tmp), in rounds, each round beside the raw cost
//    of three durable replacements of a file the size of the state document
//    in the same folder: each job makes three durable state-file writes
//    (intent mark, printed mark with its outcome, acknowledgement) and on
//    disk their fsyncs dominate. The raw cost is measured just before and
//    just after each round and averaged, so a disk whose speed drifts during
//    the run charges both sides alike. The store's own writes are timed too,
//    as the jobs made them: a disk flushes slower after the short idle gaps
//    between a job's writes than in a loop, so the overhead beyond those
//    timed writes is the program's own. Medians over the rounds. Beside them,
//    what the intent mark would cost as a line appended to a small journal
//    (write and fdatasync) instead of a replacement of the state document.
// 2. Idle cost: runner-harness (a real station process) polls with no jobs
//    for a window (default 60 s, scaled to one minute; first argument changes
//    it): claims and printer connections per minute, the child's CPU time from
//    wait4's rusage, and its resident memory (VmRSS/VmHWM from /proc). The
//    resident figure covers the whole process (libcurl, OpenSSL, the C++
//    runtime), an upper bound of the station's own objects; the harness also
//    reports the heap in use against the heap before the station was built.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "src/config/file.h"
#include "src/http/client.h"
#include "src/platform/sealer.h"
#include "src/printer/lan_printer.h"
#include "src/station/client.h"
#include "src/station/runner.h"
#include "src/station/store.h"
#include "tools/escpos-printer-sim/escpos_sim.cpp"
#include "tools/fake-ordering-service/fake_service.cpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct TempDir {
  explicit TempDir(const std::string& base) {
    std::string t = base + "/runner-bench-XXXXXX";
    path = mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

station::StationConfig stationFor(const fake::StationInfo& st, const std::string& api,
                                  const std::string& address) {
  station::StationConfig c;
  c.APIBaseURL = api;
  c.StationID = st.ID;
  c.StationToken = st.Token;
  c.StoreID = "store-1";
  c.Printer =
      printer::NewLanProfile(address, "Cocina", "TM-T20III", printer::Identity{.Serial = "X5E1234567"}, 80);
  return c;
}

// The state file as the store writes it, timing every write: the durable
// writes of the jobs as the jobs made them, spaced by the work between them
// (a disk left idle for a moment flushes slower than one written in a loop).
class TimedFile final : public config::Disk {
 public:
  explicit TimedFile(const std::string& path) : file_(path) {}
  core::Result<std::optional<std::string>> Load() override { return file_.Load(); }
  core::Error Save(std::string_view bytes) override {
    auto start = Clock::now();
    core::Error err = file_.Save(bytes);
    ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    ++saves_;
    return err;
  }
  core::Result<std::string> SetAside() override { return file_.SetAside(); }
  double Ms() const { return static_cast<double>(ns_.load()) / 1e6; }
  int Saves() const { return saves_.load(); }

 private:
  config::File file_;
  std::atomic<int64_t> ns_{0};
  std::atomic<int> saves_{0};
};

struct JobRun {
  double perJobMs = 0;
  double writesPerJob = 0;  // state-file writes per job, and the time they took
  double writeMsPerJob = 0;
  size_t docBytes = 0;  // the state document, halfway between its size at the start and at the end
};

JobRun perJobOverhead(const std::string& base, int jobs) {
  fake::Options fo;
  fo.MaxJobsPerClaim = 10;
  fake::Service svc(fo);
  if (auto err = svc.Start(); !err.empty()) throw std::runtime_error(err);
  fake::StationInfo st = svc.AddStation("active");
  auto sim = escpos::Simulator::Start({});
  if (!sim) throw std::runtime_error(sim.error().Text());

  TempDir dir(base);
  auto sealer = std::make_shared<platform::MemorySealer>();
  auto timed = std::make_shared<TimedFile>(dir.path + "/config.json");
  auto store = *station::OpenStore(timed, sealer);
  if (auto err = store->Save(stationFor(st, svc.URL(), (*sim)->Address())))
    throw std::runtime_error(err.Text());
  std::error_code ec;
  const auto startBytes = fs::file_size(dir.path + "/config.json", ec);

  http::Client httpClient;
  station::Client client;
  client.HTTP = &httpClient;
  station::ClientAPI api(client);
  printer::LanPrinter lan(std::make_shared<printer::Locks>());
  lan.Dial = printer::DefaultDialer();
  lan.LinkOpts.settlePause = printer::Millis(0);  // the description's own waits, left out
  lan.LinkOpts.drainWait = printer::Millis(0);

  for (int i = 0; i < jobs; i++) {
    fake::NewJob j;
    j.StationID = st.ID;
    j.Escpos = "ticket " + std::to_string(i) + "\n\x1dV\x00";
    svc.Enqueue(j);
  }
  std::atomic<int64_t> skippedMs{0};
  station::RunnerOptions o;
  o.Store = store.get();
  o.API = &api;
  o.Printer = &lan;
  o.Sleep = [&](const core::Context&, core::Millis d, core::WakeQueue&) { skippedMs += d.count(); };
  const double writeMsBefore = timed->Ms();
  const int savesBefore = timed->Saves();
  auto start = Clock::now();
  auto runner = station::NewRunner(o);
  runner->Start();
  // Woken by each outcome: a polling loop here would take CPU from the station it measures.
  if (!svc.WaitOutcomes(static_cast<size_t>(jobs), "printed", std::chrono::minutes(5)))
    throw std::runtime_error("the jobs were not all printed within 5 minutes");
  double elapsedMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const double writeMs = timed->Ms() - writeMsBefore;
  const int saves = timed->Saves() - savesBefore;
  runner->Stop()->WaitFor(core::Context::Background(), std::chrono::seconds(15));
  runner.reset();
  (*sim)->Stop();
  svc.Stop();
  const auto endBytes = fs::file_size(dir.path + "/config.json", ec);
  return JobRun{elapsedMs / jobs, static_cast<double>(saves) / jobs, writeMs / jobs,
                ec ? 0 : static_cast<size_t>((startBytes + endBytes) / 2)};
}

// One durable replacement done by hand: temporary file, write, fsync,
// rename, folder fsync.
void rawReplace(const std::string& dir, const std::string& bytes) {
  std::string tmp = dir + "/.raw-XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      fsync(fd) != 0 || close(fd) != 0 || rename(tmp.c_str(), (dir + "/config.json").c_str()) != 0)
    throw std::runtime_error("raw durable write failed in " + dir);
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  fsync(dfd);
  close(dfd);
}

// The durable writes each job makes to the state document.
constexpr int kWritesPerJob = 3;

// Milliseconds of one job's raw durable writes of a document of this size.
double rawJobWritesMs(const std::string& base, size_t bytes, int times) {
  TempDir dir(base);
  std::string doc(bytes, 'x');
  auto start = Clock::now();
  for (int i = 0; i < times; ++i) {
    for (int w = 0; w < kWritesPerJob; ++w) rawReplace(dir.path, doc);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / times;
}

// Milliseconds of one durable append of an intent line to a journal file.
double rawJournalAppendMs(const std::string& base, int times) {
  TempDir dir(base);
  int fd = open((dir.path + "/intents").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  const std::string line = R"({"jobId":"job-000123","attempt":1,"at":1760000000000})"
                           "\n";
  auto start = Clock::now();
  for (int i = 0; i < times; ++i) {
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || fdatasync(fd) != 0)
      throw std::runtime_error("raw journal append failed in " + dir.path);
  }
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / times;
  close(fd);
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void perJobFigures(const char* label, const std::string& base, int rounds, int jobs) {
  std::vector<double> perJob, raw, beyond, journal, writesPerJob, ownWrites, beyondOwn;
  size_t doc = 0;
  for (int r = 0; r < rounds; ++r) {
    double before = rawJobWritesMs(base, doc ? doc : 5000, jobs / 2);
    JobRun run = perJobOverhead(base, jobs);
    double writes = (before + rawJobWritesMs(base, run.docBytes, jobs / 2)) / 2;
    perJob.push_back(run.perJobMs);
    raw.push_back(writes);
    beyond.push_back(run.perJobMs - writes);
    journal.push_back(rawJournalAppendMs(base, jobs / 2));
    writesPerJob.push_back(run.writesPerJob);
    ownWrites.push_back(run.writeMsPerJob);
    beyondOwn.push_back(run.perJobMs - run.writeMsPerJob);
    doc = run.docBytes;
  }
  std::printf(
      "  %-18s %6.2f ms per job; %d raw durable writes of a %zu-byte state document (its mean size) "
      "%6.2f ms; beyond them %5.2f ms (best round %.2f)\n",
      label, median(perJob), kWritesPerJob, doc, median(raw), median(beyond),
      *std::min_element(beyond.begin(), beyond.end()));
  std::printf(
      "  %-18s its own %.2f writes per job took %.2f ms as it made them; "
      "beyond them %5.2f ms (best round %.2f)\n",
      "", median(writesPerJob), median(ownWrites), median(beyondOwn),
      *std::min_element(beyondOwn.begin(), beyondOwn.end()));
  std::printf("  %-18s intent mark as one of those writes %6.2f ms; as a journal append %6.2f ms\n", "",
              median(raw) / kWritesPerJob, median(journal));
}

long statusKb(pid_t pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key) + 1));
  }
  return -1;
}

void idleCost(int seconds) {
  fake::Service svc;  // next poll 5000 ms, as the service default
  if (auto err = svc.Start(); !err.empty()) throw std::runtime_error(err);
  fake::StationInfo st = svc.AddStation("active");
  auto sim = escpos::Simulator::Start({});
  if (!sim) throw std::runtime_error(sim.error().Text());
  TempDir dir("/tmp");
  const std::string state = dir.path + "/config.json", key = dir.path + "/seal.key",
                    machine = dir.path + "/machine-id";
  std::ofstream(machine) << "0123456789abcdef0123456789abcdef\n";
  {
    auto sealer = std::make_shared<platform::MachineSealer>(
        platform::MachineSealerOptions{.KeyPath = key, .MachineIDPath = machine, .Entropy = ""});
    auto store = *station::OpenStore(std::make_shared<config::File>(state), sealer);
    if (auto err = store->Save(stationFor(st, svc.URL(), (*sim)->Address())))
      throw std::runtime_error(err.Text());
  }
  std::string harness = (fs::read_symlink("/proc/self/exe").parent_path() / "runner-harness").string();
  std::vector<std::string> args = {harness, "--state", state, "--key", key, "--machine-id", machine};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string logPath = dir.path + "/harness.log";
  posix_spawn_file_actions_addopen(&fa, 2, logPath.c_str(), O_WRONLY | O_CREAT, 0600);
  pid_t pid = 0;
  if (posix_spawn(&pid, harness.c_str(), &fa, nullptr, argv.data(), environ) != 0) {
    std::printf("  runner-harness not found at %s; build it first\n", harness.c_str());
    return;
  }
  posix_spawn_file_actions_destroy(&fa);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  long rss = statusKb(pid, "VmRSS:"), hwm = statusKb(pid, "VmHWM:");
  int claims = 0;
  for (const auto& r : svc.Requests()) claims += r.Endpoint == "claim";
  int connections = (*sim)->Connections();
  kill(pid, SIGTERM);
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  double cpuMs = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 +
                 (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
  const double scale = 60.0 / seconds;
  std::printf("  window %d s, scaled to one minute:\n", seconds);
  std::printf("  claims per minute:               %.1f\n", claims * scale);
  std::printf("  printer connections per minute:  %.1f\n", connections * scale);
  std::printf("  CPU time (whole run incl. start): %.1f ms = %.3f%% of one core\n", cpuMs,
              100.0 * cpuMs / (seconds * 1000.0));
  std::printf("  resident memory of the process:  VmRSS %ld KiB, VmHWM %ld KiB\n", rss, hwm);
  std::ifstream logFile(logPath);
  for (std::string line; std::getline(logFile, line);) {
    if (line.find("heap in use") != std::string::npos) std::printf("  %s\n", line.c_str());
  }
  (*sim)->Stop();
  svc.Stop();
}

}  // namespace

int main(int argc, char** argv) {
  int idleSeconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int jobs = 100, rounds = 9;
  std::printf(
      "per-job overhead (%d rounds of %d jobs, medians; settle pause, drain reads and poll waits skipped):\n",
      rounds, jobs);
  perJobFigures("tmpfs (/dev/shm):", "/dev/shm", rounds, jobs);
  perJobFigures("disk (/tmp):", "/tmp", rounds, jobs);
  std::printf("idle cost of a station process:\n");
  idleCost(idleSeconds);
  return 0;
}
