// The scanner finds ESC/POS receipt printers on the local networks: a TCP
// sweep of the printing port, evidence per host on IPP, web and SNMP, and an
// ESC/POS status probe only where the evidence allows it. It never sends
// ESC/POS bytes to a device that looks like an office printer and never
// connects to a printer whose lock is held (it is printing).
//
// Limits: 64 sweep connections at once, evidence for 16 hosts at once, 8
// ESC/POS probes at once. Every task of a search ends before Discover or
// Probe returns; ending the caller's context closes every open socket.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/core/context.h"
#include "src/core/error.h"
#include "src/core/sync.h"
#include "src/discovery/gate.h"
#include "src/discovery/networks.h"
#include "src/net/conn.h"
#include "src/printer/link.h"
#include "src/printer/locks.h"
#include "src/printer/records.h"

namespace discovery {

// Errors of Probe, tested by identity.
extern const core::Error ErrInvalidAddress;  // "invalid address"
extern const core::Error ErrUnreachable;     // "unreachable"

// What the running station prints on.
struct StationPrinter {
  printer::Profile Profile;
  bool StatusSupported = false;
};

// Called once for every record a search settles, while the search's own
// lock is held: take only a short lock of your own and never call back.
using FoundFunc = std::function<void(const printer::Discovered&)>;

// One open printing port found by the sweep.
struct candidate {
  std::string host;
  int port = 0;
  std::string address() const;
};

// The evidence gathering of one host.
struct hostChecks {
  core::Signal done;
  LanEvidence evidence;  // written before done fires, read after
};

// A candidate with its evidence lines so far.
struct listing {
  candidate cand;
  std::vector<std::string> evidence;
  printer::Discovered result(std::string_view confidence, const std::string& manufacturer,
                             const std::string& model, const std::string& serial) const;
};

// A counting limiter whose waits end when a context ends.
class limiter {
 public:
  explicit limiter(int slots) : free_(slots) {}
  // Takes a slot; false when ctx ended first.
  bool acquire(const core::Context& ctx);
  void release();

 private:
  std::mutex mu_;  // guards free_
  std::condition_variable cv_;
  int free_;
};

// A record whose printer lock was busy, described as such (and as the
// station's own printer when it is).
printer::Discovered DescribeBusy(const std::optional<StationPrinter>& station, printer::Discovered rec);

class Scanner {
 public:
  std::shared_ptr<printer::Locks> Locks;                   // required
  std::function<std::vector<LocalNetwork>()> Networks;     // SystemNetworks when empty
  int Port = 0;                                            // 9100 when below 1
  int IppPort = 0;                                         // 631 when below 1
  int WebPort = 0;                                         // 80 when below 1
  int SnmpPort = 0;                                        // 161 when below 1
  std::function<std::optional<StationPrinter>()> Station;  // who prints where right now
  net::Dialer Dial;                                        // printer::DefaultDialer when empty
  std::string Community;  // SNMP read community; kDefaultCommunity when empty

  // One full search bounded by timeout; records in sweep order.
  std::vector<printer::Discovered> Discover(const core::Context& ctx, std::chrono::milliseconds timeout,
                                            const FoundFunc& found = {}) const;
  // Identifies one printer given by the person ("a.b.c.d[:port]").
  core::Result<printer::Discovered> Probe(const core::Context& ctx, std::string_view address) const;

  // Building blocks; public for the tests that take them one at a time.
  std::vector<candidate> scan(const core::Context& ctx, const std::vector<uint32_t>& hosts) const;
  int port() const { return Port < 1 ? printer::kDefaultPort : Port; }

 private:
  bool portOpen(const core::Context& ctx, const std::string& address,
                std::chrono::milliseconds timeout) const;
  std::optional<printer::LinkIdentity> probeEscPos(const core::Context& ctx,
                                                   const std::string& address) const;
  std::optional<printer::Discovered> identify(const core::Context& ctx, const candidate& c,
                                              const hostChecks& checks, limiter& escpos,
                                              const std::function<void()>& probeSent) const;
  // Starts the evidence gathering of one host as a task in tasks.
  std::shared_ptr<hostChecks> startChecks(const core::Context& ctx, const std::string& host, limiter& slots,
                                          std::vector<std::jthread>& tasks) const;
  core::Result<net::Conn> dialRaw(const core::Context& ctx, std::string_view address,
                                  std::chrono::milliseconds timeout) const;
  std::optional<StationPrinter> station() const;
};

}  // namespace discovery
