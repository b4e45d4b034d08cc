// The print loop's own cost, against the fake ordering service and the
// ESC/POS printer simulator.
//
// 1. Per-job overhead: N jobs claimed, printed and reported; the time per job
//    minus the waits the station is told to make (the printer's 300 ms settle
//    and the 1 ms drain reads before each status request are set to 0 here,
//    the 500 ms poll after a batch is recorded and skipped). The service and
//    the printer run in a child process, as they run on other machines. Run
//    on tmpfs (/dev/shm) and on disk (/tmp), in rounds; medians over them.
//    Each job makes three durable writes of the state document (intent mark,
//    printed mark with its outcome, acknowledgement), and on disk their
//    fsyncs dominate. Three baselines for them, in the same folder with a
//    document of the same size:
//    - the raw writes in a loop, measured just before and just after each
//      round and averaged, so a disk whose speed drifts during the run
//      charges both sides alike;
//    - the same raw writes at the jobs' pace: each made after a sleep as long
//      as the station's own time between its writes in the round (a disk
//      flushes slower after short idle gaps than in a loop);
//    - the store's own writes, timed as it made them.
//    Beside them, what the intent mark would cost as a line appended to a
//    small journal (write and fdatasync) instead of a replacement of the
//    state document.
// 2. Idle cost: runner-harness (a real station process) polls with no jobs
//    for a window (default 60 s, scaled to one minute; first argument changes
//    it): claims and printer connections per minute, the child's CPU time from
//    wait4's rusage, and its resident memory (VmRSS/VmHWM from /proc). The
//    resident figure covers the whole process (libcurl, OpenSSL, the C++
//    runtime), an upper bound of the station's own objects; the harness also
//    reports the heap in use against the heap before the station was built.
#include <errno.h>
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
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "src/config/file.h"
#include "src/http/client.h"
#include "src/platform/sealer.h"
#include "src/printer/lan_printer.h"
#include "src/station/client/client.h"
#include "src/station/runner/runner.h"
#include "src/station/state/store.h"
#include "tools/escpos-printer-sim/escpos_sim.h"
#include "tools/fake-ordering-service/fake_service.h"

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
// Each write's start and end are kept, so that the same writes can be made
// again by hand at the same pace.
class TimedFile final : public config::Disk {
 public:
  struct Span {
    Clock::time_point Start, End;
  };
  explicit TimedFile(const std::string& path) : file_(path) {}
  core::Result<std::optional<std::string>> Load() override { return file_.Load(); }
  core::Error Save(std::string_view bytes) override {
    auto start = Clock::now();
    core::Error err = file_.Save(bytes);
    std::lock_guard lock(mu_);
    spans_.push_back({start, Clock::now()});
    return err;
  }
  core::Result<std::string> SetAside() override { return file_.SetAside(); }
  std::vector<Span> Spans() const {
    std::lock_guard lock(mu_);
    return spans_;
  }

 private:
  config::File file_;
  mutable std::mutex mu_;
  std::vector<Span> spans_;
};

struct JobRun {
  double perJobMs = 0;
  double writesPerJob = 0;  // state-file writes per job, and the time they took
  double writeMsPerJob = 0;
  size_t docBytes = 0;  // the state document, halfway between its size at the start and at the end
  std::vector<Clock::duration> gaps;  // before each write: the time since the last one ended
};

// The ordering service and the printer, in a child process of their own as
// they are on their own machines in a store: their threads (the simulator
// starts one per connection) then neither share the station's address space
// nor stall it with theirs. They still share this PC's cores. The child
// writes the service's address, the station and the printer's address, then
// "done" once every job is reported printed, and ends when the parent closes
// its pipe.
struct Peers {
  pid_t Pid = -1;
  int FromChild = -1, ToChild = -1;
  std::string URL, StationID, Token, Printer;

