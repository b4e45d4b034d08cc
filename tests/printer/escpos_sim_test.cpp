// The printer simulator as a client sees it over a loopback socket: which
// requests it answers, when the in-order replies come, how fast it prints,
// and what paper end and a power cycle do to its buffer.
#include "tools/escpos-printer-sim/escpos_sim.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "src/net/conn.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace std::string_literals;

std::unique_ptr<escpos::Simulator> startSim(escpos::SimOptions opts = {}) {
  auto s = escpos::Simulator::Start(std::move(opts));
  EXPECT_TRUE(s) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

const std::string kDleEot1 = "\x10\x04\x01"s, kDleEot2 = "\x10\x04\x02"s, kDleEot4 = "\x10\x04\x04"s;
const std::string kGsR1 = "\x1d\x72\x01"s;
std::string processID(std::string_view id) { return "\x1d\x28\x48\x06\x00\x30\x30"s + std::string(id); }
std::string idReply(std::string_view id) { return "\x37\x22"s + std::string(id) + '\0'; }
// n lines of text: n * 4.23 mm of paper.
std::string lines(int n, std::string_view word = "Milanesa") {
  std::string s;
  for (int i = 0; i < n; ++i) s += std::string(word) + " " + std::to_string(i) + "\n";
  return s;
}

class Client {
 public:
  explicit Client(const std::string& addr) {
    auto c = net::DialTCP(core::Context(), addr, milliseconds(2000));
    EXPECT_TRUE(c) << c.error().Text();
    if (c) c_ = std::move(*c);
  }
  void Send(std::string_view b) {
    c_->SetWriteDeadline(Clock::now() + milliseconds(2000));
    auto r = c_->Write(b);
    EXPECT_TRUE(r.err.ok()) << r.err.Text();
  }
  // What came within the wait, up to n bytes.
  std::string Read(size_t n, milliseconds wait) {
    std::string got;
    const auto until = Clock::now() + wait;
    while (got.size() < n) {
      c_->SetReadDeadline(until);
      uint8_t b[64];
      auto r = c_->Read(std::span<uint8_t>(b, std::min(n - got.size(), sizeof b)));
      got.append(reinterpret_cast<const char*>(b), r.n);
      if (r.err) {
        end_ = r.err;
        break;
      }
    }
    return got;
  }
  // The error that ended the last Read (empty when it got its bytes).
  const core::Error& End() const { return end_; }
  void Close() { (void)c_->Close(); }

 private:
  net::Conn c_;
  core::Error end_;
};

// The replies a client gets and what reaches the paper, request by request.
TEST(EscposSim, RepliesAndWhatIsPrinted) {
  struct Case {
    const char* name;
    bool transmit, processID, nearEnd;
    std::string send;
    std::string replies;  // in the order they must come
    std::string raw;      // on paper
    std::vector<std::string> requests;
  };
  const std::string t = lines(3);
  const Case cases[] = {
      {"process ID after the ticket",
       true,
       true,
       false,
       t + processID("AB12"),
       idReply("AB12"),
       t,
       {"processid AB12"}},
      {"transmit status after the ticket", true, true, false, t + kGsR1, "\x00"s, t, {"transmit 1"}},
      {"paper near end, in real-time and transmit status",
       true,
       true,
       true,
       kDleEot4 + t + kGsR1,
       "\x1e\x03"s,
       t,
       {"status 4", "transmit 1"}},
      {"drawer status (GS r 2)", true, true, false, t + "\x1d\x72\x02"s, "\x00"s, t, {"transmit 2"}},
      // Dropped with its byte: nothing answers and nothing is printed.
      {"no GS r: dropped silently",
       false,
       true,
       false,
       t + kGsR1 + t + kDleEot1,
       "\x12"s,
       t + t,
       {"transmit 1", "status 1"}},
      {"no GS ( H: the ID printed as text",
       true,
       false,
       false,
       t + processID("Zq9!") + kDleEot1,
       "\x12"s,
       t + "H00Zq9!",
       {"processid Zq9!", "status 1"}},
      {"requests between tickets split the data",
       true,
       true,
       false,
       t + kGsR1 + t + processID("0000") + t,
       "\x00"s + idReply("0000"),
       t + t + t,
       {"transmit 1", "processid 0000"}},
      {"another GS ( H function is neither answered nor printed",
       true,
       true,
       false,
       t + "\x1d\x28\x48\x03\x00\x31\x30\x30"s + kDleEot1,
       "\x12"s,
       t,
       {"processid fn 49", "status 1"}},
  };
  for (const Case& c : cases) {
    escpos::SimOptions o;
    o.TransmitStatus = c.transmit;
    o.ProcessID = c.processID;
    auto sim = startSim(o);
    sim->SetPaperNearEnd(c.nearEnd);
    Client cl(sim->Address());
    // Byte by byte too: requests cut across reads are still requests.
    for (size_t i = 0; i < c.send.size(); i += 7) cl.Send(std::string_view(c.send).substr(i, 7));
    EXPECT_EQ(cl.Read(c.replies.size(), milliseconds(5000)), c.replies) << c.name;
    // Nothing more comes.
    EXPECT_EQ(cl.Read(1, milliseconds(200)), "") << c.name;
    cl.Close();
    ASSERT_TRUE(sim->WaitTickets(1, milliseconds(5000))) << c.name;
    EXPECT_EQ(sim->Tickets()[0].Raw, c.raw) << c.name;
    EXPECT_EQ(sim->Requests(), c.requests) << c.name;
  }
}

TEST(EscposSim, PaperLengthOfBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    double mm;
  };
  const Case cases[] = {
      {"text without a line feed", "Total $ 1.500", 0},
      {"three lines", "a\nb\nc\n", 3 * 4.23},
      {"form feed", "a\x0c", 4.23},
      {"ESC d 5 feeds five lines", "\x1b\x64\x05", 5 * 4.23},
      {"ESC J 80 feeds 80 dots", "\x1b\x4a\x50", 10},
      {"cut with a 40-dot feed", "\x1d\x56\x41\x28", 5},
      {"plain cut", "\x1d\x56\x00", 0},
      // 2 bytes wide, 16 rows: 2 mm; the image bytes themselves hold 0x0A.
      {"raster image by its rows", "\x1d\x76\x30\x00\x02\x00\x10\x00"s + std::string(32, '\n'), 2},
      {"a style command's parameter is not a line feed", "\x1b\x21\x0a", 0},
  };
  for (const Case& c : cases) EXPECT_NEAR(escpos::PaperMm(c.bytes), c.mm, 1e-9) << c.name;
}

