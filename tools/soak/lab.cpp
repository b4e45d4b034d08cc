#include "tools/soak/lab.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "src/config/file.h"
#include "src/platform/sealer.h"
#include "src/printer/records.h"
#include "src/station/state/store.h"

extern char** environ;

namespace lab {

namespace {

namespace fs = std::filesystem;

std::string tail(const std::string& path, size_t maxBytes = 2000) {
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  return all.size() > maxBytes ? all.substr(all.size() - maxBytes) : all;
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

printer::Profile profileAt(const std::string& address) {
  return printer::NewLanProfile(address, "Cocina", "TM-T20III", printer::Identity{.Serial = "X5E1234567"},
                                80);
}

}  // namespace

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

ProcessUse Use(pid_t pid) {
  ProcessUse u;
  const std::string base = "/proc/" + std::to_string(pid);
  {
    std::ifstream f(base + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), {});
    // Fields after the command name, which sits in parentheses.
    auto close = s.rfind(')');
    if (close != std::string::npos) {
      std::istringstream in(s.substr(close + 2));
      std::vector<std::string> fields{std::istream_iterator<std::string>(in), {}};
      // utime and stime are fields 14 and 15; fields[0] is field 3.
      if (fields.size() > 13) {
        double ticks = std::stod(fields[11]) + std::stod(fields[12]);
        u.CpuMs = ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
      }
    }
  }
  auto value = [](const std::string& path, const char* key) -> long {
    std::ifstream f(path);
    for (std::string line; std::getline(f, line);) {
      if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
    }
    return 0;
  };
  u.RssKb = value(base + "/status", "VmRSS:");
  u.HwmKb = value(base + "/status", "VmHWM:");
  if (DIR* d = opendir((base + "/task").c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string st = base + "/task/" + e->d_name + "/status";
      u.Switches += value(st, "voluntary_ctxt_switches:") + value(st, "nonvoluntary_ctxt_switches:");
    }
    closedir(d);
  }
  return u;
}

const char* LevelName(LabOptions::Level l) {
  switch (l) {
    case LabOptions::Level::Printed:
      return "printed";
    case LabOptions::Level::Processed:
      return "processed";
    case LabOptions::Level::Realtime:
      return "realtime";
    case LabOptions::Level::None:
      break;
  }
  return "none";
}

escpos::SimOptions PrinterOptions(LabOptions::Level l, double mmPerSecond) {
  escpos::SimOptions so;
  so.MmPerSecond = mmPerSecond;
  so.ProcessID = l == LabOptions::Level::Printed;
  so.TransmitStatus = l == LabOptions::Level::Printed || l == LabOptions::Level::Processed;
  so.Silent = l == LabOptions::Level::None;
  return so;
}

Station::Station(LabOptions opts) : opts_(std::move(opts)) {}

Station::~Station() {
  if (pid_ > 0) Kill();
  if (office_) office_->Stop();
  if (a_) a_->Stop();
  if (b_) b_->Stop();
  if (svc_) svc_->Stop();
}

std::string Station::Start() {
  std::error_code ec;
  fs::create_directories(opts_.Dir, ec);
  if (ec) return "create " + opts_.Dir + ": " + ec.message();
  fake::Options fo;
  fo.LeaseSeconds = opts_.LeaseSeconds;
  fo.NextPollMs = opts_.NextPollMs;
  svc_ = std::make_unique<fake::Service>(fo);
  if (auto err = svc_->Start(); !err.empty()) return "fake service: " + err;
  for (int which = 1; which <= 2; ++which) {
    escpos::SimOptions so = PrinterOptions(opts_.PrinterLevel, opts_.PrinterMmPerSecond);
    so.Listen = fmt::format("127.{}.{}.{}:0", opts_.Net, opts_.Index, which);
    so.StartRefusing = which == 2;  // the spare address is dark until the printer moves there
    auto sim = escpos::Simulator::Start(so);
    if (!sim) return "printer simulator: " + sim.error().Text();
    (which == 1 ? a_ : b_) = std::move(*sim);
  }
  if (opts_.Program.empty()) {
    if (auto err = seedState(); !err.empty()) return err;
    return spawn();
  }
  listenPort_ = FreePort();
  if (auto err = spawn(); !err.empty()) return err;
  return pairThroughPage();
}

std::string Station::SetStateWritable(bool writable) {
  const std::string dir = opts_.Dir + "/state", away = opts_.Dir + "/state.away";
  std::error_code ec;
  if (!writable) {
    // A plain file where the folder was: every save fails, even for root,
    // while the state itself waits beside it.
    fs::rename(dir, away, ec);
    if (ec) return "move the state folder away: " + ec.message();
    std::ofstream(dir + ".file") << "not a folder\n";
    // A save may make the folder again in between: then it holds nothing
    // the moved state lacks, and the file takes its place all the same.
    for (int i = 0; i < 100; ++i) {
      fs::rename(dir + ".file", dir, ec);
      if (!ec) return {};
      fs::remove_all(dir, ec);
    }
    return "put a file in the state folder's place: " + ec.message();
  }
  fs::remove(dir, ec);
  fs::rename(away, dir, ec);
  if (ec) return "put the state folder back: " + ec.message();
  return {};
}

std::string Station::seedState() {
  fake::StationInfo st = svc_->AddStation("active");
  stationID_ = st.ID;
  std::ofstream(opts_.Dir + "/machine-id") << "0123456789abcdef0123456789abcdef\n";
  auto sealer = std::make_shared<platform::MachineSealer>(platform::MachineSealerOptions{
      .KeyPath = opts_.Dir + "/seal.key", .MachineIDPath = opts_.Dir + "/machine-id", .Entropy = ""});
  auto store = station::OpenStore(std::make_shared<config::File>(StatePath()), sealer);
  if (!store) return "open state: " + store.error().Text();
  station::StationConfig c;
  c.APIBaseURL = svc_->URL();
  c.StationID = st.ID;
  c.StationToken = st.Token;
  c.StoreID = "store-1";
  c.StoreName = "Parrilla Don Tito";
  c.Printer = profileAt(a_->Address());
  if (auto err = (*store)->Save(c)) return "save state: " + err.Text();
  return {};
}

// libfaketime, where Debian puts it.
constexpr const char* kFaketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

bool ClockCanMove() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return false;
#else
  return access(kFaketime, R_OK) == 0;
#endif
}

