/*
 * Plays a printer from a script and checks what AwaitConfirmation concludes about a ticket at each
 * confirmation level. A test sets onRequest on a ScriptLink; each Write passes the request to it
 * and queues the replies with a due time, and Read hands them out once due. Setting breakAt makes
 * the same link fail from that moment. The waits run on the real steady clock, so the delays in a
 * test must keep their order against the options from quick(). The last tests check process IDs,
 * paper length and the wait for a ticket's size.
 */
#include "src/printer/confirmation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <set>
#include <thread>

namespace {

using printer::Confirmation;
using printer::Confirms;
using printer::Millis;
using Clock = std::chrono::steady_clock;
using Kind = Confirmation::Kind;

// A link whose printer answers from a script: each request it is sent may
// queue reply bytes that arrive after a delay, as a real printer's would.
class ScriptLink : public printer::Link {
 public:
  struct Reply {
    Clock::time_point at;
    std::string bytes;
  };
  // Called with each request written; returns the replies to queue (delay, bytes).
  std::function<std::vector<std::pair<Millis, std::string>>(std::string_view)> onRequest;
  // The default, the largest time point, means the link never breaks.
  Clock::time_point breakAt = Clock::time_point::max();

  core::Error Close() override { return {}; }
  void DrainInput() override {}
  // Waits like a socket: returns bytes as soon as the front reply is due, or an empty string at
  // the timeout or on a break. Only the front is looked at, so a reply queued later with a shorter
  // delay waits behind it.
  std::string Read(size_t max, Millis timeout) override {
    const auto until = Clock::now() + timeout;
    for (;;) {
      // Tested on each pass, so a break cuts a Read short in the middle of its wait. Broken()
      // tells what the last Read saw; a failed Write alone does not set it.
      broken_ = Clock::now() >= breakAt;
      if (broken_) return {};
      if (!inbox_.empty() && inbox_.front().at <= Clock::now()) {
        // Bytes beyond max stay at the front for the next Read.
        std::string out = inbox_.front().bytes.substr(0, max);
        inbox_.front().bytes.erase(0, out.size());
        if (inbox_.front().bytes.empty()) inbox_.pop_front();
        return out;
      }
      if (Clock::now() >= until) return {};
      std::this_thread::sleep_for(Millis(2));
    }
  }
  core::Error Settle() override { return {}; }
  core::Error EndData() override { return {}; }
  core::Error Write(std::string_view bytes) override {
    if (Clock::now() >= breakAt) return core::New("broken");
    writes.emplace_back(bytes);
    if (onRequest) {
      // The delay counts from this write, so a reply cannot be due before its request was sent.
      for (auto& [delay, b] : onRequest(bytes)) inbox_.push_back({Clock::now() + delay, b});
    }
    return {};
  }
  size_t Unsent() const override { return 0; }
  core::Error Abort() override { return {}; }
  size_t Sent() const override { return 0; }
  bool Broken() const override { return broken_; }
  void Detach() override {}

  std::vector<std::string> writes;