// At a set speed the replies in order wait for the paper; real-time ones do
// not, and a ticket is on paper only once its lines have gone through.
TEST(EscposSim, PrintsAtItsSpeed) {
  escpos::SimOptions o;
  o.MmPerSecond = 100;
  auto sim = startSim(o);
  const std::string t = lines(10);  // 42.3 mm: 423 ms
  const auto printing = milliseconds(423);
  struct Case {
    const char* name;
    std::string request, reply;
  };
  const Case cases[] = {{"process ID", processID("Ab3d"), idReply("Ab3d")},
                        {"transmit status", kGsR1, "\x00"s}};
  size_t tickets = 0;
  for (const Case& c : cases) {
    Client cl(sim->Address());
    const auto sent = Clock::now();
    cl.Send(t + c.request + kDleEot1);
    EXPECT_EQ(cl.Read(1, milliseconds(2000)), "\x12") << c.name;
    EXPECT_LT(Clock::now() - sent, printing) << c.name << ": the real-time reply waited for the paper";
    EXPECT_GT(sim->Buffered(), 0u) << c.name;
    EXPECT_EQ(cl.Read(c.reply.size(), milliseconds(5000)), c.reply) << c.name;
    EXPECT_GE(Clock::now() - sent, printing) << c.name << ": replied before the lines were printed";
    EXPECT_EQ(sim->Buffered(), 0u) << c.name;
    cl.Close();
    ASSERT_TRUE(sim->WaitTickets(++tickets, milliseconds(5000))) << c.name;
    const escpos::Ticket got = sim->Tickets().back();
    EXPECT_EQ(got.Raw, t) << c.name;
    EXPECT_GE(got.PrintedAt - sent, printing) << c.name;
  }

  // A connection that ends before its ticket is printed: the ticket is
  // complete later, when its last line is out.
  Client cl(sim->Address());
  const auto sent = Clock::now();
  cl.Send(t);
  cl.Close();
  ASSERT_TRUE(sim->WaitClosed(3, milliseconds(5000)));
  EXPECT_EQ(sim->Tickets().size(), tickets) << "complete before it was printed";
  ASSERT_TRUE(sim->WaitSettled(milliseconds(5000)));
  ASSERT_EQ(sim->Tickets().size(), tickets + 1);
  EXPECT_EQ(sim->Tickets().back().Raw, t);
  EXPECT_GE(sim->Tickets().back().PrintedAt - sent, printing);
  EXPECT_LT(sim->Tickets().back().EndedAt, sim->Tickets().back().PrintedAt);
}