pid_t Station::startChild(const std::string& log) const {
  std::vector<std::string> args;
  if (opts_.Program.empty()) {
    args = {opts_.Harness,
            "--state",
            StatePath(),
            "--key",
            opts_.Dir + "/seal.key",
            "--machine-id",
            opts_.Dir + "/machine-id"};
  } else {
    args = {opts_.Program, "run",      "--api",
            svc_->URL(),   "--listen", fmt::format("127.0.0.1:{}", listenPort_),
            "--config",    StatePath()};
  }
  std::vector<std::string> env;
  std::string preload;  // an inherited one is kept beside libfaketime
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (opts_.MovableClock && v.starts_with("LD_PRELOAD=")) {
      preload = std::string(v.substr(11)) + ":";
      continue;
    }
    env.emplace_back(v);
  }
  for (const auto& e : opts_.Env) env.push_back(e);
  if (opts_.MovableClock) {
    env.push_back("LD_PRELOAD=" + preload + kFaketime);
    env.push_back("FAKETIME_TIMESTAMP_FILE=" + clockFile());
    env.push_back("FAKETIME_CACHE_DURATION=1");
    env.push_back("FAKETIME_DONT_FAKE_MONOTONIC=1");
  }
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;
  // Only async-signal-safe calls until exec. The station dies with us.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    dup2(fd, 1);
    dup2(fd, 2);
  }
  int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null >= 0) dup2(null, 0);
  execve(argv[0], argv.data(), envp.data());
  _exit(127);
}

std::string Station::spawn() {
  if (opts_.MovableClock) {
    if (access(kFaketime, R_OK) != 0) return std::string("a movable clock needs ") + kFaketime;
    if (!fs::exists(clockFile())) {
      if (auto err = JumpClock(std::chrono::seconds(0)); !err.empty()) return err;
    }
  }
  const std::string log = LogPath();
  pid_t pid = startChild(log);
  if (pid < 0) return "fork failed";
  pid_ = pid;
  if (opts_.Program.empty()) return {};
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    if (accepts(listenPort_)) return {};
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return "the program ended at start:\n" + tail(log);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "the setup page never answered:\n" + tail(log);
}