  static std::optional<std::string> readLine(int fd) {
    std::string line;
    char c;
    while (true) {
      ssize_t n = read(fd, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      if (c == '\n') return line;
      line += c;
    }
  }

  // Starts the peers with jobs queued for the station.
  static Peers Start(int jobs) {
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) throw std::runtime_error("pipe failed");
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      close(up[0]);
      close(down[1]);
      _exit(runChild(jobs, up[1], down[0]));
    }
    close(up[1]);
    close(down[0]);
    Peers p;
    p.Pid = pid;
    p.FromChild = up[0];
    p.ToChild = down[1];
    auto url = readLine(p.FromChild), id = readLine(p.FromChild), token = readLine(p.FromChild),
         printer = readLine(p.FromChild);
    if (!url || !id || !token || !printer) throw std::runtime_error("the peers did not start");
    p.URL = *url;
    p.StationID = *id;
    p.Token = *token;
    p.Printer = *printer;
    return p;
  }

  // Blocks until the child says every job was reported printed.
  bool WaitDone() { return readLine(FromChild) == std::optional<std::string>("done"); }

  void Stop() {
    close(ToChild);
    close(FromChild);
    int status = 0;
    waitpid(Pid, &status, 0);
  }

 private:
  static int runChild(int jobs, int out, int in) {
    fake::Options fo;
    fo.MaxJobsPerClaim = 10;
    fake::Service svc(fo);
    if (auto err = svc.Start(); !err.empty()) return 1;
    fake::StationInfo st = svc.AddStation("active");
    auto sim = escpos::Simulator::Start({});
    if (!sim) return 1;
    for (int i = 0; i < jobs; i++) {
      fake::NewJob j;
      j.StationID = st.ID;
      j.Escpos = "ticket " + std::to_string(i) + "\n\x1dV\x00";
      svc.Enqueue(j);
    }
    auto say = [&](const std::string& line) {
      std::string l = line + "\n";
      return write(out, l.data(), l.size()) == static_cast<ssize_t>(l.size());
    };
    if (!say(svc.URL()) || !say(st.ID) || !say(st.Token) || !say((*sim)->Address())) return 1;
    // Woken by each outcome: a polling loop here would take CPU from the station it measures.
    bool ok = svc.WaitOutcomes(static_cast<size_t>(jobs), "printed", std::chrono::minutes(5));
    say(ok ? "done" : "timeout");
    char c;
    while (read(in, &c, 1) > 0) {
    }
    (*sim)->Stop();
    svc.Stop();
    return 0;
  }
};