// Paper end, now or after some paper: printing stops with the buffer kept and
// the in-order replies held, the status says so, and a refill finishes it.
TEST(EscposSim, PaperEndHoldsTheBufferUntilRefilled) {
  struct Case {
    const char* name;
    double speed;
    std::optional<double> endAfterMm;  // none: out from the start
    std::string printedBeforeRefill;
  };
  const std::string t = lines(6);  // 25.4 mm
  const Case cases[] = {
      {"out from the start", 0, std::nullopt, ""},
      {"ends mid-ticket, instant printer", 0, 10.0, lines(2)},
      {"ends mid-ticket, at a speed", 200, 10.0, lines(2)},
  };
  for (const Case& c : cases) {
    escpos::SimOptions o;
    o.MmPerSecond = c.speed;
    auto sim = startSim(o);
    if (c.endAfterMm) {
      sim->SetPaperEndAfter(c.endAfterMm);
    } else {
      sim->SetPaperOut(true);
    }
    Client cl(sim->Address());
    cl.Send(t + processID("wait") + kGsR1);
    // Two requests answered at once show the paper end; the held replies
    // do not come.
    auto deadline = Clock::now() + milliseconds(5000);
    while (!sim->PaperOut() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
    ASSERT_TRUE(sim->PaperOut()) << c.name;
    cl.Send(kDleEot1 + kDleEot2 + kDleEot4);
    EXPECT_EQ(cl.Read(3, milliseconds(2000)), "\x1a\x32\x72") << c.name;
    EXPECT_EQ(cl.Read(1, milliseconds(300)), "") << c.name << ": replied while out of paper";
    EXPECT_EQ(sim->Buffered(), t.size() - c.printedBeforeRefill.size()) << c.name;

    // The client gives up; the printer keeps what it took in.
    cl.Close();
    ASSERT_TRUE(sim->WaitClosed(1, milliseconds(5000))) << c.name;
    EXPECT_FALSE(sim->WaitSettled(milliseconds(200))) << c.name;
    EXPECT_TRUE(sim->Tickets().empty()) << c.name;

    const auto refilled = Clock::now();
    sim->SetPaperOut(false);
    ASSERT_TRUE(sim->WaitSettled(milliseconds(5000))) << c.name;
    ASSERT_EQ(sim->Tickets().size(), 1u) << c.name;
    EXPECT_EQ(sim->Tickets()[0].Raw, t) << c.name;
    EXPECT_GE(sim->Tickets()[0].PrintedAt, refilled) << c.name;
    EXPECT_FALSE(sim->PaperOut()) << c.name;

    // Fine again, for a new connection.
    Client next(sim->Address());
    next.Send(t + processID("next"));
    EXPECT_EQ(next.Read(7, milliseconds(5000)), idReply("next")) << c.name;
    next.Send(kDleEot2 + kDleEot4);
    EXPECT_EQ(next.Read(2, milliseconds(2000)), "\x12\x12") << c.name;
  }
}

// Of several process IDs waiting behind a paper end, only the latest is
// answered once the paper is back.
TEST(EscposSim, OnlyTheLatestWaitingProcessIDIsAnswered) {
  auto sim = startSim();
  sim->SetPaperOut(true);
  Client cl(sim->Address());
  cl.Send(lines(1) + processID("old1") + lines(1) + processID("new2") + kDleEot1);
  EXPECT_EQ(cl.Read(1, milliseconds(2000)), "\x1a");
  sim->SetPaperOut(false);
  EXPECT_EQ(cl.Read(7, milliseconds(5000)), idReply("new2"));
  EXPECT_EQ(cl.Read(1, milliseconds(300)), "");
}

// A power cycle loses what was not printed, resets every connection and
// never answers the process IDs that waited; the printer then works again.
TEST(EscposSim, PowerCycleLosesTheBuffer) {
  const std::string t = lines(6);  // 25.4 mm; at 20 mm/s two lines take 423 ms
  const std::string sent = t + processID("lost");
  struct Case {
    const char* name;
    double speed;
    bool paperOut, stuck;
    std::optional<size_t> stopReadingAfter;
    bool closedFirst;  // the client ended the connection before the power went
    size_t takenIn;    // bytes of the ticket the printer read before the power went
    int printedLines;
  };
  const Case cases[] = {
      {"held at paper end", 0, true, false, std::nullopt, false, t.size(), 0},
      {"held at paper end, connection over", 0, true, false, std::nullopt, true, t.size(), 0},
      {"half printed at a speed", 20, false, false, std::nullopt, false, t.size(), 2},
      {"half printed at a speed, connection over", 20, false, false, std::nullopt, true, t.size(), 2},
      {"stuck: the ticket waits in the socket", 0, false, true, std::nullopt, false, 0, 0},
      {"stopped reading after 3 bytes", 0, false, false, 3, false, 3, 0},
  };
  for (const Case& c : cases) {
    escpos::SimOptions o;
    o.MmPerSecond = c.speed;
    auto sim = startSim(o);
    sim->SetPaperOut(c.paperOut);
    sim->SetStuck(c.stuck);
    sim->SetStopReadingAfter(c.stopReadingAfter);
    Client cl(sim->Address());
    const auto start = Clock::now();
    cl.Send(sent);
    const size_t read = c.takenIn == t.size() ? sent.size() : c.takenIn;
    auto deadline = start + milliseconds(5000);
    while (sim->BytesReceived() < read && Clock::now() < deadline)
      std::this_thread::sleep_for(milliseconds(5));
    ASSERT_EQ(sim->BytesReceived(), read) << c.name;
    if (c.closedFirst) {
      cl.Close();
      ASSERT_TRUE(sim->WaitClosed(1, milliseconds(5000))) << c.name;
    }
    std::this_thread::sleep_until(start + milliseconds(c.speed > 0 ? 500 : 100));
    sim->PowerCycle();
    EXPECT_EQ(sim->PowerCycles(), 1) << c.name;
    if (!c.closedFirst) {
      // The connection ends with a reset, and no ID ever comes.
      EXPECT_EQ(cl.Read(7, milliseconds(3000)), "") << c.name;
      EXPECT_FALSE(cl.End().ok()) << c.name;
      EXPECT_FALSE(core::Is(cl.End(), net::ErrDeadline)) << c.name << ": still open";
    }
    ASSERT_TRUE(sim->WaitSettled(milliseconds(5000))) << c.name;
    if (c.takenIn == 0) {
      EXPECT_TRUE(sim->Tickets().empty()) << c.name;  // nothing taken in, nothing lost
    } else {
      ASSERT_EQ(sim->Tickets().size(), 1u) << c.name;
      const escpos::Ticket got = sim->Tickets()[0];
      EXPECT_EQ(got.Raw, lines(c.printedLines)) << c.name;
      EXPECT_EQ(got.Raw + got.Lost, t.substr(0, c.takenIn)) << c.name;
      EXPECT_TRUE(got.PowerCut) << c.name;
      EXPECT_FALSE(got.Reset) << c.name;
    }
    EXPECT_EQ(sim->Buffered(), 0u) << c.name;

    // Back on: a stuck printer reads again; the paper is as it was.
    sim->SetStopReadingAfter(std::nullopt);
    sim->SetPaperOut(false);
    Client next(sim->Address());
    next.Send(t + processID("back"));
    EXPECT_EQ(next.Read(7, milliseconds(5000)), idReply("back")) << c.name;
  }
}

}  // namespace
