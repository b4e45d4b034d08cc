// Searches on loopback networks against simulated receipt printers and real
// third-party peers (snmpd, ippeveprinter, an office web page).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <thread>

#include "src/core/sync.h"
#include "src/discovery/scanner.h"
#include "tests/discovery/peers.h"
#include "tests/support/eventually.h"
#include "tests/support/expect_ok.h"
#include "tools/escpos-printer-sim/escpos_sim.h"

namespace discovery {
namespace {

using testsupport::Eventually;

using namespace std::chrono_literals;
using printer::Discovered;
using testpeers::BlackHole;
using testpeers::freshSubnet;
using testpeers::LoopbackSearch;
using testpeers::sim;

struct Collected {
  std::mutex mu;
  std::vector<Discovered> found;
  FoundFunc fn() {
    return [this](const Discovered& d) {
      std::lock_guard l(mu);
      found.push_back(d);
    };
  }
};

// Peers that accept on many addresses and never answer; each connection is
// held until the scanner closes it. Counts how many are open at once across
// all addresses (with bytesOnly, only those that sent a byte: the ESC/POS
// probes, not the sweep's bare connects).
class Watchers {
 public:
  explicit Watchers(bool bytesOnly) : bytesOnly_(bytesOnly) {}
  ~Watchers() {
    cancel_();
    for (auto& l : listeners_) l->Shutdown();
    acceptors_.clear();  // no connection is added after this
    conns_.clear();
  }
  bool Listen(const std::string& addr) {
    auto l = net::TcpListener::Listen(addr);
    if (!l) return false;
    net::TcpListener* raw = l->get();
    listeners_.push_back(std::move(*l));
    acceptors_.emplace_back([this, raw] {
      for (;;) {
        auto c = raw->Accept(ctx_);
        if (!c) return;
        std::lock_guard lk(mu_);
        conns_.emplace_back([this, conn = std::shared_ptr<net::TcpConn>(std::move(*c))] { hold(*conn); });
      }
    });
    return true;
  }
  int Most() {
    std::lock_guard lk(mu_);
    return most_;
  }
  int Total() {
    std::lock_guard lk(mu_);
    return total_;
  }

 private:
  void hold(net::TcpConn& conn) {
    core::Hook h = conn.ShutdownOn(ctx_);
    if (!bytesOnly_) add(conn);
    uint8_t buf[256];
    for (;;) {
      auto r = conn.Read(buf);
      if (r.err || r.n == 0) break;
      add(conn);
    }
    std::lock_guard lk(mu_);
    open_.erase(&conn);  // before the socket is closed, so no fd is reused under us
  }
  // Counts conn as open. The scanner closes a connection before it frees the
  // slot that lets the next one start, so connections already shut down by
  // the scanner are dropped first, whether or not their reader has woken yet.
  void add(net::TcpConn& conn) {
    std::lock_guard lk(mu_);
    if (open_.contains(&conn)) return;
    for (auto it = open_.begin(); it != open_.end();) {
      if ((*it)->PeerClosed())
        it = open_.erase(it);
      else
        ++it;
    }
    open_.insert(&conn);
    total_++;
    most_ = std::max(most_, static_cast<int>(open_.size()));
  }

