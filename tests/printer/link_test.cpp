/*
 * Tests the printer link from the bytes up: first the pure functions that turn status and info
 * bytes into values, then the same logic over a real loopback socket, then the mapping of failures
 * to codes and Spanish messages. The socket tests share one path: set the simulator's options,
 * start it, open a link to its address, act through the link, then read back what the simulator
 * recorded. Where those records are compared, the link is closed and the simulator waited for
 * first, because it works on its own side of the connection and may lag behind the client.
 */
#include "src/printer/link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>

#include "tests/support/expect_ok.h"
#include "tools/escpos-printer-sim/escpos_sim.h"

namespace {

using printer::Millis;
using std::chrono::milliseconds;

// A failed start is recorded as a test failure but does not end the test. It hands back null, so a
// caller has to check the pointer before using it.
std::unique_ptr<escpos::Simulator> startSim(escpos::SimOptions opts = {}) {
  auto s = escpos::Simulator::Start(std::move(opts));
  EXPECT_TRUE(s) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

// Dials for real, with 2000 ms as the time given to OpenLan. As with startSim, failure is recorded
// and null returned, so the caller decides whether to stop.
std::unique_ptr<printer::Link> open(const std::string& addr, printer::LinkOptions opts = {}) {
  auto l = printer::OpenLan(core::Context(), printer::DefaultDialer(), addr, Millis(2000), std::move(opts));
  EXPECT_TRUE(l) << l.error().Text();
  return l ? std::move(*l) : nullptr;
}

// An address on loopback where nothing listens.
std::string closedPort() {
  // Port 0 lets the system choose a free port. The address has to be read while the listener is
  // still open, and closing it is what makes a later connect get refused.
  auto l = net::TcpListener::Listen("127.0.0.2:0");
  std::string addr = (*l)->Addr();
  EXPECT_OK((*l)->Close());
  return addr;
}

// Finds the IOError inside a wrapped error. When there is none, the expectation fails and a static
// empty IOError is returned, so the caller's next comparison fails too instead of dereferencing
// null. The reference can point into what err holds, so err must stay alive while it is used.
const printer::IOError& ioOf(const core::Error& err) {
  static const printer::IOError none("", "");
  auto* io = core::As<printer::IOError>(err);
  EXPECT_NE(io, nullptr) << err.Text();
  return io ? *io : none;
}

const core::WallTime kAt = core::FromUnixMs(1'741'356'309'120);

// Each flag is one or two bits on top of the resting value 0x12. In the printer byte, 0x1A adds
// 0x08 for offline. In the cause byte, 0x16 adds 0x04 for an open cover, 0x32 adds 0x20 for paper
// end and 0x52 adds 0x40 for an error. In the paper byte, 0x1E adds 0x0C for near end and 0x72
// adds 0x60 for paper end.
TEST(InterpretStatus, Bits) {
  using B = std::optional<uint8_t>;
  // An empty optional stands for a reply that did not arrive, which is a different case from an
  // invalid byte such as 0xFF.
  const B none;
  struct Case {
    const char* name;
    B st, cause, paper;
    bool supported;
    // Three states: true, false, or empty for not known. A missing or invalid byte must leave its
    // flags empty, not false, or the caller would be told that paper is present when nobody said
    // so.
    std::optional<bool> paperOut, nearEnd, coverOpen;
    // Only one error is reported even if several conditions hold. With cause 0x16 and paper 0x72
    // the cover flag is still true, but the error is paper_out, so paper wins over cover.
    const char* error;
  } cases[] = {
      {"no printer byte", none, B(0x12), B(0x72), false, {}, {}, {}, ""},
      {"all clean", B(0x12), B(0x12), B(0x12), true, false, false, false, ""},
      {"paper end", B(0x12), B(0x12), B(0x72), true, true, false, false, "paper_out"},
      {"near end", B(0x12), B(0x12), B(0x1E), true, false, true, false, ""},
      {"cover open", B(0x12), B(0x16), B(0x12), true, false, false, true, "cover_open"},
      {"cover open and paper end", B(0x12), B(0x16), B(0x72), true, true, false, true, "paper_out"},
      {"offline bit", B(0x1A), B(0x12), B(0x12), true, false, false, false, "offline"},
      {"error bit of cause", B(0x12), B(0x52), B(0x12), true, false, false, false, "offline"},
      {"paper end from cause only", B(0x12), B(0x32), none, true, true, {}, false, "paper_out"},
      {"only printer byte", B(0x12), none, none, true, {}, {}, {}, ""},
      {"0xFF printer byte", B(0xFF), B(0x12), B(0x12), false, {}, {}, {}, ""},
      {"0x00 printer byte", B(0x00), B(0x12), B(0x12), false, {}, {}, {}, ""},
      {"invalid paper byte", B(0x12), B(0x12), B(0xFF), true, {}, {}, false, ""},
      {"invalid cause byte", B(0x1A), B(0x00), B(0x12), true, false, false, {}, "offline"},
  };
  for (const auto& c : cases) {
    printer::Status s = printer::InterpretStatus(c.st, c.cause, c.paper, kAt);
    // Online holds in all rows, even for 0x1A, whose error is "offline". It says that the printer
    // was reached, while the printer's own offline state goes into Error.
    EXPECT_TRUE(s.Online) << c.name;
    // Support hangs on the printer byte alone. Without a valid one the other two are ignored: the
    // first row has paper byte 0x72, yet paperOut stays empty.
    EXPECT_EQ(s.StatusSupported, c.supported) << c.name;
    EXPECT_EQ(s.PaperOut, c.paperOut) << c.name;
    EXPECT_EQ(s.PaperNearEnd, c.nearEnd) << c.name;
    EXPECT_EQ(s.CoverOpen, c.coverOpen) << c.name;
    EXPECT_EQ(s.Error, c.error) << c.name;
    EXPECT_EQ(s.CheckedAt, kAt) << c.name;
  }
}

TEST(InfoReply, ParseAndComplete) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    // Held as std::string, and written with the s suffix where a NUL occurs, because a plain
    // literal would be cut at its first NUL and the terminator under test would be lost.
    std::string bytes;
    const char* text;
    bool complete;
  } cases[] = {
      {"plain", "_TM-T20III\0"s, "TM-T20III", true},
      {"empty", "", "", false},
      {"no underscore", "TM-T20\0"s, "TM-T20", false},
      {"after nul ignored", "_EPSON\0garbage"s, "EPSON", true},
      {"control bytes first", "_\x01\x02 EPSON \0"s, "EPSON", true},
      {"control byte ends text", "_EPS\x01ON\0"s, "EPS", true},
      {"junk before underscore", "\xff\x12_Star\0"s, "Star", true},
      {"nul before underscore only", "\0_abc"s, "abc", false},
      {"high bytes skipped then kept", "_\xe9\xe9Model 1\xe9"s, "Model 1", false},
      {"only junk", "\x01\x02\x03"s, "", false},
      {"second underscore kept", "_a_b\0"s, "a_b", true},
  };
  for (const auto& c : cases) {
    // Text and completeness are judged separately. "TM-T20" plus NUL gives its text but is not
    // complete, since completeness needs an underscore with a NUL after it. A NUL that comes
    // before the underscore does not count.
    EXPECT_EQ(printer::ParseInfoReply(c.bytes), c.text) << c.name;
    EXPECT_EQ(printer::IsInfoReplyComplete(c.bytes), c.complete) << c.name;
  }
}

