// Real third-party peers for the discovery tests: snmpd and ippeveprinter run
// as child processes on loopback, an office printer's web page served by
// cpp-httplib, and a loopback /24 of its own for every test.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "src/core/context.h"
#include "src/discovery/scanner.h"
#include "src/discovery/snmp.h"
#include "src/net/conn.h"
#include "src/printer/records.h"
#include "tests/support/temp_dir.h"
#include "tools/escpos-printer-sim/escpos_sim.h"

extern char** environ;

namespace discovery::testpeers {

// 127.X.Y.0/24, unique to this process and call, so parallel test processes
// never see each other's peers.
inline std::string freshSubnet() {
  static std::atomic<int> n{0};
  int pid = static_cast<int>(::getpid());
  return fmt::format("127.{}.{}.", 20 + pid % 200, (pid / 200 + 37 * n++) % 250);
}

inline bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// A child process, ended with SIGTERM (then SIGKILL) when destroyed.
class Process {
 public:
  static std::unique_ptr<Process> Start(const std::vector<std::string>& argv,
                                        const std::vector<std::string>& extraEnv,
                                        const std::string& logPath) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    envs.insert(envs.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return nullptr;
    auto p = std::unique_ptr<Process>(new Process());
    p->pid_ = pid;
    return p;
  }
  ~Process() {
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 300; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool Running() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  Process() = default;
  pid_t pid_ = 0;
};

inline std::string readFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A free TCP port on 127.0.0.1.
inline int freePort() {
  auto l = net::TcpListener::Listen("127.0.0.1:0");
  return l ? (*l)->Port() : 0;
}

inline bool waitTCP(const std::string& addr, std::chrono::milliseconds within) {
  auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (auto c = net::DialTCP(core::Context(), addr, std::chrono::milliseconds(200))) {
      (void)(*c)->Close();  // only the connection's success was wanted
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// net-snmp's snmpd on host:port, answering with the given values.
struct Snmpd {
  testsupport::TempDir tmp{"qr-disc"};  // outlives proc
  const std::string dir = tmp.path.string();
  std::unique_ptr<Process> proc;
  std::string skip;  // why it could not start

  Snmpd(const std::string& host, int port, const std::string& sysDescr, const std::string& sysObjectID,
        const std::string& deviceDescr) {
    const std::string bin = "/usr/sbin/snmpd";
    if (!executable(bin)) {
      skip = "snmpd is not installed (Debian package snmpd)";
      return;
    }
    std::ofstream(dir + "/snmpd.conf")
        << "rocommunity public 127.0.0.0/8\n"
        << "sysDescr " << sysDescr << "\n"
        << "sysObjectID " << sysObjectID << "\n"
        << "override .1.3.6.1.2.1.25.3.2.1.3.1 octet_str \"" << deviceDescr << "\"\n";
    proc = Process::Start({bin, "-f", "-Lo", "-C", "-c", dir + "/snmpd.conf", "-M", "/dev/null",
                           fmt::format("udp:{}:{}", host, port)},
                          {"SNMP_PERSISTENT_DIR=" + dir}, dir + "/log");
    if (!proc) {
      skip = "snmpd could not be started";
      return;
    }
    // Ready when it answers.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end && proc->Running()) {
      if (probeSnmp(core::Context(), host, port)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    skip = "snmpd did not answer: " + readFile(dir + "/log");
    proc.reset();
  }
};

// CUPS's ippeveprinter on 127.0.0.1 and ::1 ("localhost"), with the Avahi
// client library replaced by a preloaded stand-in so no mDNS daemon is needed.
struct IppEvePrinter {
  testsupport::TempDir tmp{"qr-disc"};  // outlives proc
  const std::string dir = tmp.path.string();
  std::unique_ptr<Process> proc;
  int port = 0;
  std::string skip;

  IppEvePrinter(const std::string& manufacturer, const std::string& model) {
    const std::string bin = "/usr/sbin/ippeveprinter";
    if (!executable(bin)) {
      skip = "ippeveprinter is not installed (Debian package cups-ipp-utils)";
      return;
    }
    std::string stub = dir + "/avahi_stub.so";
    std::string cc =
        fmt::format("cc -shared -fPIC -O1 -o {} {}/tests/discovery/avahi_stub.c > {}/cc.log 2>&1", stub,
                    QR_SOURCE_DIR, dir);
    if (std::system(cc.c_str()) != 0) {
      skip = "cannot build the Avahi stand-in for ippeveprinter: " + readFile(dir + "/cc.log");
      return;
    }
    std::filesystem::create_directories(dir + "/spool");
    for (int attempt = 0; attempt < 3 && !proc; ++attempt) {
      port = freePort();
      proc = Process::Start({bin, "-M", manufacturer, "-m", model, "-p", std::to_string(port), "-n",
                             "localhost", "-d", dir + "/spool", "Test printer"},
                            {"LD_PRELOAD=" + stub}, dir + "/log");
      if (proc && waitTCP(fmt::format("127.0.0.1:{}", port), std::chrono::milliseconds(3000))) return;
      proc.reset();
    }
    skip = "ippeveprinter did not start: " + readFile(dir + "/log");
  }
};

// An office printer's home page: a title naming a laser printer and frames
// under /hp/device/.
struct OfficeWebPage {
  httplib::Server server;
  std::thread thread;
  bool ok = false;

  OfficeWebPage(const std::string& host, int port) {
    server.set_read_timeout(2, 0);
    server.set_write_timeout(2, 0);
    server.set_keep_alive_max_count(1);
    server.new_task_queue = [] { return new httplib::ThreadPool(4); };
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Server", "Embedded Web Server");
      res.set_content(
          "<html><head><title>HP Color LaserJet MFP M283fdw</title></head>"
          "<frameset rows=\"80,*\"><frame src=\"/hp/device/banner.htm\"><frame src=\"/hp/device/home.htm\">"
          "</frameset></html>",
          "text/html");
    });
    ok = server.bind_to_port(host, port);
    if (ok) thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~OfficeWebPage() {
    server.stop();
    if (thread.joinable()) thread.join();
  }
};

constexpr int kPrinterPort = 19100;

// A scanner over one loopback /24 ("127.X.Y.") whose own address is .254,
// with ports of this test's own.
struct LoopbackSearch {
  std::string net;
  std::shared_ptr<printer::Locks> locks = std::make_shared<printer::Locks>();
  Scanner scanner;

  explicit LoopbackSearch(std::string subnet, int port = kPrinterPort) : net(std::move(subnet)) {
    scanner.Locks = locks;
    uint32_t own = *printer::ParseIPv4(net + "254");
    scanner.Networks = [own] { return std::vector<LocalNetwork>{{"test", own, 24, false}}; };
    scanner.Port = port;
    // Ports where nothing listens unless a test puts a peer there.
    scanner.IppPort = 10631;
    scanner.WebPort = 10080;
    scanner.SnmpPort = 10161;
  }
  std::string host(int last) const { return net + std::to_string(last); }
  std::string addr(int last) const { return fmt::format("{}:{}", host(last), scanner.port()); }
};

inline std::unique_ptr<escpos::Simulator> sim(const std::string& listen, escpos::SimOptions opts = {}) {
  opts.Listen = listen;
  auto s = escpos::Simulator::Start(opts);
  EXPECT_TRUE(s) << (s ? "" : s.error().Text());
  return s ? std::move(*s) : nullptr;
}

// A web server that accepts and never answers keeps the evidence waiting
// well past the search's limit.
struct BlackHole {
  std::unique_ptr<net::TcpListener> l;
  explicit BlackHole(const std::string& addr) {
    auto r = net::TcpListener::Listen(addr);
    if (r) l = std::move(*r);
  }
};

}  // namespace discovery::testpeers

namespace printer {
// Readable records in test failures.
inline void PrintTo(const Discovered& d, std::ostream* os) { *os << core::Compact(ToJson(d)); }
}  // namespace printer
