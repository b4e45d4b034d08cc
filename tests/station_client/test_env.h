// Test peers and environment for the client tests: a CA and a server
// certificate for 127.0.0.1 made with the openssl tool, a tinyproxy on a
// loopback port, and environment variables set for one scope.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/core/context.h"
#include "src/net/conn.h"
#include "tests/support/temp_dir.h"

namespace testenv {

using testsupport::TempDir;

// A test CA and a server certificate signed by it for IP 127.0.0.1.
class TestCA {
 public:
  TestCA() {
    if (dir_.path.empty()) return;
    const std::string d = dir_.path.string();
    std::ofstream(d + "/ext.cnf") << "subjectAltName=IP:127.0.0.1\n";
    const std::string q = " >/dev/null 2>&1";
    ok_ =
        std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                     d + "/ca.key -out " + d + "/ca.pem -days 2 -subj /CN=QR-Test-CA" + q)
                        .c_str()) == 0 &&
        std::system(("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d +
                     "/srv.key -out " + d + "/srv.csr -subj /CN=127.0.0.1" + q)
                        .c_str()) == 0 &&
        std::system(("openssl x509 -req -in " + d + "/srv.csr -CA " + d + "/ca.pem -CAkey " + d +
                     "/ca.key -CAcreateserial -out " + d + "/srv.pem -days 2 -extfile " + d + "/ext.cnf" + q)
                        .c_str()) == 0;
  }
  bool ok() const { return ok_; }
  std::string caFile() const { return dir_.File("ca.pem"); }
  std::string certFile() const { return dir_.File("srv.pem"); }
  std::string keyFile() const { return dir_.File("srv.key"); }

 private:
  TempDir dir_;
  bool ok_ = false;
};

// Sets variables for one scope and puts the old values back. Only for tests
// that run no other transfer at the same time.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::pair<std::string, std::string>> vars) {
    for (auto& [k, v] : vars) {
      const char* old = std::getenv(k.c_str());
      saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      if (v.empty()) {
        unsetenv(k.c_str());
      } else {
        setenv(k.c_str(), v.c_str(), 1);
      }
    }
  }
  ~ScopedEnv() {
    for (auto& [k, v] : saved_) {
      if (v) {
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        unsetenv(k.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Debian's tinyproxy in the foreground with its own config on a loopback
// port, stopped by the destructor.
class TinyProxy {
 public:
  bool start() {
    if (dir_.path.empty()) return fail("no temporary folder");
    {
      auto l = net::TcpListener::Listen("127.0.0.1:0");
      if (!l) return fail("no free port");
      port_ = (*l)->Port();
    }
    const std::string conf = dir_.File("tinyproxy.conf");
    std::ofstream(conf) << "Port " << port_
                        << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
                        << "LogLevel Error\nLogFile \"" << dir_.path.string() << "/tinyproxy.log\"\n"
                        << "PidFile \"" << dir_.path.string() << "/tinyproxy.pid\"\n";
    pid_ = fork();
    if (pid_ < 0) return fail("fork failed");
    if (pid_ == 0) {
      execl("/usr/bin/tinyproxy", "tinyproxy", "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready when it accepts connections (at most 5 s).
    for (int i = 0; i < 100; ++i) {
      if (net::DialTCP(core::Context::Background(), "127.0.0.1:" + std::to_string(port_),
                       std::chrono::milliseconds(200)))
        return true;
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return fail("tinyproxy exited at start");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return fail("tinyproxy did not start listening");
  }
  ~TinyProxy() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& why() const { return why_; }

 private:
  bool fail(std::string why) {
    why_ = std::move(why);
    return false;
  }
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string why_;
};

}  // namespace testenv