// The request lists pin the order 1, 2, 4 and the early stop: if request 1 gets no answer or an
// invalid one, 2 and 4 are not sent. That spares a printer without status support two more waits.
TEST(Link, StatusOverTheWire) {
  struct Case {
    const char* name;
    // Maps a status request number to the byte sent back. A number that is not in the map gets no
    // reply.
    std::map<int, uint8_t> replies;
    std::string greeting;
    bool supported;
    const char* error;
    std::vector<std::string> requests;
  } cases[] = {
      {"never answers", {}, "", false, "", {"status 1"}},
      {"clean", {{1, 0x12}, {2, 0x12}, {4, 0x12}}, "", true, "", {"status 1", "status 2", "status 4"}},
      {"paper end",
       {{1, 0x12}, {2, 0x12}, {4, 0x72}},
       "",
       true,
       "paper_out",
       {"status 1", "status 2", "status 4"}},
      {"0xFF answer", {{1, 0xFF}, {2, 0x12}, {4, 0x12}}, "", false, "", {"status 1"}},
      {"0x00 answer", {{1, 0x00}}, "", false, "", {"status 1"}},
      // Junk the printer sent on its own is drained, not taken as a reply.
      {"stray input",
       {{1, 0x12}, {2, 0x16}, {4, 0x12}},
       std::string("\xff\xff\x00\x12\x72", 5),
       true,
       "cover_open",
       {"status 1", "status 2", "status 4"}},
  };
  for (const auto& c : cases) {
    escpos::SimOptions o;
    o.StatusReplies = c.replies;
    // The stray greeting is built with an explicit length of 5 because its third byte is NUL. It
    // ends in 0x12 and 0x72, which would pass as valid replies, so a missing drain would show up
    // as a wrong error instead of cover_open.
    o.Greeting = c.greeting;
    auto sim = startSim(o);
    ASSERT_TRUE(sim);
    auto link = open(sim->Address());
    ASSERT_TRUE(link);
    // Waiting for input needs the connection itself, which is reached by casting the link to
    // lanLink. The cast is unchecked and holds only while OpenLan returns that type.
    if (!c.greeting.empty()) {
      // Let the junk arrive before the request goes out.
      ASSERT_TRUE(static_cast<printer::lanLink&>(*link).conn->WaitReadable(std::chrono::steady_clock::now() +
                                                                           std::chrono::seconds(10)))
          << c.name;
    }
    auto s = printer::QueryStatus(*link, kAt);
    ASSERT_TRUE(s) << c.name;
    EXPECT_TRUE(s->Online) << c.name;
    EXPECT_EQ(s->StatusSupported, c.supported) << c.name;
    EXPECT_EQ(s->Error, c.error) << c.name;
    EXPECT_OK(link->Close());
    // The request list is compared only after the simulator has seen the close, when no further
    // request can be added to it.
    ASSERT_TRUE(sim->WaitClosed(1, std::chrono::seconds(10)));
    EXPECT_EQ(sim->Requests(), c.requests) << c.name;
  }
}