 private:
  std::deque<Reply> inbox_;
  bool broken_ = false;
};

bool isProcessID(std::string_view req) {
  // The length is given because the fifth byte is zero and would end a plain literal there.
  return req.starts_with(std::string_view("\x1d\x28\x48\x06\x00\x30\x30", 7));
}
bool isOfflineCause(std::string_view req) { return req == std::string_view("\x10\x04\x02", 3); }
std::string pidReply(std::string_view id) {
  // Seven bytes in all: two of header, four of ID and a closing zero, added as a one-character
  // string because "\0" as a literal would append nothing.
  return std::string("\x37\x22", 2) + std::string(id) + std::string(1, '\0');
}

// Short times that keep their order: a reply after 20 ms beats the first poll at 40 ms, and about
// ten polls fit in the 400 ms wait.
printer::ConfirmOptions quick() {
  printer::ConfirmOptions o;
  o.Wait = Millis(400);
  o.PollEvery = Millis(40);
  o.StopGrace = Millis(150);
  return o;
}

// What a printer answers, by request: the reply to the level's request
// (none: no reply) and the reply to each DLE EOT 2 asked while waiting.
struct Behaviour {
  std::optional<std::string> confirm{};  // "{id}" stands for the process ID reply
  std::optional<std::string> cause{};
  Millis confirmAfter{20};
};

// The DLE EOT 2 poll is told apart first; whatever else arrives is taken as the level's own
// request and gets the confirm reply.
std::vector<std::pair<Millis, std::string>> answer(const Behaviour& b, std::string_view req) {
  std::vector<std::pair<Millis, std::string>> out;
  if (isOfflineCause(req)) {
    if (b.cause) out.push_back({Millis(0), *b.cause});
  } else if (b.confirm) {
    std::string reply = *b.confirm;
    // The four ID bytes follow the seven-byte prefix, so the reply carries the ID of this very
    // request.
    if (reply == "{id}" && isProcessID(req)) reply = pidReply(req.substr(7, 4));
    out.push_back({b.confirmAfter, reply});
  }
  return out;
}

TEST(Confirmation, EachLevelAndWhatThePrinterSays) {
  struct Case {
    const char* name;
    Confirms level;
    Behaviour printer;
    Kind want;
    std::string code;
    bool saidFine;
    bool nearEnd;
  };
  // Each fault is the fine byte 0x12 with one more bit: 0x04 for the cover, 0x20 for paper end,
  // 0x40 for an error.
  const std::string fine(1, '\x12'), coverOpen(1, '\x16'), paperEnd(1, '\x32'), error(1, '\x52');
  const Case cases[] = {
      {"printed: its own ID comes back",
       Confirms::Printed,
       {"{id}", fine},
       Kind::Confirmed,
       "",
       false,
       false},
      {"printed: only an older ticket's ID",
       Confirms::Printed,
       {pidReply("zzzz"), fine},
       Kind::NoReply,
       "",
       true,
       false},
      {"printed: silent but says it is fine",
       Confirms::Printed,
       {std::nullopt, fine},
       Kind::NoReply,
       "",
       true,
       false},
      {"printed: paper ends while waiting",
       Confirms::Printed,
       {std::nullopt, paperEnd},
       Kind::Problem,
       "paper_out",
       false,
       false},
      {"printed: cover opened while waiting",
       Confirms::Printed,
       {std::nullopt, coverOpen},
       Kind::Problem,
       "cover_open",
       false,
       false},
      {"printed: an error while waiting",
       Confirms::Printed,
       {std::nullopt, error},
       Kind::Problem,
       "offline",
       false,
       false},
      {"printed: answers nothing at all", Confirms::Printed, {}, Kind::NoReply, "", false, false},
      {"processed: transmit status 0x00",
       Confirms::Processed,
       {std::string(1, '\0'), fine},
       Kind::Confirmed,
       "",
       false,
       false},
      {"processed: transmit status says near end",
       Confirms::Processed,
       {std::string(1, '\x03'), fine},
       Kind::Confirmed,
       "",
       false,
       true},
      {"processed: real-time replies are not its reply",
       Confirms::Processed,
       {std::nullopt, fine},
       Kind::NoReply,
       "",
       true,
       false},
      {"realtime: the status after the ticket",
       Confirms::Realtime,
       {fine},
       Kind::Confirmed,
       "",
       false,
       false},
      {"realtime: nothing after the ticket", Confirms::Realtime, {}, Kind::NoReply, "", false, false},
      {"realtime: an invalid byte is no answer",
       Confirms::Realtime,
       {std::string(1, '\xff')},
       Kind::NoReply,
       "",
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptLink link;
    link.onRequest = [&](std::string_view req) { return answer(c.printer, req); };
    const std::string id = printer::NewProcessID();
    Confirmation got = printer::AwaitConfirmation(link, c.level, id, core::Context(), quick());
    EXPECT_EQ(got.What, c.want);
    EXPECT_EQ(got.Code, c.code);
    // False in the confirmed rows even where the printer would say it is fine, because the reply
    // ends the wait before a poll is answered.
    EXPECT_EQ(got.SaidFine, c.saidFine);
    EXPECT_EQ(got.PaperNearEnd, c.nearEnd);
    // Stops here if nothing was written, since writes[0] is read next.
    ASSERT_FALSE(link.writes.empty());
    // The first request is the level's own.
    if (c.level == Confirms::Printed) {
      EXPECT_EQ(link.writes[0], printer::ProcessIDRequest(id));
    } else if (c.level == Confirms::Processed) {
      EXPECT_EQ(link.writes[0], std::string(printer::kTransmitStatusRequest));
    } else {
      EXPECT_EQ(link.writes[0], std::string("\x10\x04\x01", 3));
      EXPECT_EQ(link.writes.size(), 1u) << "a real-time wait asks nothing more";
    }
  }
}

TEST(Confirmation, RepliesSplitAndInterleavedAreTakenApart) {
  ScriptLink link;
  const std::string id = "ABCD";
  // A status byte, then the ID reply cut in two reads.
  link.onRequest = [&](std::string_view req) -> std::vector<std::pair<Millis, std::string>> {
    if (!isProcessID(req)) return {};
    const std::string r = pidReply(id);
    // The first read holds 0x12 and the reply up to "A", the second "BCD" and the zero. The status
    // byte must be taken out without spoiling the ID, and still sets SaidFine although no poll is
    // answered.
    return {{Millis(5), std::string(1, '\x12') + r.substr(0, 3)}, {Millis(30), r.substr(3)}};
  };
  Confirmation got = printer::AwaitConfirmation(link, Confirms::Printed, id, core::Context(), quick());
  EXPECT_EQ(got.What, Kind::Confirmed);
  EXPECT_TRUE(got.SaidFine);
}

TEST(Confirmation, ABrokenConnectionIsNoConfirmation) {
  ScriptLink link;
  // Breaks 60 ms into a 400 ms wait, so the result must be Broken at once and not NoReply at the
  // end.
  link.breakAt = Clock::now() + Millis(60);
  Confirmation got = printer::AwaitConfirmation(link, Confirms::Processed, "", core::Context(), quick());
  EXPECT_EQ(got.What, Kind::Broken);

  ScriptLink dead;
  // Already broken at the first write, so the request itself fails.
  dead.breakAt = Clock::now();
  EXPECT_EQ(printer::AwaitConfirmation(dead, Confirms::Printed, "WXYZ", core::Context(), quick()).What,
            Kind::Broken);
}

TEST(Confirmation, LevelsBelowRealtimeAskNothing) {
  for (Confirms level : {Confirms::Unknown, Confirms::None}) {
    ScriptLink link;
    EXPECT_EQ(printer::AwaitConfirmation(link, level, "", core::Context(), quick()).What, Kind::NoReply);
    EXPECT_TRUE(link.writes.empty());
  }
}

// A stop does not cut the wait short: the reply that comes within the grace
// still confirms the ticket, and the wait ends by the grace when none comes.
TEST(Confirmation, AStopLeavesAGraceForTheReply) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Stopped before the wait begins, so both waits below run entirely under the grace.
  cancel();
  printer::ConfirmOptions o = quick();
  o.Wait = Millis(5000);
  o.StopGrace = Millis(200);

  ScriptLink late;
  late.onRequest = [](std::string_view req) -> std::vector<std::pair<Millis, std::string>> {
    // The reply at 80 ms falls inside the 200 ms grace. Other requests get no answer, so only this
    // one can confirm.
    if (req == printer::kTransmitStatusRequest) return {{Millis(80), std::string(1, '\0')}};
    return {};
  };
  EXPECT_EQ(printer::AwaitConfirmation(late, Confirms::Processed, "", ctx, o).What, Kind::Confirmed);

  ScriptLink silent;
  const auto start = Clock::now();
  EXPECT_EQ(printer::AwaitConfirmation(silent, Confirms::Processed, "", ctx, o).What, Kind::NoReply);
  // The bound lies far above the 200 ms grace, to allow for a slow machine, yet below the 5000 ms
  // wait it must rule out.
  EXPECT_LT(Clock::now() - start, Millis(4000)) << "the wait ended by the grace, not the ticket's own wait";
}

TEST(Confirmation, ProcessIDsAreFreshAndNeverLookLikeAStatusByte) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = printer::NewProcessID();
    ASSERT_EQ(id.size(), 4u);
    for (char ch : id) {
      const auto b = static_cast<uint8_t>(ch);
      EXPECT_GE(b, 0x20);
      EXPECT_LE(b, 0x7E);
      // Status bytes may arrive in between an ID reply's bytes, so an ID must not contain one.
      // Being printable is not enough: "2" is 0x32 and "R" is 0x52, the paper end and error bytes
      // used above.
      EXPECT_FALSE(printer::ValidStatusByte(b)) << "0x" << std::hex << int(b);
    }
    seen.insert(id);
  }
  // The set drops duplicates, so the full size proves that no ID came twice.
  EXPECT_EQ(seen.size(), 2000u);
}