JobRun perJobOverhead(const std::string& base, int jobs) {
  Peers peers = Peers::Start(jobs);
  fake::StationInfo st;
  st.ID = peers.StationID;
  st.Token = peers.Token;

  TempDir dir(base);
  auto sealer = std::make_shared<platform::MemorySealer>();
  auto timed = std::make_shared<TimedFile>(dir.path + "/config.json");
  auto store = *station::OpenStore(timed, sealer);
  if (auto err = store->Save(stationFor(st, peers.URL, peers.Printer))) throw std::runtime_error(err.Text());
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

  std::atomic<int64_t> skippedMs{0};
  station::RunnerOptions o;
  o.Store = store.get();
  o.API = &api;
  o.Printer = &lan;
  o.Sleep = [&](const core::Context&, core::Millis d, core::WakeQueue&) { skippedMs += d.count(); };
  const size_t savesBefore = timed->Spans().size();
  auto start = Clock::now();
  auto runner = station::NewRunner(o);
  runner->Start();
  if (!peers.WaitDone()) throw std::runtime_error("the jobs were not all printed within 5 minutes");
  const auto runEnd = Clock::now();
  double elapsedMs = std::chrono::duration<double, std::milli>(runEnd - start).count();
  const auto spans = timed->Spans();
  runner->Stop()->WaitFor(core::Context::Background(), std::chrono::seconds(15));
  runner.reset();
  peers.Stop();
  const auto endBytes = fs::file_size(dir.path + "/config.json", ec);
  JobRun out;
  out.perJobMs = elapsedMs / jobs;
  out.docBytes = ec ? 0 : static_cast<size_t>((startBytes + endBytes) / 2);
  Clock::time_point last = start;
  double writeMs = 0;
  for (size_t i = savesBefore; i < spans.size() && spans[i].Start < runEnd; ++i) {
    out.gaps.push_back(spans[i].Start - last);
    writeMs += std::chrono::duration<double, std::milli>(spans[i].End - spans[i].Start).count();
    last = spans[i].End;
  }
  out.writesPerJob = static_cast<double>(out.gaps.size()) / jobs;
  out.writeMsPerJob = writeMs / jobs;
  return out;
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

// How much later than asked a short sleep wakes here (the median of a few).
Clock::duration sleepOvershoot() {
  std::vector<Clock::duration> late;
  for (int i = 0; i < 50; ++i) {
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    late.push_back(Clock::now() - start - std::chrono::microseconds(100));
  }
  std::sort(late.begin(), late.end());
  return late[late.size() / 2];
}

// Milliseconds per job of the same raw durable writes made at the jobs' pace:
// before each, the folder is left alone for as long as the station left it
// (sleeping, as the station waits on its sockets), so the disk is charged
// for those pauses as it was in the run.
double rawWritesAtPaceMs(const std::string& base, size_t bytes, const std::vector<Clock::duration>& gaps,
                         int jobs) {
  TempDir dir(base);
  std::string doc(bytes, 'x');
  const Clock::duration overshoot = sleepOvershoot();
  Clock::duration spent{};
  for (Clock::duration gap : gaps) {
    const auto until = Clock::now() + gap;
    if (gap > overshoot) std::this_thread::sleep_for(gap - overshoot);
    while (Clock::now() < until) {
    }
    auto start = Clock::now();
    rawReplace(dir.path, doc);
    spent += Clock::now() - start;
  }
  return std::chrono::duration<double, std::milli>(spent).count() / jobs;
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
  std::vector<double> perJob, raw, beyond, journal, writesPerJob, ownWrites, beyondOwn, paced, beyondPaced;
  size_t doc = 0;
  for (int r = 0; r < rounds; ++r) {
    double before = rawJobWritesMs(base, doc ? doc : 5000, jobs / 2);
    JobRun run = perJobOverhead(base, jobs);
    double writes = (before + rawJobWritesMs(base, run.docBytes, jobs / 2)) / 2;
    double atPace = rawWritesAtPaceMs(base, run.docBytes, run.gaps, jobs);
    perJob.push_back(run.perJobMs);
    raw.push_back(writes);
    beyond.push_back(run.perJobMs - writes);
    paced.push_back(atPace);
    beyondPaced.push_back(run.perJobMs - atPace);
    journal.push_back(rawJournalAppendMs(base, jobs / 2));
    writesPerJob.push_back(run.writesPerJob);
    ownWrites.push_back(run.writeMsPerJob);
    beyondOwn.push_back(run.perJobMs - run.writeMsPerJob);
    doc = run.docBytes;
  }
  // One baseline and the overhead beyond it.
  auto row = [](const std::string& baseline, const std::vector<double>& over) {
    std::printf("  %-18s beyond %-50s %5.2f ms (best round %.2f)\n", "", baseline.c_str(), median(over),
                *std::min_element(over.begin(), over.end()));
  };
  std::printf("  %-18s %6.2f ms per job, %.2f durable writes of the state document per job (%zu bytes)\n",
              label, median(perJob), median(writesPerJob), doc);
  row(fmt::format("the raw writes in a loop ({} per job, {:.2f} ms):", kWritesPerJob, median(raw)), beyond);
  row(fmt::format("the raw writes at the jobs' pace ({:.2f} ms):", median(paced)), beyondPaced);
  row(fmt::format("its own writes as it made them ({:.2f} ms):", median(ownWrites)), beyondOwn);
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