  const bool bytesOnly_;
  std::pair<core::Context, core::CancelFunc> cc_ = core::WithCancel(core::Context());
  core::Context& ctx_ = cc_.first;
  core::CancelFunc& cancel_ = cc_.second;
  std::vector<std::unique_ptr<net::TcpListener>> listeners_;
  std::list<std::jthread> acceptors_;
  std::mutex mu_;  // guards open_, the counts and conns_
  std::set<net::TcpConn*> open_;
  int most_ = 0, total_ = 0;
  std::list<std::jthread> conns_;
};

TEST(ScannerTest, ReceiptPrintersAreConfirmedSilentOnesPossible) {
  LoopbackSearch s(freshSubnet());
  escpos::SimOptions bare;  // status 0x16 (valid once masked), no identity
  bare.StatusReplies = {{1, 0x16}};
  bare.InfoReplies = {};
  auto a = sim(s.addr(10), bare);
  auto b = sim(s.addr(11));  // answers status and identity
  escpos::SimOptions quiet;
  quiet.Silent = true;
  auto c = sim(s.addr(12), quiet);
  escpos::SimOptions junk;  // answers status with an invalid byte
  junk.StatusReplies = {{1, 0xFF}};
  auto d = sim(s.addr(13), junk);
  ASSERT_TRUE(a && b && c && d);

  Collected got;
  auto list = s.scanner.Discover(core::Context(), 10s, got.fn());

  Discovered wantA{.ID = "lan:" + s.addr(10),
                   .Transport = "lan",
                   .Address = s.addr(10),
                   .Name = "Rudovovov " + s.host(10),
                   .Confidence = "confirmed",
                   .Evidence = {"Puerto 19100 abierto", "Respondió estado ESC/POS"},
                   .PaperWidthMm = 80};
  Discovered wantB{.ID = "lan:" + s.addr(11),
                   .Transport = "lan",
                   .Address = s.addr(11),
                   .Name = "EPSON TM-T20III",
                   .Manufacturer = "EPSON",
                   .Model = "TM-T20III",
                   .Identity = printer::Identity{.Serial = "X5E1234567"},
                   .Confidence = "confirmed",
                   .Evidence = {"Puerto 19100 abierto", "Respondió estado ESC/POS", "Modelo: TM-T20III"},
                   .PaperWidthMm = 80};
  auto silent = [&](int last) {
    return Discovered{.ID = "lan:" + s.addr(last),
                      .Transport = "lan",
                      .Address = s.addr(last),
                      .Name = "Rudovovov " + s.host(last),
                      .Confidence = "possible",
                      .Evidence = {"Puerto 19100 abierto", "Sin respuesta de estado"},
                      .PaperWidthMm = 80};
  };
  EXPECT_EQ(list, (std::vector<Discovered>{wantA, wantB, silent(12), silent(13)}));
  // Each record was reported once, as it was settled.
  std::lock_guard l(got.mu);
  EXPECT_EQ(got.found.size(), 4u);
  for (const auto& rec : list) EXPECT_EQ(std::count(got.found.begin(), got.found.end(), rec), 1);
}

TEST(ScannerTest, NothingOpenFindsNothing) {
  LoopbackSearch s(freshSubnet());
  int calls = 0;
  EXPECT_TRUE(s.scanner.Discover(core::Context(), 5s, [&](const Discovered&) { ++calls; }).empty());
  s.scanner.Networks = [] { return std::vector<LocalNetwork>{}; };
  EXPECT_TRUE(s.scanner.Discover(core::Context(), 5s, [&](const Discovered&) { ++calls; }).empty());
  EXPECT_EQ(calls, 0);
}

TEST(ScannerTest, SweepKeepsAtMost64ConnectionsAtOnce) {
  LoopbackSearch s(freshSubnet());
  std::mutex mu;
  int now = 0, most = 0, dials = 0;
  s.scanner.Dial = [&](const core::Context&, std::string_view,
                       std::chrono::milliseconds) -> core::Result<net::Conn> {
    {
      std::lock_guard l(mu);
      most = std::max(most, ++now);
      ++dials;
    }
    // Long enough for every worker to start while the first still dial,
    // even on a loaded machine under a sanitizer.
    std::this_thread::sleep_for(200ms);
    std::lock_guard l(mu);
    --now;
    return core::Fail(core::New("refused"));
  };
  auto hosts = hostsOf(s.scanner.Networks());
  EXPECT_TRUE(s.scanner.scan(core::Context(), hosts).empty());
  EXPECT_EQ(dials, 253);
  // Never more than 64; and the workers really overlap (all 64 unless the
  // machine is too loaded to start them within a few rounds).
  EXPECT_LE(most, 64);
  EXPECT_GE(most, 48);
}

TEST(ScannerTest, EvidenceProbesReachAtMost16HostsAtOnce) {
  // 24 printer ports open, 24 web pages that never answer: the web probes
  // show how many hosts are being checked at once.
  LoopbackSearch s(freshSubnet());
  Watchers web(false);
  std::vector<BlackHole> ports;
  ports.reserve(24);
  for (int i = 0; i < 24; i++) {
    ports.emplace_back(s.addr(100 + i));
    ASSERT_TRUE(ports.back().l);
    ASSERT_TRUE(web.Listen(fmt::format("{}:{}", s.host(100 + i), s.scanner.WebPort)));
  }
  auto [ctx, cancel] = core::WithCancel(core::Context());
  std::jthread search([&, ctx = ctx] { s.scanner.Discover(ctx, 30s); });
  // A 17th host is checked only once one of the first 16 is done.
  EXPECT_TRUE(Eventually([&] { return web.Total() >= 17; }, 20s));
  cancel();
  search.join();
  EXPECT_LE(web.Most(), 16);
  EXPECT_GT(web.Most(), 8) << "the hosts' checks overlap beyond the ESC/POS bound";
}

TEST(ScannerTest, EscPosProbesAtMost8AtOnce) {
  // 12 printers that take the status request and never answer it.
  LoopbackSearch s(freshSubnet());
  Watchers printers(true);
  for (int i = 0; i < 12; i++) ASSERT_TRUE(printers.Listen(s.addr(140 + i)));
  auto [ctx, cancel] = core::WithCancel(core::Context());
  std::jthread search([&, ctx = ctx] { s.scanner.Discover(ctx, 30s); });
  EXPECT_TRUE(Eventually([&] { return printers.Total() >= 9; }, 20s));
  cancel();
  search.join();
  EXPECT_LE(printers.Most(), 8);
  EXPECT_GE(printers.Most(), 5) << "the probes overlap";
}

TEST(ScannerTest, OfficePrinterOnWebPageGetsNoEscPosBytes) {
  LoopbackSearch s(freshSubnet());
  testpeers::OfficeWebPage page(s.host(21), s.scanner.WebPort);
  ASSERT_TRUE(page.ok);
  auto office = sim(s.addr(21));
  ASSERT_TRUE(office);

  auto list = s.scanner.Discover(core::Context(), 10s);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Confidence, "possible");
  EXPECT_TRUE(list[0].NotReceipt);
  EXPECT_EQ(list[0].Evidence,
            (std::vector<std::string>{"Puerto 19100 abierto", "Web: HP Color LaserJet MFP M283fdw",
                                      "Rudovovov de oficina: no se envió ninguna prueba"}));
  // Only the sweep's connection, and not one byte.
  EXPECT_EQ(office->Connections(), 1);
  EXPECT_EQ(office->BytesReceived(), 0u);
}

TEST(ScannerTest, SnmpdAsOfficeAndAsReceiptPrinter) {
  LoopbackSearch s(freshSubnet());
  testpeers::Snmpd officeAgent(s.host(22), s.scanner.SnmpPort, "HP ETHERNET MULTI-ENVIRONMENT,JETDIRECT",
                               ".1.3.6.1.4.1.11.2.3.9.1", "HP LaserJet Pro M404dn");
  if (!officeAgent.skip.empty()) GTEST_SKIP() << officeAgent.skip;
  testpeers::Snmpd receiptAgent(s.host(23), s.scanner.SnmpPort,
                                "EPSON Built-in 10Base-T/100Base-TX Print Server",
                                ".1.3.6.1.4.1.1248.1.1.2.1.3.1", "TM-T88VI");
  if (!receiptAgent.skip.empty()) GTEST_SKIP() << receiptAgent.skip;
  auto office = sim(s.addr(22));
  escpos::SimOptions quiet;
  quiet.Silent = true;
  auto receipt = sim(s.addr(23), quiet);
  ASSERT_TRUE(office && receipt);

  auto list = s.scanner.Discover(core::Context(), 10s);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Confidence, "possible");
  EXPECT_TRUE(list[0].NotReceipt);
  EXPECT_EQ(list[0].Evidence,
            (std::vector<std::string>{"Puerto 19100 abierto", "SNMP: HP LaserJet Pro M404dn",
                                      "Rudovovov de oficina: no se envió ninguna prueba"}));
  EXPECT_EQ(office->Connections(), 1);
  EXPECT_EQ(office->BytesReceived(), 0u);
  // The receipt agent allows the probe; a printer that stays silent is "likely".
  EXPECT_EQ(list[1].Confidence, "likely");
  EXPECT_FALSE(list[1].NotReceipt);
  EXPECT_EQ(list[1].Evidence,
            (std::vector<std::string>{"Puerto 19100 abierto", "SNMP: TM-T88VI", "Sin respuesta de estado"}));
  EXPECT_GE(receipt->BytesReceived(), 3u);
}