// A printer that can only say it read the ticket is watched while it prints
// it: a power cycle (the connection breaks) or paper end in that time leaves
// the ticket in doubt; a quiet watch confirms it.
TEST(Confirmation, ARealtimePrinterIsWatchedWhileItPrints) {
  const std::string fine(1, '\x12'), paperEnd(1, '\x32');
  printer::ConfirmOptions o = quick();
  // The printer answers after 5 ms and is then watched for 200 ms. A break at 100 ms falls inside
  // that watch, after the reply has come; 100000 ms is beyond the end of the test.
  o.Watch = Millis(200);
  struct Case {
    const char* name;
    std::optional<std::string> cause;
    Millis breakAfter;
    Kind want;
  } cases[] = {
      {"quiet", fine, Millis(100000), Kind::Confirmed},
      {"paper ends while it prints", paperEnd, Millis(100000), Kind::Problem},
      {"power cycled while it prints", fine, Millis(100), Kind::Broken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptLink link;
    link.breakAt = Clock::now() + c.breakAfter;
    // The status reply is fine in all rows, so only what happens during the watch can change the
    // result.
    link.onRequest = [&](std::string_view req) { return answer(Behaviour{fine, c.cause, Millis(5)}, req); };
    EXPECT_EQ(printer::AwaitConfirmation(link, Confirms::Realtime, "", core::Context(), o).What, c.want);
  }
}

// A line is a sixth of an inch, 25.4 / 6 = 4.23 mm, and dots count 8 to the mm. The text itself
// adds nothing; only feeds, image rows and the cut's feed do.
TEST(Confirmation, PaperOfATicket) {
  EXPECT_NEAR(printer::EstimatePaperMm("Pedido 42\n1x Empanada\n"), 2 * 25.4 / 6, 0.01);
  // The literal is split because "d" is a hex digit and would otherwise join the escape before it.
  EXPECT_NEAR(printer::EstimatePaperMm(std::string("\x1b"
                                                   "d\x03",
                                                   3)),
              3 * 25.4 / 6, 0.01);
  // A raster image counts by its rows, and line feeds inside its data are
  // pixels, not lines.
  std::string raster("\x1dv0\x00\x02\x00\x10\x00", 8);
  // The header says 2 bytes by 16 rows, so 32 data bytes follow. The image gives 16 / 8 = 2 mm and
  // the one real line feed 4.23 mm; counting the data as lines would add 32 more.
  raster += std::string(2 * 16, '\n');
  EXPECT_NEAR(printer::EstimatePaperMm(raster + "\n"), 16.0 / 8 + 25.4 / 6, 0.01);
  EXPECT_NEAR(printer::EstimatePaperMm(std::string("\x1dVA\x10", 4)), 2.0, 0.01);
}

// Five seconds plus two for each 1024 bytes: 10 * 1024 bytes give 5000 + 10 * 2000 = 25000 ms,
// with no upper limit reached by then.
TEST(Confirmation, WaitGrowsWithTheTicket) {
  EXPECT_EQ(printer::ConfirmWait(0), Millis(5000));
  EXPECT_EQ(printer::ConfirmWait(1024), Millis(7000));
  EXPECT_EQ(printer::ConfirmWait(10 * 1024), Millis(25000));
}

}  // namespace