TEST(Link, StatusByteWriteFailureIsAnError) {
  escpos::SimOptions o;
  o.CloseAfter = 0;  // resets the connection at once
  auto sim = startSim(o);
  ASSERT_TRUE(sim);
  auto link = open(sim->Address());
  ASSERT_TRUE(link);
  ASSERT_TRUE(sim->WaitClosed(1, std::chrono::seconds(10)));
  // Gives the reset time to reach the local socket after the simulator has closed its side.
  std::this_thread::sleep_for(milliseconds(50));
  // The first write may still be taken by the local socket; the reset shows
  // by the second at the latest.
  core::Error err;
  for (int i = 0; i < 3 && !err; ++i) {
    auto r = printer::StatusByte(*link, 1, Millis(50));
    if (!r) err = r.error();
  }
  // A silent printer is a normal result for a status query, but a broken connection has to come
  // back as an error. The loop ends at the first one.
  ASSERT_TRUE(err);
  EXPECT_EQ(ioOf(err).Code, "unreachable");
  EXPECT_EQ(ioOf(err).Message, "Se cortó la conexión con la impresora");
}

TEST(Link, Identity) {
  {
    auto sim = startSim();
    auto link = open(sim->Address());
    EXPECT_EQ(printer::QueryIdentity(*link), (printer::LinkIdentity{"EPSON", "TM-T20III", "X5E1234567"}));
  }
  {
    // No maker and no model: the serial is not even asked for.
    escpos::SimOptions o;
    // Only 0x44, the serial, has an answer. The requests below are logged in decimal: 66 is 0x42,
    // the maker, and 67 is 0x43, the model. A request 68 would mean the serial was asked for.
    o.InfoReplies = {{0x44, "SERIAL"}};
    auto sim = startSim(o);
    auto link = open(sim->Address());
    EXPECT_EQ(printer::QueryIdentity(*link), printer::LinkIdentity{});
    EXPECT_OK(link->Close());
    ASSERT_TRUE(sim->WaitClosed(1, std::chrono::seconds(10)));
    EXPECT_EQ(sim->Requests(), (std::vector<std::string>{"info 66", "info 67"}));
  }
  {
    // A reply that never ends stops the reading after 256 bytes.
    escpos::SimOptions o;
    o.InfoRaw = std::string(4000, 'A');
    auto sim = startSim(o);
    auto link = open(sim->Address());
    std::string model = printer::QueryInfo(*link, printer::kInfoModel, printer::kInfoReplyTimeout);
    // The limit is checked between reads, so the last read may overshoot it. The test allows up to
    // 64 bytes more, 320 in all, out of the 4000 sent.
    EXPECT_GT(model.size(), 256u);
    EXPECT_LE(model.size(), 256u + 64u);
    EXPECT_EQ(model.find_first_not_of('A'), std::string::npos);
  }
  {
    // Garbage instead of an answer gives no text, never a crash.
    escpos::SimOptions o;
    // The explicit length keeps the NUL in the fourth place and the byte after it.
    o.InfoRaw = std::string("\x01\x02\xff\x00\x7f", 5);
    auto sim = startSim(o);
    auto link = open(sim->Address());
    EXPECT_EQ(printer::QueryInfo(*link, printer::kInfoManufacturer, printer::kInfoReplyTimeout), "");
  }
}