TEST(ScannerTest, IppEvePrinterAsOfficeAndAsReceiptPrinter) {
  struct Case {
    const char* maker;
    const char* model;
    const char* confidence;
    bool notReceipt;
    std::vector<std::string> lines;  // after the port line
    bool probed;
  };
  const Case cases[] = {
      {"HP",
       "LaserJet Pro M404dn",
       "possible",
       true,
       {"IPP: HP LaserJet Pro M404dn", "Rudovovov de oficina: no se envió ninguna prueba"},
       false},
      {"EPSON",
       "TM-T88VI Receipt",
       "confirmed",
       false,
       {"IPP: EPSON TM-T88VI Receipt", "Respondió estado ESC/POS", "Modelo: TM-T20III"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    testpeers::IppEvePrinter ipp(c.maker, c.model);
    if (!ipp.skip.empty()) GTEST_SKIP() << ipp.skip;
    // ippeveprinter listens on 127.0.0.1 only, so this search covers 127.0.0.0/24
    // with a printing port nobody else uses.
    auto printerSim = sim("127.0.0.1:0");
    ASSERT_TRUE(printerSim);
    int port = std::stoi(printerSim->Address().substr(printerSim->Address().rfind(':') + 1));
    LoopbackSearch s("127.0.0.", port);
    s.scanner.IppPort = ipp.port;

    auto list = s.scanner.Discover(core::Context(), 10s);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Address, printerSim->Address());
    EXPECT_EQ(list[0].Confidence, c.confidence);
    EXPECT_EQ(list[0].NotReceipt, c.notReceipt);
    std::vector<std::string> want{fmt::format("Puerto {} abierto", port)};
    want.insert(want.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(list[0].Evidence, want);
    if (c.probed) {
      EXPECT_GT(printerSim->BytesReceived(), 0u);
    } else {
      EXPECT_EQ(printerSim->Connections(), 1);
      EXPECT_EQ(printerSim->BytesReceived(), 0u);
    }
  }
}

TEST(ScannerTest, BusyPrinterIsNeitherConnectedNorProbed) {
  LoopbackSearch s(freshSubnet());
  auto busy = sim(s.addr(30));
  auto own = sim(s.addr(31));
  ASSERT_TRUE(busy && own);
  printer::Profile saved = printer::NewLanProfile(s.addr(31), "Cocina", "TM-T88V",
                                                  printer::Identity{.MdnsName = "cocina.local"}, 58);
  s.scanner.Station = [&] { return std::optional<StationPrinter>({saved, true}); };

  core::Signal holding, release;
  auto hold = [&](std::string addr) {
    return std::jthread([&, addr] {
      s.locks->With(addr, [&] {
        static std::atomic<int> held{0};
        if (++held == 2) holding.Fire();
        release.Wait(core::Context());
      });
    });
  };
  // The second address is written differently from the scanner's form; the
  // lock is still the same.
  std::string ownWritten = s.addr(31);
  ownWritten.insert(ownWritten.rfind('.') + 1, "0");
  auto t1 = hold(s.addr(30)), t2 = hold(ownWritten);
  ASSERT_TRUE(holding.WaitFor(core::Context(), 5s));
  auto list = s.scanner.Discover(core::Context(), 10s);
  release.Fire();

  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Confidence, "possible");
  EXPECT_EQ(list[0].Name, "Rudovovov " + s.host(30));
  EXPECT_EQ(list[0].Evidence, (std::vector<std::string>{"Puerto 19100 abierto",
                                                        "Rudovovov ocupada: no se envió ninguna prueba"}));
  Discovered wantOwn{.ID = "lan:" + s.addr(31),
                     .Transport = "lan",
                     .Address = s.addr(31),
                     .Name = "Cocina",
                     .Model = "TM-T88V",
                     .Identity = printer::Identity{.MdnsName = "cocina.local"},
                     .Confidence = "confirmed",
                     .Evidence = {"Puerto 19100 abierto", "En uso por la estación de impresión"},
                     .PaperWidthMm = 58};
  EXPECT_EQ(list[1], wantOwn);
  EXPECT_EQ(busy->Connections(), 0);
  EXPECT_EQ(own->Connections(), 0);
}

TEST(DescribeBusyTest, StationPrinterFillsIdentityGaps) {
  listing l;
  l.cand = candidate{"192.168.1.50", 9100};
  l.evidence = {"Puerto 9100 abierto"};
  Discovered rec = l.result("likely", "", "", "SER-1");
  printer::Profile p =
      printer::NewLanProfile("192.168.1.50:9100", "Barra", "", printer::Identity{.UsbVendorID = 0}, 80);
  auto d = DescribeBusy(StationPrinter{p, false}, rec);
  EXPECT_EQ(d.Name, "Barra");
  EXPECT_EQ(d.Model, "");
  EXPECT_EQ(d.Confidence, "likely");
  EXPECT_EQ(d.Identity, (printer::Identity{.Serial = "SER-1", .UsbVendorID = 0}));
  // Another address, or no station: only the busy line.
  p.Address = "192.168.1.51:9100";
  for (const auto& st :
       {std::optional<StationPrinter>(StationPrinter{p, true}), std::optional<StationPrinter>()}) {
    auto other = DescribeBusy(st, rec);
    EXPECT_EQ(other.Name, "Rudovovov 192.168.1.50");
    EXPECT_EQ(other.Evidence.back(), "Rudovovov ocupada: no se envió ninguna prueba");
    EXPECT_EQ(other.Confidence, "likely");
  }
}

TEST(ScannerTest, TimeLimitReturnsFallbacksOnTime) {
  LoopbackSearch s(freshSubnet());
  BlackHole web(fmt::format("{}:{}", s.host(40), s.scanner.WebPort));
  ASSERT_TRUE(web.l);
  auto unidentified = sim(s.addr(40));
  escpos::SimOptions quiet;
  quiet.Silent = true;
  auto silent = sim(s.addr(41), quiet);  // probed, then waits for a status byte
  ASSERT_TRUE(unidentified && silent);

  Collected got;
  auto start = std::chrono::steady_clock::now();
  auto list = s.scanner.Discover(core::Context(), 500ms, got.fn());
  auto took = std::chrono::steady_clock::now() - start;

  ASSERT_EQ(list.size(), 2u);
  // The web page never answers, so only the limit can end this host's
  // checks: no probe was sent.
  EXPECT_EQ(list[0].Confidence, "possible");
  EXPECT_EQ(list[0].Evidence,
            (std::vector<std::string>{"Puerto 19100 abierto",
                                      "Sin tiempo para identificarla: no se envió ninguna prueba"}));
  EXPECT_EQ(unidentified->BytesReceived(), 0u);
  // The silent printer's probe may or may not have gone out before the limit
  // on a loaded machine: a probe that reached the printer must read as sent;
  // one cut around its connect may read either way, but always as a fallback.
  const std::vector<std::string> sent{"Puerto 19100 abierto", "Sin respuesta de estado"};
  const std::vector<std::string> notSent{"Puerto 19100 abierto",
                                         "Sin tiempo para identificarla: no se envió ninguna prueba"};
  EXPECT_EQ(list[1].Confidence, "possible");
  if (silent->BytesReceived() > 0)
    EXPECT_EQ(list[1].Evidence, sent);
  else
    EXPECT_TRUE(list[1].Evidence == sent || list[1].Evidence == notSent) << ::testing::PrintToString(list[1]);
  {
    std::lock_guard l(got.mu);
    EXPECT_EQ(got.found, list);  // fallbacks reported too, nothing after the limit
  }
  // The first host's "Sin tiempo" line already shows the limit, not the web
  // probe's own 1.5 s timeout, ended its checks; this bound only catches a
  // search that hangs past it.
  EXPECT_LT(took, 10s);
}

TEST(ScannerTest, ProbeUnderwayWhenTheSearchEndsReadsNoStatus) {
  LoopbackSearch s(freshSubnet());
  escpos::SimOptions quiet;
  quiet.Silent = true;
  auto silent = sim(s.addr(42), quiet);
  ASSERT_TRUE(silent);
  auto [ctx, cancel] = core::WithCancel(core::Context());
  std::vector<Discovered> list;
  std::jthread search([&, ctx = ctx] { list = s.scanner.Discover(ctx, 30s); });
  // The search ends once the status request has reached the printer.
  EXPECT_TRUE(Eventually([&] { return silent->BytesReceived() > 0; }, 20s));
  cancel();
  search.join();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Evidence, (std::vector<std::string>{"Puerto 19100 abierto", "Sin respuesta de estado"}));
}

