// One job's print with its intent mark, on a real store over an in-memory
// disk (so a failed write can be shown) and the scripted printer.
#include <gtest/gtest.h>

#include "src/printer/banner.h"
#include "src/station/runner/intent_print.h"
#include "tests/runner/fakes.h"
#include "tests/station_state/fakes.h"
#include "tests/support/expect_ok.h"

namespace station {
namespace {

using namespace station::testing;

class IntentPrintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = OpenStore(disk, std::make_shared<platform::MemorySealer>());
    ASSERT_TRUE(s.has_value());
    store = *s;
  }
  // The job printed as the batch does it, the questions answered yes.
  printer::Attempt print(const ClaimJob& job, std::string_view ticket = "ticket\n") {
    return PrintWithIntent(*store, printer, job, ticket, 1000, log.fn(),
                           [&](printer::Printer& p, std::string_view bytes) {
                             return p.Print(core::Context::Background(), LanProfile("127.0.0.1:9100"), bytes,
                                            true, [] { return true; });
                           });
  }
  bool markedOnDisk(std::string_view job) {
    auto reread = OpenStore(std::make_shared<statetest::MemoryDisk>(disk->Bytes()),
                            std::make_shared<platform::MemorySealer>());
    return reread && (*reread)->Uncertain(std::string(job));
  }
  std::string lastBytes() {
    std::lock_guard lk(printer.mu);
    return printer.prints.empty() ? "" : printer.prints.back().bytes;
  }

  core::FakeClock clock;
  std::shared_ptr<statetest::MemoryDisk> disk = std::make_shared<statetest::MemoryDisk>();
  std::shared_ptr<Store> store;
  FakePrinter printer{clock};
  LogSink log;
};

// The mark is on disk when the bytes go out, and gone once the job is
// printed; a print that stops before sending leaves no mark behind.
TEST_F(IntentPrintTest, MarkIsOnDiskWhileTheBytesGoOut) {
  bool markedAtSend = false;
  printer.onSend = [&] { markedAtSend = markedOnDisk("j1"); };
  printer::Attempt a = print(Job("j1"));
  EXPECT_TRUE(a.Result.OK());
  EXPECT_TRUE(markedAtSend);
  EXPECT_EQ(lastBytes(), "ticket\n");
  ASSERT_OK(store->MarkPrinted("j1", 1, 1001));
  EXPECT_FALSE(markedOnDisk("j1"));

  printer.printScript = {printer::Attempt{.Result = {"paper_out", "La impresora no tiene papel"}}};
  markedAtSend = false;
  EXPECT_EQ(print(Job("j2")).Result.Code, "paper_out");
  EXPECT_FALSE(store->Uncertain("j2"));
  EXPECT_FALSE(markedOnDisk("j2"));
}

// Without a saved mark nothing is sent: a later copy could not be told
// apart from the first.
TEST_F(IntentPrintTest, UnsavedMarkSendsNothing) {
  disk->FailSaves(core::New("disk full"));
  bool sent = false;
  printer.onSend = [&] { sent = true; };
  printer::Attempt a = print(Job("j1"));
  EXPECT_EQ(a.Result.Code, printer::CodeNotStarted);
  EXPECT_FALSE(a.Written);
  EXPECT_FALSE(sent);
  EXPECT_EQ(log.count("job j1 #1 not sent: its intent mark was not saved: disk full"), 1);
}

// A job whose earlier send may be on paper prints under the banner, the
// service's bytes unchanged after it; a send that broke off after some bytes
// leaves its job uncertain for the next attempt.
TEST_F(IntentPrintTest, UncertainJobsPrintUnderTheBanner) {
  ASSERT_OK(store->MarkIntent("killed", 1, 900));  // a run that died after the bytes
  EXPECT_TRUE(print(Job("killed")).Result.OK());
  EXPECT_EQ(lastBytes(), std::string(printer::DuplicateBanner()) + "ticket\n");

  printer.printScript = {
      printer::Attempt{.Result = {"unreachable", "Se cortó la conexión con la impresora"}, .Written = true},
      printer::Attempt{}};
  EXPECT_EQ(print(Job("broke", 1)).Result.Code, "unreachable");
  EXPECT_EQ(lastBytes(), "ticket\n");
  EXPECT_TRUE(markedOnDisk("broke"));
  EXPECT_TRUE(print(Job("broke", 2)).Result.OK());
  EXPECT_EQ(lastBytes(), std::string(printer::DuplicateBanner()) + "ticket\n");

  // A failure before any byte of a new attempt keeps the earlier doubt.
  printer.printScript = {printer::Attempt{.Result = {"offline", ""}}};
  EXPECT_EQ(print(Job("broke", 3)).Result.Code, "offline");
  EXPECT_TRUE(store->Uncertain("broke"));
}

}  // namespace
}  // namespace station