TEST(Link, WritesInPieces) {
  escpos::SimOptions o;
  o.StatusReplies.clear();
  auto sim = startSim(o);
  std::vector<size_t> pieces;
  printer::LinkOptions lo;
  // The callback holds a reference to pieces, so the vector is declared before the link and
  // outlives it.
  lo.onPiece = [&](size_t n) { pieces.push_back(n); };
  auto link = open(sim->Address(), lo);
  std::string ticket(10'000, 'x');
  for (size_t i = 0; i < ticket.size(); i += 97) ticket[i] = '\n';
  EXPECT_OK(link->Write(ticket));
  // 10,000 bytes split at 4096 give 4096 + 4096 + 1808. The comparison of Raw further down shows
  // that the pieces join up again without loss or reordering.
  EXPECT_EQ(pieces, (std::vector<size_t>{4096, 4096, 1808}));
  EXPECT_OK(link->Close());
  ASSERT_TRUE(sim->WaitTickets(1, std::chrono::seconds(10)));
  EXPECT_EQ(sim->Tickets()[0].Raw, ticket);
}

TEST(Link, StuckPrinterFailsAfterNoProgress) {
  escpos::SimOptions o;
  o.StopReadingAfter = 1000;
  o.ReceiveBuffer = 4096;
  auto sim = startSim(o);
  printer::LinkOptions lo;
  lo.noProgress = Millis(200);
  auto link = open(sim->Address(), lo);
  // 32 MiB is far more than the socket buffers on both sides hold, so the write has to block once
  // the simulator stops reading at 1000 bytes. Only then can the 200 ms without progress run out.
  auto err = link->Write(std::string(32 << 20, 'x'));
  ASSERT_TRUE(err);
  EXPECT_EQ(ioOf(err).Code, "offline");
  EXPECT_EQ(err.Text(), "La impresora dejó de recibir el ticket. Revisá el papel y que esté prendida.");
  // The deadline must remain findable under the user-facing message, so the IOError has to keep
  // its cause.
  EXPECT_TRUE(core::Is(err, net::ErrDeadline));
}

TEST(Link, ConnectionDroppedMidWrite) {
  escpos::SimOptions o;
  o.CloseAfter = 5000;
  auto sim = startSim(o);
  auto link = open(sim->Address());
  // The size matters here too: a short ticket could fit in the local buffer and be reported as
  // written before the reset arrives.
  auto err = link->Write(std::string(32 << 20, 'x'));
  ASSERT_TRUE(err);
  EXPECT_EQ(ioOf(err).Code, "unreachable");
  EXPECT_EQ(err.Text(), "Se cortó la conexión con la impresora");
  EXPECT_TRUE(ioOf(err).Err);
}

TEST(Link, OpenFailures) {
  std::atomic<int> dials{0};
  // Counts the calls and passes them on to the real dialer, so the test can tell an address
  // refused up front from a connection that failed.
  printer::Dialer counting = [&](const core::Context& ctx, std::string_view a, Millis t) {
    ++dials;
    return net::DialTCP(ctx, a, t);
  };
  for (const char* bad : {"printer.local", "printer.local:9100", "", "10.0.0.1:0", "1.2.3"}) {
    auto l = printer::OpenLan(core::Context(), counting, bad, Millis(500));
    ASSERT_FALSE(l) << bad;
    EXPECT_EQ(ioOf(l.error()).Code, "unknown") << bad;
    EXPECT_EQ(l.error().Text(), "Dirección IP inválida") << bad;
    // A malformed address carries no underlying cause, because nothing was tried.
    EXPECT_OK(ioOf(l.error()).Err) << bad;
  }
  EXPECT_EQ(dials.load(), 0);

  auto refused = printer::OpenLan(core::Context(), counting, closedPort(), Millis(500));
  ASSERT_FALSE(refused);
  EXPECT_EQ(ioOf(refused.error()).Code, "unreachable");
  EXPECT_EQ(refused.error().Text(), "No se pudo conectar con la impresora");
  EXPECT_EQ(net::ErrnoOf(refused.error()), ECONNREFUSED);
  // One attempt exactly: OpenLan does not retry a refused connection.
  EXPECT_EQ(dials.load(), 1);

  // Leading zeros are dialled normalised, never as written (octal to some).
  std::string dialled;
  printer::Dialer recording = [&](const core::Context&, std::string_view a,
                                  Millis) -> core::Result<net::Conn> {
    dialled = std::string(a);
    return core::Fail(core::Make<net::ErrnoError>(ECONNREFUSED));
  };
  EXPECT_FALSE(printer::OpenLan(core::Context(), recording, " 010.000.001.020 ", Millis(500)));
  // Spaces are trimmed, each octet is read as decimal and the default port 9100 is added. Read as
  // octal, 010 and 020 would be 8 and 16, which is another host.
  EXPECT_EQ(dialled, "10.0.1.20:9100");
}

TEST(Link, ConnectErrorClassification) {
  // Wraps a cause as a failed dial would, so the classification has to look through the wrapper
  // instead of at the outermost error.
  auto op = [](core::Error cause) { return core::Make<net::OpError>("dial tcp", "10.0.0.9:9100", 0, cause); };
  auto errno_ = [&](int e) { return op(core::Make<net::ErrnoError>(e)); };
  struct Case {
    const char* name;
    core::Error err;
    const char* code;
    const char* message;
  } cases[] = {
      {"i/o deadline", op(net::ErrDeadline), "timeout", "La impresora no respondió"},
      {"context deadline", core::Wrap("dial", core::DeadlineExceeded), "timeout",
       "La impresora no respondió"},
      {"ETIMEDOUT", errno_(ETIMEDOUT), "timeout", "La impresora no respondió"},
      {"host unreachable", errno_(EHOSTUNREACH), "unreachable", "La impresora no está en esta red"},
      {"network unreachable", errno_(ENETUNREACH), "unreachable", "La impresora no está en esta red"},
      {"refused", errno_(ECONNREFUSED), "unreachable", "No se pudo conectar con la impresora"},
      {"cancelled", op(core::Canceled), "unreachable", "No se pudo conectar con la impresora"},
  };
  for (const auto& c : cases) {
    core::Error e = printer::connectError(c.err);
    EXPECT_EQ(ioOf(e).Code, c.code) << c.name;
    EXPECT_EQ(e.Text(), c.message) << c.name;
    // The original error stays directly below the new one, so the low-level detail is not lost
    // behind the translated message.
    EXPECT_EQ(e.Unwrap(), c.err) << c.name;
  }
}

}  // namespace