TEST(ScannerTest, CancellingEndsEveryTaskPromptly) {
  LoopbackSearch s(freshSubnet());
  Watchers web(false);
  ASSERT_TRUE(web.Listen(fmt::format("{}:{}", s.host(50), s.scanner.WebPort)));
  BlackHole ipp(fmt::format("{}:{}", s.host(50), s.scanner.IppPort));
  ASSERT_TRUE(ipp.l);
  auto a = sim(s.addr(50));
  ASSERT_TRUE(a);
  auto [ctx, cancel] = core::WithCancel(core::Context());
  std::vector<Discovered> list;
  std::jthread search([&, ctx = ctx] { list = s.scanner.Discover(ctx, 10s); });
  // Cancelled while its checks of the printer wait on the silent page.
  ASSERT_TRUE(Eventually([&] { return web.Total() >= 1; }, 20s));
  auto start = std::chrono::steady_clock::now();
  cancel();
  search.join();  // Discover returns only after every task it started ended
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Evidence.back(), "Sin tiempo para identificarla: no se envió ninguna prueba");
}

TEST(ScannerProbeTest, AddressesAndOutcomes) {
  LoopbackSearch s(freshSubnet());
  auto p = sim(s.addr(60));
  ASSERT_TRUE(p);
  // Leading zeros and spaces are normalised.
  std::string written = " " + s.host(60).replace(s.host(60).rfind('.') + 1, 2, "060") + " ";
  auto rec = s.scanner.Probe(core::Context(), written);
  ASSERT_TRUE(rec) << rec.error().Text();
  EXPECT_EQ(rec->Address, s.addr(60));
  EXPECT_EQ(rec->Confidence, "confirmed");
  EXPECT_EQ(rec->Name, "EPSON TM-T20III");

  for (const char* bad : {"192.168.1.50:70000", "printer.local", "192.168.1.50:0", "", "1.2.3"}) {
    auto r = s.scanner.Probe(core::Context(), bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(core::Is(r.error(), ErrInvalidAddress)) << bad;
  }
  auto closed = s.scanner.Probe(core::Context(), s.host(61));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(core::Is(closed.error(), ErrUnreachable));
  EXPECT_EQ(closed.error().Text(), "unreachable: " + s.addr(61));
}

// On a heavily loaded machine a dialing thread may first look at its socket
// after its limit has passed, long after the kernel made the connection. A
// printer that answers must not turn into one that does not: the office
// printer typed by IP is still refused as an office printer, not as
// "unreachable". The dialer here looks only once its limit is over.
TEST(ScannerProbeTest, OnASlowMachineAnOfficePrinterIsStillAnOfficePrinter) {
  LoopbackSearch s(freshSubnet());
  testpeers::OfficeWebPage page(s.host(70), s.scanner.WebPort);
  ASSERT_TRUE(page.ok);
  auto office = sim(s.addr(70));
  ASSERT_TRUE(office);
  s.scanner.Dial = [](const core::Context& ctx, std::string_view address, std::chrono::milliseconds) {
    return net::DialTCP(ctx, address, 0ms);
  };
  auto rec = s.scanner.Probe(core::Context(), s.host(70));
  ASSERT_TRUE(rec) << rec.error().Text();
  EXPECT_TRUE(rec->NotReceipt);
  EXPECT_EQ(rec->Evidence.back(), "Rudovovov de oficina: no se envió ninguna prueba");
  EXPECT_EQ(office->BytesReceived(), 0u);
  // Nothing listening is still unreachable, however late the thread looks.
  auto closed = s.scanner.Probe(core::Context(), s.host(71));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(core::Is(closed.error(), ErrUnreachable));
}

// The same for the SNMP answer: a datagram that arrived in time is read
// even when the reader first looks after its deadline.
TEST(SlowMachine, ADatagramThatCameInTimeIsReadAfterTheDeadline) {
  LoopbackSearch s(freshSubnet());
  // An agent that answers every datagram with "hi".
  int agent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(agent, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, s.host(72).c_str(), &a.sin_addr);
  ASSERT_EQ(::bind(agent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(agent, reinterpret_cast<sockaddr*>(&a), &len);
  auto conn = net::UdpConn::Dial(fmt::format("{}:{}", s.host(72), ntohs(a.sin_port)));
  ASSERT_TRUE(conn) << conn.error().Text();
  const uint8_t ask[] = {'?'};
  ASSERT_OK((*conn)->Send(ask));
  char in[8];
  sockaddr_in from{};
  socklen_t flen = sizeof from;
  ASSERT_EQ(::recvfrom(agent, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &flen), 1);
  ASSERT_EQ(::sendto(agent, "hi", 2, 0, reinterpret_cast<sockaddr*>(&from), flen), 2);
  std::this_thread::sleep_for(20ms);  // queued at the reader by now
  uint8_t buf[16];
  auto r = (*conn)->Recv(buf, std::chrono::steady_clock::now() - 1ms);
  ::close(agent);
  ASSERT_OK(r.err);
  EXPECT_EQ(r.n, 2u);
}

}  // namespace
}  // namespace discovery

namespace discovery {
namespace {

TEST(LimiterTest, BoundsHoldersAndEndsWaitsWithTheContext) {
  limiter l(2);
  auto [ctx, cancel] = core::WithCancel(core::Context());
  ASSERT_TRUE(l.acquire(ctx));
  ASSERT_TRUE(l.acquire(ctx));
  std::atomic<int> got{-1};
  std::jthread third([&, c = ctx] { got = l.acquire(c) ? 1 : 0; });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(got, -1);  // still waiting for a slot
  l.release();
  third.join();
  EXPECT_EQ(got, 1);
  std::jthread fourth([&, c = ctx] { got = l.acquire(c) ? 1 : 0; });
  std::this_thread::sleep_for(50ms);
  cancel();
  fourth.join();
  EXPECT_EQ(got, 0);  // the context ended first
}

}  // namespace
}  // namespace discovery
