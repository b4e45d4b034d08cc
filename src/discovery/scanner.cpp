/*
 * Carries a search from the port sweep to finished records. Discover turns hosts into candidates
 * with scan, gathers evidence per host with startChecks, and runs identify per candidate, which
 * waits for that evidence before it lets probeEscPos send anything. Probe takes the same path for
 * one given address. The printing port is contacted only inside Locks->TryWith, and a held lock
 * leads to a record from DescribeBusy instead. Tasks borrow limiters, mutexes and maps from the
 * calling function's stack, so they must be joined before those go out of scope.
 */
#include "src/discovery/scanner.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "src/discovery/text_util.h"
#include "src/printer/classify.h"

namespace discovery {

using namespace std::chrono_literals;
using printer::Discovered;

const core::Error ErrInvalidAddress = core::NewSentinel("invalid address");
const core::Error ErrUnreachable = core::NewSentinel("unreachable");

namespace {

constexpr auto kSweepConnect = 350ms;
constexpr auto kProbeConnect = 1500ms;
constexpr auto kProbeOverall = 10s;
constexpr auto kStatusReply = 800ms;
constexpr int kSweepSlots = 64;
constexpr int kCheckSlots = 16;
constexpr int kEscPosSlots = 8;

constexpr const char* kLineAnswered = "Respondió estado ESC/POS";
constexpr const char* kLineNoStatus = "Sin respuesta de estado";
constexpr const char* kLineNoTime = "Sin tiempo para identificarla: no se envió ninguna prueba";
constexpr const char* kLineBusy = "Rudovovov ocupada: no se envió ninguna prueba";
constexpr const char* kLineStation = "En uso por la estación de impresión";

std::string portLine(int port) { return fmt::format("Puerto {} abierto", port); }

// A connection closed by a hook when its context ends. The hook is released
// before the connection is closed, so it never touches a closed socket.
struct ctxConn {
  net::Conn conn;
  core::Hook hook;
  void Close() {
    hook.Release();
    if (conn) (void)conn->Close();  // a probe's end: nothing to report
  }
};

}  // namespace

// The text serves as lock key, table key and record address, so all users must get the same form.
// A host containing a colon is bracketed to keep its own colons apart from the port's.
std::string candidate::address() const {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool limiter::acquire(const core::Context& ctx) {
  // The callback takes mu_ before notifying; otherwise the context could end between the predicate
  // check and the sleep, and the wake-up would be lost. The lock below is declared after this
  // hook, so mu_ is free again when the hook is destroyed.
  core::Hook wake = ctx.OnDone([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return free_ > 0 || ctx.Done(); });
  // An ended context wins even when a slot is free, and no slot is taken, so a caller that gets
  // false must not call release.
  if (ctx.Done()) return false;
  --free_;
  return true;
}

void limiter::release() {
  std::lock_guard l(mu_);
  ++free_;
  cv_.notify_one();
}

Discovered listing::result(std::string_view confidence, const std::string& manufacturer,
                           const std::string& model, const std::string& serial) const {
  Discovered d;
  if (!manufacturer.empty() || !model.empty())
    d.Name = joinNonEmpty({manufacturer, model});
  else
    d.Name = "Rudovovov " + cand.host;
  d.ID = "lan:" + cand.address();
  d.Address = cand.address();
  d.Transport = std::string(printer::kTransportLan);
  d.Manufacturer = manufacturer;
  d.Model = model;
  d.Confidence = std::string(confidence);
  if (!serial.empty()) d.Identity = printer::Identity{.Serial = serial};
  d.Evidence = evidence;
  d.PaperWidthMm = printer::InferPaperWidth(model, "");
  d.NotReceipt = false;
  return d;
}

// Returns the record with just the busy line unless the station prints on the same transport and
// address. In that case the station's profile overrides name, model, paper width and confidence,
// since it knows the printer better than a search that could not probe it.
Discovered DescribeBusy(const std::optional<StationPrinter>& station, Discovered rec) {
  rec.Evidence.push_back(kLineBusy);
  if (!station || station->Profile.Transport != rec.Transport ||
      !printer::SameAddress(station->Profile.Address, rec.Address))
    return rec;
  const printer::Profile& p = station->Profile;
  rec.Name = p.Name;
  if (!p.Model.empty()) rec.Model = p.Model;
  if (p.Identity) {
    // The station's identity wins field by field; what the search found only fills the gaps.
    printer::Identity id = *p.Identity;
    if (rec.Identity) {
      if (id.Serial.empty()) id.Serial = rec.Identity->Serial;
      if (id.MdnsName.empty()) id.MdnsName = rec.Identity->MdnsName;
      if (!id.UsbVendorID) id.UsbVendorID = rec.Identity->UsbVendorID;
      if (!id.UsbProductID) id.UsbProductID = rec.Identity->UsbProductID;
    }
    rec.Identity = id;
  }
  rec.Confidence =
      std::string(station->StatusSupported ? printer::ConfidenceConfirmed : printer::ConfidenceLikely);
  // Replaces the busy line pushed at the top, so nothing may be appended to Evidence between the
  // two.
  rec.Evidence.back() = kLineStation;
  rec.PaperWidthMm = p.PaperWidthMm;
  return rec;
}

std::optional<StationPrinter> Scanner::station() const {
  if (!Station) return std::nullopt;
  return Station();
}

core::Result<net::Conn> Scanner::dialRaw(const core::Context& ctx, std::string_view address,
                                         std::chrono::milliseconds timeout) const {
  if (Dial) return Dial(ctx, address, timeout);
  return printer::DefaultDialer()(ctx, address, timeout);
}

// Opens and closes a connection without sending a byte, so a true result says only that the port
// accepts connections.
bool Scanner::portOpen(const core::Context& ctx, const std::string& address,
                       std::chrono::milliseconds timeout) const {
  auto c = dialRaw(ctx, address, timeout);
  if (!c) return false;
  ctxConn cc{std::move(*c), {}};
  cc.hook = cc.conn->ShutdownOn(ctx);
  cc.Close();
  return true;
}

std::vector<candidate> Scanner::scan(const core::Context& ctx, const std::vector<uint32_t>& hosts) const {
  // A pool of at most 64 workers taking hosts in order plays the 64-slot
  // limiter: once the context ends no further host is started.
  std::vector<char> open(hosts.size(), 0);
  std::atomic<size_t> next{0};
  const int p = port();
  auto worker = [&] {
    for (;;) {
      if (ctx.Done()) return;
      size_t i = next.fetch_add(1);
      if (i >= hosts.size()) return;
      // Must produce the same text as candidate::address(), because sweep and probe have to meet
      // on the same lock.
      std::string addr = fmt::format("{}:{}", printer::FormatIPv4(hosts[i]), p);
      bool isOpen = false;
      bool free = Locks->TryWith(addr, [&] { isOpen = portOpen(ctx, addr, kSweepConnect); });
      open[i] = !free || isOpen;  // a busy lock means the program is printing there
    }
  };
  {
    size_t n = std::min<size_t>(kSweepSlots, hosts.size());
    // Leaving this block joins the workers, so the open flags are complete before they are read
    // below. 20 hosts get 20 workers, 300 hosts get 64, and an empty list starts none.
    std::vector<std::jthread> workers;
    workers.reserve(n);
    for (size_t i = 0; i < n; ++i) workers.emplace_back(worker);
  }
  std::vector<candidate> out;
  for (size_t i = 0; i < hosts.size(); ++i)
    if (open[i]) out.push_back({printer::FormatIPv4(hosts[i]), p});
  return out;
}

// Starts one task that fills the returned evidence and then fires done. The task copies all it
// needs except slots, which is held by reference and must outlive tasks. The evidence is shared,
// so it lives as long as either side uses it.
std::shared_ptr<hostChecks> Scanner::startChecks(const core::Context& ctx, const std::string& host,
                                                 limiter& slots, std::vector<std::jthread>& tasks) const {
  auto checks = std::make_shared<hostChecks>();
  const int ippPort = IppPort < 1 ? 631 : IppPort;
  const int webPort = WebPort < 1 ? 80 : WebPort;
  const int snmpPort = SnmpPort < 1 ? 161 : SnmpPort;
  const std::string community = Community.empty() ? kDefaultCommunity : Community;
  tasks.emplace_back([ctx, host, &slots, checks, ippPort, webPort, snmpPort, community] {
    if (!slots.acquire(ctx)) {
      // Done has to fire on this path too, or waiters would have no signal that this host is
      // finished.
      checks->done.Fire();
      return;
    }
    LanEvidence& ev = checks->evidence;
    if (!ctx.Done()) {  // a search ended while this task waited starts no probe
      // The three probes run side by side and each writes its own field, so no lock is needed.
      // Both threads join at the closing brace, before the slot is released and done fires. One
      // slot covers all three, so 16 slots allow up to 48 probes at once.
      std::jthread ipp([&] { ev.Ipp = probeIpp(ctx, host, ippPort); });
      std::jthread web([&] { ev.Web = probeWeb(ctx, host, webPort); });
      ev.Snmp = probeSnmp(ctx, host, snmpPort, community);
    }
    slots.release();
    checks->done.Fire();
  });
  return checks;
}

// Returns nothing when the link fails or no valid status byte arrives. The identity query goes out
// only after a valid status, so a device that does not speak the protocol receives no more than
// the status request.
std::optional<printer::LinkIdentity> Scanner::probeEscPos(const core::Context& ctx,
                                                          const std::string& address) const {
  core::Hook hook;
  printer::Dialer dial = [&](const core::Context& c, std::string_view addr,
                             std::chrono::milliseconds t) -> core::Result<net::Conn> {
    auto conn = dialRaw(c, addr, t);
    // Tied to the context inside the dialer, as soon as the connection exists, so an ending
    // context also interrupts the work OpenLan does on it.
    if (conn) hook = (*conn)->ShutdownOn(c);
    return conn;
  };
  auto link = printer::OpenLan(ctx, dial, address, kProbeConnect);
  if (!link) return std::nullopt;
  std::optional<printer::LinkIdentity> id;
  // Two layers are checked: the call may fail, or it may succeed without a reply. Either one
  // leaves id empty.
  auto b = printer::StatusByte(**link, 1, kStatusReply);
  if (b && *b && printer::ValidStatusByte(**b)) id = printer::QueryIdentity(**link);
  hook.Release();
  (void)(*link)->Close();  // the identity is read; closing adds nothing to it
  return id;
}

// Settles one candidate: wait for evidence, let GateLan decide, then probe under a slot and the
// printer's lock. An empty result means the context ended first, and the caller supplies a
// fallback record.
std::optional<Discovered> Scanner::identify(const core::Context& ctx, const candidate& c,
                                            const hostChecks& checks, limiter& escpos,
                                            const std::function<void()>& probeSent) const {
  listing l{c, {portLine(c.port)}};
  checks.done.Wait(ctx);
  // The wait also ends with the context, when the evidence may still be being written, so it must
  // not be read before this check.
  if (ctx.Done()) return std::nullopt;
  const LanEvidence& ev = checks.evidence;
  GateResult g = GateLan(ev);
  l.evidence.insert(l.evidence.end(), g.Lines.begin(), g.Lines.end());
  std::string model = ev.Ipp.Kind == IppIdentified ? ev.Ipp.MakeAndModel : std::string();
  // The gate refused the probe, so the record rests on the evidence alone and no ESC/POS byte is
  // sent.
  if (!g.Probe) {
    Discovered d = l.result(printer::ConfidencePossible, "", model, "");
    d.NotReceipt = g.NotReceipt;
    return d;
  }
  if (!escpos.acquire(ctx)) return std::nullopt;
  // Gives the slot back on every return below.
  struct releaser {
    limiter& l;
    ~releaser() { l.release(); }
  } slot{escpos};
  std::string_view fallback = g.Receipt ? printer::ConfidenceLikely : printer::ConfidencePossible;
  if (ctx.Done()) return std::nullopt;
  std::optional<Discovered> out;
  bool free = Locks->TryWith(c.address(), [&] {
    // Reported before the probe starts, so a search cut off midway can tell a candidate that was
    // tried from one that was not.
    if (probeSent) probeSent();
    auto id = probeEscPos(ctx, c.address());
    // A probe interrupted by the context proves nothing about the printer, so out stays empty
    // instead of claiming it gave no status.
    if (ctx.Done()) return;
    if (id) {
      l.evidence.push_back(kLineAnswered);
      if (!id->Model.empty()) {
        l.evidence.push_back("Modelo: " + id->Model);
        model = id->Model;
      }
      out = l.result(printer::ConfidenceConfirmed, id->Manufacturer, model, id->Serial);
    } else {
      l.evidence.push_back(kLineNoStatus);
      out = l.result(fallback, "", model, "");
    }
  });
  if (!free) out = DescribeBusy(station(), l.result(fallback, "", model, ""));
  return out;
}

// The timeout covers the sweep as well as identification, so a slow sweep leaves less time for
// probes. Each candidate still gets a record: its own if it settled in time, otherwise a fallback.
std::vector<Discovered> Scanner::Discover(const core::Context& parent, std::chrono::milliseconds timeout,
                                          const FoundFunc& found) const {
  auto [ctx, cancel] = core::WithTimeout(parent, timeout);
  std::vector<uint32_t> hosts = hostsOf(Networks ? Networks() : SystemNetworks());
  std::vector<candidate> cands = scan(ctx, hosts);

  limiter checkSlots(kCheckSlots), escposSlots(kEscPosSlots);
  std::mutex mu;  // guards table, probed and closed; held while calling found
  std::map<std::string, Discovered> table;
  std::set<std::string> probed;
  bool closed = false;
  std::vector<Discovered> answer;
  {
    // Declared before the tasks so they outlive them.
    std::mutex doneMu;  // guards remaining
    int remaining = static_cast<int>(cands.size());
    core::Signal allDone;
    std::vector<std::jthread> tasks;
    tasks.reserve(cands.size() * 2);
    std::map<std::string, std::shared_ptr<hostChecks>> checks;
    // Once the search has ended no further task is started; the candidates
    // left get their fallback records below.
    for (const auto& c : cands)
      if (!ctx.Done() && !checks.contains(c.host))
        checks[c.host] = startChecks(ctx, c.host, checkSlots, tasks);
    // With no candidates nobody counts down to zero, and the wait below would last until the
    // timeout.
    if (cands.empty()) allDone.Fire();
    for (const auto& c : cands) {
      if (ctx.Done() || !checks.contains(c.host)) {
        // A candidate without a task counts itself down here. The lock is needed because tasks
        // started earlier may already be decrementing.
        std::lock_guard l(doneMu);
        if (--remaining == 0) allDone.Fire();
        continue;
      }
      // The candidate and its evidence pointer are copied because the loop variable changes; the
      // rest is borrowed from this function.
      tasks.emplace_back([&, c, hc = checks[c.host]] {
        auto rec = identify(ctx, c, *hc, escposSlots, [&] {
          std::lock_guard l(mu);
          probed.insert(c.address());
        });
        if (rec) {
          std::lock_guard l(mu);
          // Once closed is set the answer is being built, so a late record is dropped; otherwise
          // found could report the same printer twice.
          if (!closed) {
            table[c.address()] = *rec;
            if (found) found(*rec);
          }
        }
        std::lock_guard l(doneMu);
        if (--remaining == 0) allDone.Fire();
      });
    }
    allDone.Wait(ctx);
    {
      // This lock is released before the tasks are joined, since a task finishing late still needs
      // mu to see that closed is set.
      std::lock_guard l(mu);
      closed = true;
      for (const auto& c : cands) {
        if (auto it = table.find(c.address()); it != table.end()) {
          answer.push_back(it->second);
          continue;
        }
        listing l{c, {portLine(c.port), probed.contains(c.address()) ? kLineNoStatus : kLineNoTime}};
        Discovered d = l.result(printer::ConfidencePossible, "", "", "");
        if (found) found(d);
        answer.push_back(std::move(d));
      }
    }
    // Ends the context before the joins at the closing brace, so tasks still waiting on a socket
    // or slot stop early.
    cancel();
  }  // every task is joined here
  return answer;
}

// Checks that the port answers before gathering evidence, so an unreachable address fails quickly
// instead of producing a record.
core::Result<Discovered> Scanner::Probe(const core::Context& parent, std::string_view address) const {
  auto hp = printer::ParseHostPort(address, port());
  if (!hp) return core::Fail(ErrInvalidAddress);
  auto [ctx, cancel] = core::WithTimeout(parent, kProbeOverall);
  candidate c{printer::FormatIPv4(*printer::ParseIPv4(hp->Host)), hp->Port};
  bool reachable = false;
  bool free = Locks->TryWith(c.address(), [&] { reachable = portOpen(ctx, c.address(), kProbeConnect); });
  // A held lock skips the reachability test without counting as unreachable; identify then
  // normally meets the same lock and describes the printer as busy.
  if (free && !reachable) {
    cancel();
    // The text gains the address while ErrUnreachable stays the wrapped error that callers test
    // for.
    return core::Fail(core::WrapText(fmt::format("unreachable: {}", c.address()), ErrUnreachable));
  }
  std::optional<Discovered> rec;
  {
    limiter checkSlot(1), escposSlot(1);
    std::vector<std::jthread> tasks;
    auto checks = startChecks(ctx, c.host, checkSlot, tasks);
    rec = identify(ctx, c, *checks, escposSlot, [] {});
    cancel();
  }
  if (!rec) {
    listing l{c, {portLine(c.port), kLineNoTime}};
    rec = l.result(printer::ConfidencePossible, "", "", "");
  }
  return *rec;
}

}  // namespace discovery