std::string Station::pairThroughPage() {
  httplib::Client page("127.0.0.1", listenPort_);
  page.set_connection_timeout(5);
  page.set_read_timeout(60);
  const std::string origin = SetupURL();
  httplib::Headers h{{"X-Quorvel-Rudovovov", "1"}, {"Origin", origin}};
  auto manual =
      page.Post("/api/printers/manual", h, fake::Json{{"address", a_->Address()}}.dump(), "application/json");
  if (!manual || manual->status != 200)
    return fmt::format("add the printer by address: {}",
                       manual ? manual->body : httplib::to_string(manual.error()));
  fake::Json found = fake::Json::parse(manual->body, nullptr, false);
  std::string id = found.is_object() && found.contains("printer") ? found["printer"].value("id", "") : "";
  if (id.empty()) return "add the printer by address: no id in " + manual->body;
  const std::string code = svc_->IssueCode();
  auto pair =
      page.Post("/api/pair", h, fake::Json{{"code", code}, {"printerId", id}, {"paperWidthMm", 0}}.dump(),
                "application/json");
  if (!pair || pair->status != 200)
    return fmt::format("pair: {}", pair ? pair->body : httplib::to_string(pair.error()));
  for (const auto& s : svc_->Stations()) {
    if (s.Role == "active") stationID_ = s.ID;
  }
  if (stationID_.empty()) return "pair: the service has no active station";
  return {};
}

void Station::Kill() {
  if (pid_ <= 0) return;
  kills_.push_back(Clock::now());
  ::kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string Station::Restart() {
  if (pid_ > 0) return {};
  return spawn();
}

bool Station::Stop(std::chrono::seconds patience) {
  if (pid_ <= 0) return true;
  ::kill(pid_, SIGTERM);
  auto deadline = Clock::now() + patience;
  while (Clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Kill();
  kills_.pop_back();  // not a fault of the soak's
  return false;
}

std::string Station::SecondInstance(std::chrono::seconds patience) {
  if (pid_ <= 0) return "no first instance runs";
  const std::string log = opts_.Dir + "/second-instance.log";
  fs::remove(log);
  pid_t pid = startChild(log);
  if (pid < 0) return "fork failed";
  int status = 0;
  bool ended = false;
  for (auto deadline = Clock::now() + patience; Clock::now() < deadline;) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return "a second instance on the same state file kept running:\n" + tail(log);
  }
  const std::string said = tail(log);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 0 || said.find("already running") == std::string::npos)
    return "a second instance on the same state file did not refuse to run:\n" + said;
  return {};
}

std::string Station::JumpClock(std::chrono::seconds offset) {
  // Written whole and renamed, so libfaketime never reads half of it.
  const std::string tmp = clockFile() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << (offset.count() >= 0 ? "+" : "") << offset.count() << "\n";
    if (!out) return "write " + tmp;
  }
  std::error_code ec;
  fs::rename(tmp, clockFile(), ec);
  if (ec) return "move the clock: " + ec.message();
  return {};
}

std::string Station::MovePrinter() {
  escpos::Simulator& to = OtherPrinter();
  escpos::Simulator& from = Printer();
  if (auto err = to.SetRefusing(false)) return "move printer: " + err.Text();
  from.SetStuck(false);
  if (auto err = from.SetRefusing(true)) return "move printer: " + err.Text();
  where_ = where_ == Where::A ? Where::B : Where::A;
  auto st = svc_->Station(stationID_);
  if (!st) return "no station";
  httplib::Client api(svc_->URL());
  httplib::Headers h{{"x-quorvel-print-station-token", st->Token}};
  fake::Json body{{"printer", printer::ToJson(profileAt(to.Address()))}};
  auto res = api.Patch("/api/printing/station", h, body.dump(), "application/json");
  if (!res || res->status != 200) return "move printer: the service refused the new address";
  return {};
}

std::string Station::OfficeTakesAddress(int kind) {
  if (office_) return "an office printer is already there";
  const std::string address = Printer().Address();
  if (auto err = MovePrinter(); !err.empty()) return err;
  escpos::SimOptions so;
  so.Listen = address;
  so.TransmitStatus = false;
  so.ProcessID = false;
  so.InfoReplies = {{0x42, "HP"}, {0x43, "LaserJet Pro M404dn"}};
  if (kind >= 1) so.StatusReplies.clear();
  if (kind >= 2) so.Silent = true;
  auto sim = escpos::Simulator::Start(so);
  if (!sim) return "office printer: " + sim.error().Text();
  office_ = std::move(*sim);
  return {};
}

void Station::OfficeLeaves() {
  if (!office_) return;
  office_->Stop();
  for (auto& t : office_->Tickets()) officeTickets_.push_back(std::move(t));
  office_.reset();
}

std::vector<escpos::Ticket> Station::OfficeTickets() const {
  std::vector<escpos::Ticket> all = officeTickets_;
  if (office_) {
    for (auto& t : office_->Tickets()) all.push_back(std::move(t));
  }
  return all;
}

std::vector<escpos::Ticket> Station::AllTickets() const {
  std::vector<escpos::Ticket> all = a_->Tickets();
  for (auto& t : b_->Tickets()) all.push_back(std::move(t));
  return all;
}

}  // namespace lab
