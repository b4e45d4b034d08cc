// fake-ordering-service: the print-station API of the ordering service, with
// real state and a loopback control interface, for tests and the demo.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "src/net/address.h"
#include "tools/common/stop_signal.h"
#include "tools/fake-ordering-service/fake_service.h"

namespace {

// Turns command-line options into a running fake::Service and keeps the process alive until a stop
// is signalled. The options are parsed first; then the service starts, the update files are loaded
// into it, and its address, pairing code and station token go to stdout for whoever launched it.
// Bad arguments exit with 2, a failed start or an unreadable file with 1, a normal stop with 0.
void usage() {
  std::fprintf(
      stderr,
      "usage: fake-ordering-service [--listen HOST:PORT] [--code [CODE]] [--station]\n"
      "                             [--stream ORDERS_PER_MINUTE] [--lease SECONDS] [--next-poll MS]\n"
      "                             [--store-name NAME] [--tls-cert FILE --tls-key FILE]\n"
      "                             [--manifest ENVELOPE_FILE] [--download FILE]\n");
}

}  // namespace

int main(int argc, char** argv) {
  fake::Options opts;
  bool issueCode = false, addStation = false;
  std::string code, manifestFile;
  std::vector<std::string> downloads;
  double stream = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves i past the value so the loop does not take it for a flag. It exits by itself, since a
    // lambda that returns a string cannot make main return.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--listen") {
      auto hp = net::SplitHostPort(next());
      if (!hp) {
        usage();
        return 2;
      }
      opts.Host = hp->host;
      opts.Port = std::atoi(hp->port.c_str());
    } else if (a == "--code") {
      issueCode = true;
      // The value is optional: "--code --station" leaves code empty and IssueCode makes one up.
      // The bound check has to come before argv[i + 1] is read.
      if (i + 1 < argc && argv[i + 1][0] != '-') code = argv[++i];
    } else if (a == "--station") {
      addStation = true;
    } else if (a == "--stream") {
      stream = std::atof(next().c_str());
    } else if (a == "--lease") {
      opts.LeaseSeconds = std::atof(next().c_str());
    } else if (a == "--next-poll") {
      opts.NextPollMs = std::atoll(next().c_str());
    } else if (a == "--store-name") {
      opts.StoreName = next();
    } else if (a == "--tls-cert") {
      opts.CertFile = next();
    } else if (a == "--tls-key") {
      opts.KeyFile = next();
    } else if (a == "--manifest") {
      manifestFile = next();
    } else if (a == "--download") {
      downloads.push_back(next());
    } else {
      usage();
      return 2;
    }
  }

  // Declared before svc, so it exists when Start() launches the serving thread and is destroyed
  // after the service.
  tools::StopSignal stop;

  fake::Service svc(opts);
  if (std::string err = svc.Start(); !err.empty()) {
    std::fprintf(stderr, "fake-ordering-service: %s\n", err.c_str());
    return 1;
  }
  if (!manifestFile.empty()) {
    auto env = fake::readFile(manifestFile);
    if (!env) {
      std::fprintf(stderr, "fake-ordering-service: cannot read %s\n", manifestFile.c_str());
      return 1;
    }
    svc.SetManifest(std::move(*env));
  }
  for (const auto& f : downloads) {
    auto bytes = fake::readFile(f);
    if (!bytes) {
      std::fprintf(stderr, "fake-ordering-service: cannot read %s\n", f.c_str());
      return 1;
    }
    // Served under the bare file name: "out/app.bin" becomes "app.bin". Without a slash, npos + 1
    // wraps to 0 and keeps the whole name.
    svc.SetDownload(f.substr(f.find_last_of('/') + 1), std::move(*bytes));
  }
  std::printf("listening on %s\n", svc.URL().c_str());
  if (issueCode) std::printf("pairing code: %s\n", svc.IssueCode(code).c_str());
  if (addStation) {
    fake::StationInfo s = svc.AddStation();
    std::printf("station: %s token: %s\n", s.ID.c_str(), s.Token.c_str());
  }
  if (stream > 0) svc.Stream(stream);
  // Piped stdout is normally fully buffered; unflushed, these lines would stay unseen while Wait()
  // blocks.
  std::fflush(stdout);

  stop.Wait();
  svc.Stop();
  return 0;
}
