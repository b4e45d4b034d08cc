// Runs one print station on a given state file until SIGTERM/SIGINT, for
// crash and restart tests: the saved station in the file names the service
// and the printer.
//
//   runner-harness --state FILE --key FILE --machine-id FILE [--max-wait-ms N] [--settle-ms N]
//
// The token is opened with the machine sealer under the given key and
// machine-id files, so a test can seal it beforehand. --max-wait-ms caps the
// wait between polls. --settle-ms replaces the printer's 300 ms pause after
// a ticket's last byte, so a test can kill the process inside it (after the
// bytes, before the printed mark). Log lines go to stderr.
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "src/config/file.h"
#include "src/core/sync.h"
#include "src/http/client.h"
#include "src/platform/sealer.h"
#include "src/printer/lan_printer.h"
#include "src/station/client/client.h"
#include "src/station/runner/runner.h"
#include "src/station/state/store.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }

}  // namespace

int main(int argc, char** argv) {
  std::string state, key, machineID;
  long maxWaitMs = 0, settleMs = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--state")
      state = argv[i + 1];
    else if (flag == "--key")
      key = argv[i + 1];
    else if (flag == "--machine-id")
      machineID = argv[i + 1];
    else if (flag == "--max-wait-ms")
      maxWaitMs = std::stol(argv[i + 1]);
    else if (flag == "--settle-ms")
      settleMs = std::stol(argv[i + 1]);
  }
  if (state.empty() || key.empty() || machineID.empty()) {
    std::cerr << "usage: runner-harness --state FILE --key FILE --machine-id FILE [--max-wait-ms N] "
                 "[--settle-ms N]\n";
    return 2;
  }
  const size_t heapAtStart = mallinfo2().uordblks;
  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);

  core::LogFunc log = [](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  };
  // One station per state file, as the program holds it.
  auto held = config::StateLock::Acquire(state, "runner-harness");
  if (!held) {
    std::cerr << "runner-harness: " << state << " is already running elsewhere: " << held.error().Text()
              << "\n";
    return 1;
  }
  auto sealer = std::make_shared<platform::MachineSealer>(
      platform::MachineSealerOptions{.KeyPath = key, .MachineIDPath = machineID, .Entropy = ""});
  auto store = station::OpenStore(std::make_shared<config::File>(state), sealer, log);
  if (!store) {
    std::cerr << store.error().Text() << "\n";
    return 1;
  }
  http::Client httpClient;
  station::Client client;
  client.HTTP = &httpClient;
  client.AppVersion = "harness";
  station::ClientAPI api(client);
  printer::LanPrinter lan(std::make_shared<printer::Locks>());
  lan.Dial = printer::DefaultDialer();
  if (settleMs >= 0) lan.LinkOpts.settlePause = printer::Millis(settleMs);

  station::RunnerOptions opts;
  opts.Store = store->get();
  opts.API = &api;
  opts.Printer = &lan;
  opts.Logf = log;
  if (maxWaitMs > 0) {
    opts.Sleep = [maxWaitMs](const core::Context& ctx, core::Millis d, core::WakeQueue& wake) {
      station::sleepOrWake(ctx, std::min(d, core::Millis(maxWaitMs)), wake);
    };
  }
  auto runner = station::NewRunner(opts);
  runner->Start();
  std::fprintf(stderr, "harness: started\n");
  // A wait on the background context is never cut short: no error.
  while (!stopRequested) (void)core::Sleep(core::Context::Background(), core::Millis(20));
  // Heap held by the station's objects (store, client, printer, runner), for the idle benchmark.
  std::fprintf(stderr, "harness: heap in use %zu KiB, %zu KiB before the station was built\n",
               mallinfo2().uordblks / 1024, heapAtStart / 1024);
  bool ended = runner->Stop()->WaitFor(core::Context::Background(), std::chrono::seconds(15));
  std::fprintf(stderr, "harness: stopped%s\n", ended ? "" : " (loop still finishing)");
  return 0;
}
