#include "src/printer/lan_printer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <type_traits>

#include <algorithm>
#include <atomic>
#include <deque>
#include <future>
#include <thread>

#include "src/core/sync.h"
#include "tests/support/expect_ok.h"
#include "tests/support/wine.h"
#include "tools/escpos-printer-sim/escpos_sim.h"

namespace {

using printer::Attempt;
using printer::Millis;
using std::chrono::milliseconds;

const core::WallTime kAt = core::FromUnixMs(1'741'356'309'120);

std::unique_ptr<escpos::Simulator> startSim(escpos::SimOptions opts = {}) {
  auto s = escpos::Simulator::Start(std::move(opts));
  EXPECT_TRUE(s) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

std::string closedPort() {
  auto l = net::TcpListener::Listen("127.0.0.2:0");
  std::string addr = (*l)->Addr();
  EXPECT_OK((*l)->Close());
  return addr;
}

struct Fixture {
  std::shared_ptr<printer::Locks> locks = std::make_shared<printer::Locks>();
  std::atomic<int> dials{0};
  printer::LanPrinter p{locks};

  Fixture() {
    p.Dial = [this](const core::Context& ctx, std::string_view a, Millis t) {
      ++dials;
      return net::DialTCP(ctx, a, t);
    };
    p.Now = [] { return kAt; };
    p.ConnectTimeout = Millis(1000);
    p.LinkOpts.settlePause = Millis(10);
  }
  printer::Profile profile(const std::string& addr) {
    return printer::NewLanProfile(addr, "Cocina", "", std::nullopt, 80);
  }
};

const std::string kTicket = "\x1b@Pedido 42\n1x Empanada\n\x1dV\x41\x03";

// Without its Locks a LanPrinter cannot be made at all (the type has no
// default constructor); a null one stops the program at construction.
TEST(LanPrinterDeathTest, NullLocksStopAtConstruction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static_assert(!std::is_default_constructible_v<printer::LanPrinter>);
  EXPECT_DEATH(printer::LanPrinter(nullptr), "a LanPrinter needs its Locks");
}

TEST(LanPrinter, PrintsWithPrecheck) {
  auto sim = startSim();
  Fixture f;
  Attempt a = f.p.Print(core::Context(), f.profile(sim->Address()), kTicket, true, nullptr);
  EXPECT_TRUE(a.Result.OK()) << a.Result.Message;
  EXPECT_TRUE(a.Written);
  ASSERT_TRUE(a.Status);
  EXPECT_TRUE(a.Status->Online);
  EXPECT_TRUE(a.Status->StatusSupported);
  EXPECT_EQ(a.Status->PaperOut, false);
  EXPECT_EQ(a.Status->CoverOpen, false);
  EXPECT_EQ(a.Status->CheckedAt, kAt);
  ASSERT_TRUE(sim->WaitTickets(1, std::chrono::seconds(10)));
  EXPECT_EQ(sim->Tickets()[0].Raw, kTicket);
  // A printer that answered the precheck is asked again after the ticket:
  // its answer says it read the ticket through.
  EXPECT_EQ(sim->Requests(), (std::vector<std::string>{"status 4", "status 2", "status 1"}));
}

TEST(LanPrinter, PrecheckOutcomes) {
  struct Case {
    const char* name;
    std::map<int, uint8_t> replies;
    bool precheck;
    const char* code;
    const char* message;
    bool written;
    bool supported;
  } cases[] = {
      {"paper end sends nothing",
       {{2, 0x12}, {4, 0x72}},
       true,
       "paper_out",
       "La impresora no tiene papel",
       false,
       true},
      {"cover open sends nothing",
       {{2, 0x16}, {4, 0x12}},
       true,
       "cover_open",
       "La tapa de la impresora está abierta",
       false,
       true},
      {"paper end without precheck prints", {{2, 0x12}, {4, 0x72}}, false, "", "", true, false},
      {"no paper answer prints", {{1, 0x12}, {2, 0x12}}, true, "", "", true, false},
      {"invalid paper answer prints", {{2, 0x12}, {4, 0xFF}}, true, "", "", true, false},
  };
  for (const auto& c : cases) {
    escpos::SimOptions o;
    o.StatusReplies = c.replies;
    auto sim = startSim(o);
    Fixture f;
    Attempt a = f.p.Print(core::Context(), f.profile(sim->Address()), kTicket, c.precheck, nullptr);
    EXPECT_EQ(a.Result.Code, c.code) << c.name;
    EXPECT_EQ(a.Result.Message, c.message) << c.name;
    EXPECT_EQ(a.Written, c.written) << c.name;
    ASSERT_TRUE(a.Status) << c.name;
    EXPECT_EQ(a.Status->StatusSupported, c.supported) << c.name;
    EXPECT_TRUE(a.Status->Online) << c.name;
    ASSERT_TRUE(sim->WaitClosed(1, std::chrono::seconds(10)));
    auto tickets = sim->Tickets();
    if (c.written) {
      ASSERT_EQ(tickets.size(), 1u) << c.name;
      EXPECT_EQ(tickets[0].Raw, kTicket) << c.name;
    } else {
      EXPECT_TRUE(tickets.empty()) << c.name;  // not one ticket byte
    }
  }
}

TEST(LanPrinter, FailuresBeforeSending) {
  Fixture f;
  // May not start: nothing is dialled.
  Attempt a = f.p.Print(core::Context(), f.profile("127.0.0.1:9"), kTicket, true, [] { return false; });
  EXPECT_EQ(a.Result.Code, "not_started");
  EXPECT_EQ(a.Result.Message, "La impresora estuvo ocupada demasiado tiempo");
  EXPECT_FALSE(a.Status);
  EXPECT_FALSE(a.Written);
  EXPECT_EQ(f.dials.load(), 0);

  // A host name is refused without dialling.
  a = f.p.Print(core::Context(), f.profile("printer.local"), kTicket, true, nullptr);
  EXPECT_EQ(a.Result.Code, "unknown");
  EXPECT_EQ(a.Result.Message, "Dirección IP inválida");
  EXPECT_FALSE(a.Written);
  EXPECT_EQ(f.dials.load(), 0);

  // Refused connection.
  a = f.p.Print(core::Context(), f.profile(closedPort()), kTicket, true, nullptr);
  EXPECT_EQ(a.Result.Code, "unreachable");
  EXPECT_EQ(a.Result.Message, "No se pudo conectar con la impresora");
  ASSERT_TRUE(a.Status);
  EXPECT_FALSE(a.Status->Online);
  EXPECT_EQ(a.Status->Error, "unreachable");
  EXPECT_EQ(a.Status->CheckedAt, kAt);
  EXPECT_FALSE(a.Written);

  // Asked a second time just before sending.
  auto sim = startSim();
  int asked = 0;
  a = f.p.Print(core::Context(), f.profile(sim->Address()), kTicket, true, [&] { return ++asked == 1; });
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(a.Result.Code, "not_started");
  EXPECT_FALSE(a.Written);
  ASSERT_TRUE(sim->WaitClosed(1, std::chrono::seconds(10)));
  EXPECT_TRUE(sim->Tickets().empty());
}

TEST(LanPrinter, CancelledAfterConnectingSendsNothing) {
  auto sim = startSim();
  Fixture f;
  auto [ctx, cancel] = core::WithCancel(core::Context());
  f.p.Dial = [cancel = cancel](const core::Context& c, std::string_view a, Millis t) {
    auto conn = net::DialTCP(c, a, t);
    cancel();
    return conn;
  };
  Attempt a = f.p.Print(ctx, f.profile(sim->Address()), kTicket, false, nullptr);
  EXPECT_EQ(a.Result.Code, "unknown");
  EXPECT_EQ(a.Result.Message, "No se pudo imprimir");
  EXPECT_FALSE(a.Status);
  EXPECT_FALSE(a.Written);
  ASSERT_TRUE(sim->WaitClosed(1, std::chrono::seconds(10)));
  EXPECT_TRUE(sim->Tickets().empty());
}

TEST(LanPrinter, SendFailuresAreWritten) {
  {
    escpos::SimOptions o;
    o.CloseAfter = 100;
    auto sim = startSim(o);
    Fixture f;
    Attempt a =
        f.p.Print(core::Context(), f.profile(sim->Address()), std::string(32 << 20, 'x'), false, nullptr);
    EXPECT_EQ(a.Result.Code, "unreachable");
    EXPECT_EQ(a.Result.Message, "Se cortó la conexión con la impresora");
    EXPECT_TRUE(a.Written);
    ASSERT_TRUE(a.Status);
    EXPECT_FALSE(a.Status->Online);
  }
  {
    escpos::SimOptions o;
    o.StopReadingAfter = 100;
    o.ReceiveBuffer = 4096;
    auto sim = startSim(o);
    Fixture f;
    f.p.LinkOpts.noProgress = Millis(200);
    Attempt a =
        f.p.Print(core::Context(), f.profile(sim->Address()), std::string(32 << 20, 'x'), false, nullptr);
    EXPECT_EQ(a.Result.Code, "offline");
    EXPECT_EQ(a.Result.Message,
              "La impresora dejó de recibir el ticket. Revisá el papel y que esté prendida.");
    EXPECT_TRUE(a.Written);
  }
}

// A printer that resets the connection after a few bytes took only the store
// name, although every byte of the ticket went into the socket: the reset
// seen after the settle pause makes it a failed print that wrote, never a
// printed one.
TEST(LanPrinter, ResetMidTicketIsAFailedPrint) {
  if (testsupport::UnderWine()) GTEST_SKIP() << "Wine sends no reset for a zero-linger close";
  std::string ticket = "\x1b@Almacen Don Pepe\n";
  for (int i = 0; i < 60; ++i) ticket += "1x Empanada de carne ........ $1200\n";
  for (bool precheck : {false, true}) {
    escpos::SimOptions o;
    o.CloseAfter = 40;
    auto sim = startSim(o);
    Fixture f;
    f.p.LinkOpts.settlePause = Millis(300);
    Attempt a = f.p.Print(core::Context(), f.profile(sim->Address()), ticket, precheck, nullptr);
    EXPECT_EQ(a.Result.Code, "unreachable") << precheck;
    EXPECT_EQ(a.Result.Message, "Se cortó la conexión con la impresora") << precheck;
    EXPECT_TRUE(a.Written) << precheck;
    ASSERT_TRUE(a.Status);
    EXPECT_FALSE(a.Status->Online);
    ASSERT_TRUE(sim->WaitTickets(1, std::chrono::seconds(10)));
    EXPECT_TRUE(sim->Tickets()[0].Reset);
    EXPECT_LT(sim->Tickets()[0].Raw.size(), ticket.size());
  }
}

// A printer that answered status before is asked again after the ticket
// (DLE EOT 1, behind the ticket's bytes): one that stopped reading does not
// answer, so its ticket is in doubt, never printed. One that answers nothing
// already before the ticket is not sent it at all. Printers that never
// answered status (connect-only) and prints without a precheck are judged
// as before.
TEST(LanPrinter, PrinterThatStoppedReading) {
  // The stuck cases rest on bytes the socket still holds (Unsent), which
  // Wine does not report.
  if (testsupport::UnderWine()) GTEST_SKIP() << "Wine does not report unacknowledged bytes";
  const std::string big(256 << 10, 'x');  // more than a stuck printer's socket takes
  enum Fault { kNone, kStuck, kNotAccepting, kStopsAfterPrecheck };
  struct Case {
    const char* name;
    Fault fault;
    bool answersStatus;
    bool precheck;
    std::string ticket;
    // Outcome.
    bool written;
    std::string code;  // empty: printed
    bool unconfirmed;
    bool notAnswering;
  } cases[] = {
      {"answers throughout", kNone, true, true, kTicket, true, "", false, false},
      {"answered before, stuck now: not sent", kStuck, true, true, kTicket, false, "offline", false, true},
      {"answered before, accepts nothing: not sent", kNotAccepting, true, true, kTicket, false, "offline",
       false, true},
      {"answered the precheck, then stopped reading", kStopsAfterPrecheck, true, true, kTicket, true,
       "offline", true, false},
      {"answered the precheck, then stopped reading a big ticket", kStopsAfterPrecheck, true, true, big, true,
       "offline", true, false},
      {"connect-only printer, stuck", kStuck, false, true, kTicket, true, "", false, false},
      {"answered before, no precheck asked", kStuck, true, false, kTicket, true, "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    escpos::SimOptions o;
    o.ReceiveBuffer = 4096;
    if (!c.answersStatus) o.StatusReplies.clear();
    auto sim = startSim(o);
    Fixture f;
    f.p.LinkOpts.noProgress = Millis(2000);
    // What the printer showed before: a status check.
    f.p.Status(core::Context(), f.profile(sim->Address()), true);
    EXPECT_EQ(f.p.AnsweredStatus(sim->Address()), c.answersStatus);
    ASSERT_TRUE(sim->WaitClosed(1, std::chrono::seconds(10)));

    if (c.fault == kStuck) sim->SetStuck(true);
    if (c.fault == kNotAccepting) sim->SetAccepting(false);
    // The precheck (DLE EOT 4 and 2) and the model check (GS I 67) are read.
    if (c.fault == kStopsAfterPrecheck) sim->SetStopReadingAfter(9);
    printer::PrintExtras quick{.ConfirmBudget = [] { return Millis(0); }};  // the shortest wait, 1 s
    Attempt a = f.p.Print(core::Context(), f.profile(sim->Address()), c.ticket, c.precheck, nullptr, quick);
    EXPECT_EQ(a.Written, c.written);
    EXPECT_EQ(a.Result.Code, c.code) << a.Result.Message;
    // A big ticket may also stall the write itself ("dejó de recibir"):
    // the same doubt, found earlier.
    if (c.ticket.size() < 64 << 10) {
      EXPECT_EQ(a.Unconfirmed, c.unconfirmed);
    }
    EXPECT_EQ(a.NotAnswering, c.notAnswering);
    if (c.unconfirmed && a.Unconfirmed) {
      EXPECT_EQ(a.Result.Message, "La impresora no confirmó el último ticket: se va a reimprimir marcado");
    }
    if (c.notAnswering) {
      EXPECT_EQ(a.Result.Message,
                "La impresora dejó de responder: revisá que esté prendida, con papel y conectada.");
    }
    // The printer recovers: a printed ticket arrives whole; the rest of a
    // doubtful one was dropped with the connection, never delivered late,
    // and one not sent never arrives. (It answers nothing now: a late
    // answer to a closed socket would be reset and hide a late delivery.)
    for (int n : {1, 2, 4}) sim->SetStatusReply(n, std::nullopt);
    sim->SetStopReadingAfter(std::nullopt);
    sim->SetStuck(false);
    sim->SetAccepting(true);
    if (c.code.empty()) {
      ASSERT_TRUE(sim->WaitTickets(1, std::chrono::seconds(20)));
      auto tickets = sim->Tickets();
      ASSERT_EQ(tickets.size(), 1u);
      EXPECT_EQ(tickets[0].Raw, c.ticket);
    } else {
      sim->WaitClosed(2, std::chrono::seconds(3));
      for (const auto& t : sim->Tickets()) {
        if (c.written) {
          EXPECT_LT(t.Raw.size(), c.ticket.size());
        } else {
          EXPECT_THAT(t.Raw, ::testing::Not(::testing::HasSubstr("Pedido")));
        }
      }
    }
  }
}

// Another device took the printer's address (as a DHCP change does): it
// answers the precheck, but its model is not the printer's. Nothing is sent,
// and the attempt names what answered.
TEST(LanPrinter, AnotherDeviceAtTheAddressGetsNothing) {
  auto receipt = startSim();
  const std::string address = receipt->Address();
  Fixture f;
  f.p.Status(core::Context(), f.profile(address), true);
  EXPECT_EQ(f.p.LearnedAt(address).Model, "TM-T20III");
  receipt->Stop();

  escpos::SimOptions office;
  office.Listen = address;
  office.InfoReplies = {{0x42, "Hewlett-Packard"}, {0x43, "HP LaserJet M404"}};
  auto laser = startSim(office);
  Attempt a = f.p.Print(core::Context(), f.profile(address), kTicket, true, nullptr);
  EXPECT_FALSE(a.Written);
  EXPECT_EQ(a.Result.Code, "offline");
  EXPECT_EQ(a.OtherDevice, "Hewlett-Packard HP LaserJet M404");
  EXPECT_EQ(a.Result.Message,
            "En esa dirección ahora hay una Hewlett-Packard HP LaserJet M404, no la impresora elegida "
            "(EPSON TM-T20III).");
  laser->WaitClosed(1, std::chrono::seconds(5));
  for (const auto& t : laser->Tickets()) EXPECT_THAT(t.Raw, ::testing::Not(::testing::HasSubstr("Pedido")));

  // Picked again on purpose (pairing, or the page's printer change): it is
  // learnt anew and printed on.
  f.p.Relearn(address);
  Attempt again = f.p.Print(core::Context(), f.profile(address), kTicket, true, nullptr);
  EXPECT_TRUE(again.Result.OK()) << again.Result.Message;
}

// A test print asks for a process ID once. A printer without it prints the
// request as text on that test page (which a person watches) and says it is
// fine: the page went through, and tickets are not asked for one.
TEST(LanPrinter, TestPrintOnAPrinterWithoutProcessID) {
  escpos::SimOptions o;
  o.ProcessID = false;
  o.TransmitStatus = false;
  auto sim = startSim(o);
  Fixture f;
  f.p.Confirm.PollEvery = Millis(50);
  printer::PrintExtras test{.TestPrint = true, .ConfirmBudget = [] { return Millis(0); }};
  Attempt a = f.p.Print(core::Context(), f.profile(sim->Address()), kTicket, true, nullptr, test);
  EXPECT_TRUE(a.Result.OK()) << a.Result.Message;
  EXPECT_EQ(f.p.LearnedAt(sim->Address()).Level, printer::Confirms::Unknown) << "nothing learnt from silence";
  auto requests = sim->Requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[2].substr(0, 9), "processid");
  // Not tried again in this run: a ticket is asked for the real-time status.
  const size_t before = sim->Requests().size();
  Attempt b = f.p.Print(core::Context(), f.profile(sim->Address()), kTicket, true, nullptr, test);
  EXPECT_TRUE(b.Result.OK()) << b.Result.Message;
  const auto all = sim->Requests();
  const std::vector<std::string> asked(all.begin() + static_cast<long>(before), all.end());
  EXPECT_NE(std::find(asked.begin(), asked.end(), "status 1"), asked.end());
  EXPECT_TRUE(std::none_of(asked.begin(), asked.end(),
                           [](const std::string& r) { return r.starts_with("processid"); }));
}

// How each kind of printer is learnt and then asked after every ticket:
// GS r 1 is tried on a status check, GS ( H only on a test print.
TEST(LanPrinter, LevelsAreLearntAndAskedAfterEachTicket) {
  struct Case {
    const char* name;
    bool transmitStatus, processID;
    printer::Confirms afterCheck, afterTestPrint;
    std::string askedAfterTicket;  // the last request of a ticket's print
  } cases[] = {
      {"answers both", true, true, printer::Confirms::Processed, printer::Confirms::Printed, "processid"},
      {"answers GS r only", true, false, printer::Confirms::Processed, printer::Confirms::Processed,
       "transmit 1"},
      {"answers DLE EOT only", false, false, printer::Confirms::Realtime, printer::Confirms::Realtime,
       "status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    escpos::SimOptions o;
    o.TransmitStatus = c.transmitStatus;
    o.ProcessID = c.processID;
    auto sim = startSim(o);
    Fixture f;
    f.p.Confirm.PollEvery = Millis(50);
    const auto profile = f.profile(sim->Address());
    f.p.Status(core::Context(), profile, true);
    EXPECT_EQ(f.p.LearnedAt(profile.Address).Level, c.afterCheck);
    printer::PrintExtras test{.TestPrint = true, .ConfirmBudget = [] { return Millis(0); }};
    EXPECT_TRUE(f.p.Print(core::Context(), profile, kTicket, true, nullptr, test).Result.OK());
    EXPECT_EQ(f.p.LearnedAt(profile.Address).Level, c.afterTestPrint);

    const size_t before = sim->Requests().size();
    Attempt a = f.p.Print(core::Context(), profile, kTicket, true, nullptr);
    EXPECT_TRUE(a.Result.OK()) << a.Result.Message;
    const auto all = sim->Requests();
    EXPECT_TRUE(std::any_of(all.begin() + static_cast<long>(before), all.end(),
                            [&](const std::string& r) { return r.starts_with(c.askedAfterTicket); }));
    ASSERT_TRUE(sim->WaitSettled(std::chrono::seconds(10)));
    EXPECT_EQ(sim->Tickets().back().Raw, kTicket);
  }
}

// Paper that ends while the ticket prints, and a printer that stops
// confirming: the ticket is in doubt, and a printer that keeps saying it is
// fine while not confirming three tickets in a row is asked for less.
TEST(LanPrinter, UnconfirmedTicketsAndSteppingDown) {
  escpos::SimOptions o;
  o.MmPerSecond = 150;
  auto sim = startSim(o);
  const std::string address = sim->Address();
  Fixture f;
  std::vector<std::string> logged;
  f.p.Logf = [&](std::string_view l) { logged.emplace_back(l); };
  f.p.Confirm.PollEvery = Millis(50);
  f.p.Status(core::Context(), f.profile(address), true);
  printer::PrintExtras test{.TestPrint = true, .ConfirmBudget = [] { return Millis(0); }};
  ASSERT_TRUE(f.p.Print(core::Context(), f.profile(address), kTicket, true, nullptr, test).Result.OK());
  ASSERT_EQ(f.p.LearnedAt(address).Level, printer::Confirms::Printed);

  std::string longTicket = "\x1b@";
  for (int i = 0; i < 40; ++i) longTicket += "1x Empanada de carne ........ $1200\n";
  sim->SetPaperEndAfter(20.0);
  Attempt a = f.p.Print(core::Context(), f.profile(address), longTicket, true, nullptr);
  EXPECT_EQ(a.Result.Code, "paper_out");
  EXPECT_TRUE(a.Written);
  EXPECT_TRUE(a.Unconfirmed);
  EXPECT_EQ(a.Result.Message, "La impresora no tiene papel: el último ticket se va a reimprimir marcado");
  sim->SetPaperOut(false);
  ASSERT_TRUE(sim->WaitSettled(std::chrono::seconds(10)));

  // The same printer, its process ID answers gone (as after a setting
  // changed), still answering the real-time status.
  sim->Stop();
  o.Listen = address;
  o.ProcessID = false;
  auto same = startSim(o);
  printer::PrintExtras quick{.ConfirmBudget = [] { return Millis(0); }};
  for (int i = 0; i < printer::kMissesBeforeStepDown; ++i) {
    Attempt m = f.p.Print(core::Context(), f.profile(address), kTicket, true, nullptr, quick);
    EXPECT_TRUE(m.Unconfirmed) << i;
    EXPECT_EQ(m.Result.Code, "offline") << i;
  }
  EXPECT_EQ(f.p.LearnedAt(address).Level, printer::Confirms::Processed);
  EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                          [](const std::string& l) {
                            return l.find("stopped confirming tickets") != std::string::npos;
                          }),
            1);
  const size_t before = same->Requests().size();
  Attempt ok = f.p.Print(core::Context(), f.profile(address), kTicket, true, nullptr, quick);
  EXPECT_TRUE(ok.Result.OK()) << ok.Result.Message;
  const auto requests = same->Requests();
  const std::vector<std::string> asked(requests.begin() + static_cast<long>(before), requests.end());
  EXPECT_NE(std::find(asked.begin(), asked.end(), "transmit 1"), asked.end());
  EXPECT_TRUE(std::none_of(asked.begin(), asked.end(),
                           [](const std::string& r) { return r.starts_with("processid"); }));
}

// A printer that resets the connection at the first status request took no
// byte of the ticket: the attempt did not write, so a retry carries no
// duplicate banner.
TEST(LanPrinter, ResetAtTheFirstRequestWroteNothing) {
  if (testsupport::UnderWine()) GTEST_SKIP() << "Wine sends no reset for a zero-linger close";
  escpos::SimOptions o;
  o.CloseAfter = 3;
  auto sim = startSim(o);
  Fixture f;
  Attempt a = f.p.Print(core::Context(), f.profile(sim->Address()), kTicket, true, nullptr);
  EXPECT_FALSE(a.Result.OK());
  EXPECT_FALSE(a.Written) << a.Result.Code;
}

// An orderly stop that comes once every byte is out lets the end of the
// print run (the settle pause), so the ticket counts as printed instead of
// broken off and printed again.
TEST(LanPrinter, AStopAfterTheLastByteLetsThePrintEnd) {
  escpos::SimOptions o;
  o.StatusReplies.clear();  // a printer that answers nothing: the pause ends the print
  auto sim = startSim(o);
  Fixture f;
  f.p.LinkOpts.settlePause = Millis(400);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::thread stopper([&, cancel = cancel] {
    // The bytes are out once the simulator has them all.
    while (sim->BytesReceived() < kTicket.size()) std::this_thread::sleep_for(Millis(2));
    std::this_thread::sleep_for(Millis(100));
    cancel();
  });
  Attempt a = f.p.Print(ctx, f.profile(sim->Address()), kTicket, false, nullptr);
  stopper.join();
  EXPECT_TRUE(a.Result.OK()) << a.Result.Code;
  EXPECT_TRUE(a.Written);
  ASSERT_TRUE(sim->WaitTickets(1, std::chrono::seconds(10)));
  EXPECT_EQ(sim->Tickets()[0].Raw, kTicket);
}

// Unread input (here a greeting nobody asked for) left at the close would
// reset the connection and drop the end of a ticket still on its way to a
// slow printer.
TEST(LanPrinter, UnreadInputDoesNotCutTheTicket) {
  escpos::SimOptions o;
  o.Greeting = "hola";
  o.StatusReplies.clear();
  o.ReceiveBuffer = 4096;
  auto sim = startSim(o);
  Fixture f;
  // The product's pause, so the greeting (sent when the simulator's thread
  // takes the connection) is in before the close even on a loaded machine.
  f.p.LinkOpts.settlePause = Millis(300);
  sim->SetStuck(true);
  const std::string ticket(128 << 10, 'y');
  Attempt a = f.p.Print(core::Context(), f.profile(sim->Address()), ticket, false, nullptr);
  EXPECT_TRUE(a.Result.OK()) << a.Result.Code;
  sim->SetStuck(false);
  ASSERT_TRUE(sim->WaitTickets(1, std::chrono::seconds(20)));
  EXPECT_EQ(sim->Tickets()[0].Raw.size(), ticket.size());
}

// A write blocked on a printer that stopped reading ends when the run stops,
// not when the 30 s no-progress limit passes; nothing is reported printed.
TEST(LanPrinter, StopEndsABlockedWrite) {
  escpos::SimOptions o;
  o.StopReadingAfter = 0;
  o.ReceiveBuffer = 4096;
  auto sim = startSim(o);
  Fixture f;
  ASSERT_EQ(f.p.LinkOpts.noProgress, Millis(30'000));
  core::Signal writing;
  f.p.LinkOpts.onPiece = [&](size_t) { writing.Fire(); };
  auto [ctx, cancel] = core::WithCancel(core::Context());
  auto printing = std::async(std::launch::async, [&, ctx = ctx] {
    return f.p.Print(ctx, f.profile(sim->Address()), std::string(32 << 20, 'x'), false, nullptr);
  });
  ASSERT_TRUE(writing.WaitFor(core::Context(), std::chrono::seconds(10)));
  // The printer takes nothing, so the write is soon blocked.
  EXPECT_EQ(printing.wait_for(milliseconds(300)), std::future_status::timeout);
  cancel();
  ASSERT_EQ(printing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Attempt a = printing.get();
  EXPECT_EQ(a.Result.Code, "unknown");
  EXPECT_TRUE(a.Written);
  EXPECT_FALSE(a.Status);  // the stop says nothing about the printer
}

TEST(LanPrinter, Status) {
  escpos::SimOptions o;
  o.StatusReplies = {{1, 0x12}, {2, 0x12}, {4, 0x72}};
  o.TransmitStatus = false;
  auto sim = startSim(o);
  Fixture f;
  printer::Status s = f.p.Status(core::Context(), f.profile(sim->Address()), true);
  EXPECT_TRUE(s.Online);
  EXPECT_TRUE(s.StatusSupported);
  EXPECT_EQ(s.Error, "paper_out");
  EXPECT_EQ(s.CheckedAt, kAt);

  // A printer that answers is asked once whether it answers in order
  // (GS r 1; this one does not) and who it is.
  EXPECT_EQ(f.p.LearnedAt(sim->Address()),
            (printer::Learned{printer::AddressKey(sim->Address()), printer::Confirms::Realtime, "EPSON",
                              "TM-T20III"}));

  s = f.p.Status(core::Context(), f.profile(sim->Address()), false);
  EXPECT_EQ(s, (printer::Status{.Online = true, .CheckedAt = kAt}));
  ASSERT_TRUE(sim->WaitClosed(2, std::chrono::seconds(10)));
  // The connection test asked nothing.
  EXPECT_EQ(sim->Requests(), (std::vector<std::string>{"status 1", "status 2", "status 4", "transmit 1",
                                                       "info 66", "info 67", "info 68"}));

  s = f.p.Status(core::Context(), f.profile(closedPort()), true);
  EXPECT_EQ(s, (printer::Status{.Error = "unreachable", .CheckedAt = kAt}));
  s = f.p.Status(core::Context(), f.profile("kitchen"), true);
  EXPECT_EQ(s.Error, "unknown");
  EXPECT_FALSE(s.Online);
}

// A printer that returns scripted attempts and records what it was asked.
struct ScriptedPrinter : printer::Printer {
  std::deque<Attempt> script;
  int prints = 0;
  std::vector<bool> mayStartAnswers;
  Attempt Print(const core::Context&, const printer::Profile&, std::string_view, bool,
                const printer::MayStart& mayStart, const printer::PrintExtras& = {}) override {
    ++prints;
    bool may = !mayStart || mayStart();
    mayStartAnswers.push_back(may);
    if (!may) return Attempt{.Result = {"not_started", printer::MessageFor("not_started")}};
    Attempt a = script.size() > 1 ? script.front() : script.back();
    if (script.size() > 1) script.pop_front();
    return a;
  }
  printer::Status Status(const core::Context&, const printer::Profile&, bool) override { return {}; }
};

Attempt failure(const char* code, bool written = false) {
  return Attempt{.Result = {code, printer::MessageFor(code)}, .Written = written};
}

TEST(PrintRetryingBusy, Decisions) {
  using std::chrono::seconds;
  struct Case {
    const char* name;
    std::vector<Attempt> script;
    Millis budget;
    int prints;
    std::vector<Millis> sleeps;
    const char* code;
  } cases[] = {
      {"always refused, ample budget",
       {failure("unreachable")},
       Millis(60'000),
       6,
       {seconds(1), seconds(2), seconds(3), seconds(4), seconds(5)},
       "unreachable"},
      {"budget of 2.5 s", {failure("unreachable")}, Millis(2500), 2, {seconds(1)}, "unreachable"},
      {"timeouts retried too",
       {failure("timeout"), failure("timeout"), Attempt{}},
       Millis(60'000),
       3,
       {seconds(1), seconds(2)},
       ""},
      {"negative budget", {Attempt{}}, Millis(-1), 1, {}, "not_started"},
      {"offline not retried", {failure("offline")}, Millis(60'000), 1, {}, "offline"},
      {"paper out not retried", {failure("paper_out")}, Millis(60'000), 1, {}, "paper_out"},
      {"written not retried", {failure("unreachable", true)}, Millis(60'000), 1, {}, "unreachable"},
      {"success", {Attempt{.Written = true}}, Millis(60'000), 1, {}, ""},
  };
  for (const auto& c : cases) {
    core::FakeClock clock;
    const core::MonoTime end = clock.Mono() + c.budget;
    ScriptedPrinter p;
    p.script.assign(c.script.begin(), c.script.end());
    Attempt a = printer::PrintRetryingBusy(
        core::Context(), p, printer::Profile{}, "x", true,
        [&] { return std::chrono::duration_cast<Millis>(end - clock.Mono()); }, clock.SleepFn());
    EXPECT_EQ(p.prints, c.prints) << c.name;
    EXPECT_EQ(clock.Sleeps(), c.sleeps) << c.name;
    EXPECT_EQ(a.Result.Code, c.code) << c.name;
  }
}

TEST(PrintRetryingBusy, CancelDuringPauseReturnsLastAttempt) {
  ScriptedPrinter p;
  p.script = {failure("unreachable")};
  auto [ctx, cancel] = core::WithCancel(core::Context());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(50));
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  // The real pause (1 s) is cut short by the cancellation.
  Attempt a =
      printer::PrintRetryingBusy(ctx, p, printer::Profile{}, "x", false, [] { return Millis(60'000); });
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  EXPECT_EQ(p.prints, 1);
  EXPECT_EQ(a.Result.Code, "unreachable");
  EXPECT_LT(took, std::chrono::seconds(1));
}

// While it refuses, the simulator's port is free; when another program takes
// it, accepting again fails at once (still refusing) instead of hanging.
TEST(Simulator, PortTakenWhileRefusingIsAnErrorNotAHang) {
  escpos::SimOptions o;
  o.Listen = "127.0.0.3:0";
  o.StartRefusing = true;
  auto sim = startSim(o);
  ASSERT_TRUE(sim);
  auto taken = net::TcpListener::Listen(sim->Address());
  ASSERT_TRUE(taken) << taken.error().Text();
  core::Error err = sim->SetRefusing(false);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("listen again on " + sim->Address() + ": ")) << err.Text();
  ASSERT_OK((*taken)->Close());
  ASSERT_OK(sim->SetRefusing(false));
  auto conn = net::DialTCP(core::Context(), sim->Address(), Millis(5000));
  ASSERT_TRUE(conn) << conn.error().Text();
  ASSERT_OK((*conn)->Close());
}

// Faults switched on while the simulator runs: a printer that accepts nothing
// (the kernel's backlog takes the bytes, nobody answers) and serves the
// waiting connection once it accepts again; a reset after n bytes.
TEST(Simulator, FaultsSwitchedWhileRunning) {
  auto sim = startSim();
  sim->SetAccepting(false);
  auto conn = net::DialTCP(core::Context(), sim->Address(), Millis(5000));
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_OK((*conn)->Write(std::string("\x10\x04\x01", 3) + kTicket).err);
  uint8_t b[1];
  (*conn)->SetReadDeadline(std::chrono::steady_clock::now() + milliseconds(300));
  EXPECT_TRUE(core::Is((*conn)->Read(b).err, net::ErrDeadline));
  EXPECT_EQ(sim->Connections(), 0);
  sim->SetAccepting(true);
  (*conn)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  EXPECT_EQ((*conn)->Read(b).n, 1u);  // the status request is answered now
  EXPECT_OK((*conn)->CloseWrite());
  ASSERT_TRUE(sim->WaitTickets(1, std::chrono::seconds(10)));
  EXPECT_EQ(sim->Tickets()[0].Raw, kTicket);
  EXPECT_FALSE(sim->Tickets()[0].Reset);

  sim->SetResetAfter(5);
  conn = net::DialTCP(core::Context(), sim->Address(), Millis(5000));
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_OK((*conn)->Write(kTicket).err);
  ASSERT_TRUE(sim->WaitTickets(2, std::chrono::seconds(10)));
  EXPECT_EQ(sim->Tickets()[1].Raw, kTicket.substr(0, 5));
  EXPECT_TRUE(sim->Tickets()[1].Reset);
}

TEST(PrintRetryingBusy, BusyPrinterOverTheWire) {
  // Refused connections are retried with pauses 1 s, 2 s; the printer takes
  // connections again during the second pause and the ticket prints once.
  escpos::SimOptions o;
  o.StartRefusing = true;
  auto sim = startSim(o);
  Fixture f;
  core::FakeClock clock;
  const core::MonoTime end = clock.Mono() + Millis(60'000);
  auto fake = clock.SleepFn();
  int pauses = 0;
  core::SleepFunc sleep = [&](const core::Context& ctx, Millis d) {
    if (++pauses == 2) {
      EXPECT_OK(sim->SetRefusing(false));
    }
    return fake(ctx, d);
  };
  Attempt a = printer::PrintRetryingBusy(
      core::Context(), f.p, f.profile(sim->Address()), kTicket, true,
      [&] { return std::chrono::duration_cast<Millis>(end - clock.Mono()); }, sleep);
  EXPECT_TRUE(a.Result.OK()) << a.Result.Message;
  EXPECT_TRUE(a.Written);
  EXPECT_EQ(f.dials.load(), 3);
  EXPECT_EQ(clock.Sleeps(), (std::vector<Millis>{Millis(1000), Millis(2000)}));
  ASSERT_TRUE(sim->WaitTickets(1, std::chrono::seconds(10)));
  EXPECT_EQ(sim->Connections(), 1);
  EXPECT_EQ(sim->Tickets().size(), 1u);

  // A refusing printer with a 2.5 s budget is tried twice.
  ASSERT_OK(sim->SetRefusing(true));
  core::FakeClock clock2;
  const core::MonoTime end2 = clock2.Mono() + Millis(2500);
  f.dials = 0;
  a = printer::PrintRetryingBusy(
      core::Context(), f.p, f.profile(sim->Address()), kTicket, true,
      [&] { return std::chrono::duration_cast<Millis>(end2 - clock2.Mono()); }, clock2.SleepFn());
  EXPECT_EQ(a.Result.Code, "unreachable");
  EXPECT_FALSE(a.Written);
  EXPECT_EQ(f.dials.load(), 2);
  EXPECT_EQ(clock2.Sleeps(), (std::vector<Millis>{Millis(1000)}));
}

TEST(SleepContext, Durations) {
  EXPECT_TRUE(printer::SleepContext(core::Context(), Millis(0)));
  EXPECT_TRUE(printer::SleepContext(core::Context(), Millis(-5)));
  EXPECT_TRUE(printer::SleepContext(core::Context(), Millis(5)));
  auto [ctx, cancel] = core::WithCancel(core::Context());
  cancel();
  EXPECT_FALSE(printer::SleepContext(ctx, Millis(0)));
  EXPECT_FALSE(printer::SleepContext(ctx, Millis(60'000)));
}

TEST(Locks, OneLockPerAddress) {
  printer::Locks locks;
  core::Signal held, release;
  std::thread holder([&] {
    locks.With("192.168.1.20", [&] {
      held.Fire();
      release.WaitFor(core::Context(), std::chrono::seconds(10));
    });
  });
  ASSERT_TRUE(held.WaitFor(core::Context(), std::chrono::seconds(5)));
  bool ran = false;
  EXPECT_FALSE(locks.TryWith(" 192.168.001.020:9100 ", [&] { ran = true; }));
  EXPECT_FALSE(ran);
  // Another printer is not held up.
  EXPECT_TRUE(locks.TryWith("192.168.1.20:9101", [&] { ran = true; }));
  EXPECT_TRUE(ran);
  EXPECT_EQ(locks.With("192.168.1.21", [] { return 7; }), 7);
  release.Fire();
  holder.join();
  EXPECT_TRUE(locks.TryWith("192.168.1.20:9100", [] {}));
  EXPECT_EQ(locks.Size(), 3u);

  // Released on an unexpected way out too.
  EXPECT_THROW(locks.With("10.0.0.1", [] { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_TRUE(locks.TryWith("10.0.0.1:9100", [] {}));
}

TEST(Locks, PrintsSerialisePerPrinter) {
  auto simA = startSim();
  auto simB = startSim();
  Fixture f;
  // The same printer written another way.
  auto hp = printer::ParseHostPort(simA->Address());
  std::string otherForm = "127.000.000.001:" + std::to_string(hp->Port);

  core::Signal held, release;
  std::thread holder([&] {
    f.locks->With(simA->Address(), [&] {
      held.Fire();
      release.WaitFor(core::Context(), std::chrono::seconds(10));
    });
  });
  ASSERT_TRUE(held.WaitFor(core::Context(), std::chrono::seconds(5)));
  auto printA = std::async(std::launch::async, [&] {
    return f.p.Print(core::Context(), f.profile(otherForm), kTicket, false, nullptr);
  });
  // A different printer prints while A's lock is held.
  Attempt b = f.p.Print(core::Context(), f.profile(simB->Address()), kTicket, false, nullptr);
  EXPECT_TRUE(b.Result.OK());
  EXPECT_EQ(printA.wait_for(milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(simA->Connections(), 0);
  release.Fire();
  holder.join();
  EXPECT_TRUE(printA.get().Result.OK());
  EXPECT_EQ(simA->Connections(), 1);
}

}  // namespace
