// printer-diag discover and probe, run as the built tool against simulators.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "src/core/json.h"
#include "src/printer/records.h"
#include "tests/discovery/peers.h"

namespace discovery {
namespace {

using testpeers::freshSubnet;
using testpeers::LoopbackSearch;
using testpeers::sim;

// Runs the built printer-diag through the shell and checks its exit code, stdout and stderr
// against simulated printers on a loopback subnet. A test starts its simulators first, passes
// their addresses and ports to diag, then inspects the result it returns. The simulators are
// locals of the test, so they stay up for the whole run. The fixture skips the tests when the
// binary is not there.
struct Ran {
  int code = -1;
  std::string out, err;
};

Ran diag(const std::string& args) {
  const std::string bin = std::string(QR_BIN_DIR) + "/printer-diag";
  Ran r;
  testsupport::TempDir tmp{"qr-disc"};
  // popen hands back stdout only, so stderr goes to a file that is read after pclose has waited
  // for the tool to end.
  std::string errFile = tmp.File("err");
  std::FILE* p = ::popen((bin + " " + args + " 2>" + errFile).c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  // -1 also remains when popen fails, so neither case can be mistaken for an exit code of 0 to
  // 255.
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.err = testpeers::readFile(errFile);
  return r;
}

class DiagDiscoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testpeers::executable(std::string(QR_BIN_DIR) + "/printer-diag"))
      GTEST_SKIP() << "printer-diag is not built in " << QR_BIN_DIR;
  }
};

TEST_F(DiagDiscoverTest, DiscoverPrintsRecordsInSweepOrder) {
  LoopbackSearch s(freshSubnet());
  auto a = sim(s.addr(10));
  escpos::SimOptions quiet;
  quiet.Silent = true;
  auto b = sim(s.addr(11), quiet);
  ASSERT_TRUE(a && b);
  Ran r =
      diag(fmt::format("discover --network {}0/24 --port 19100 --ipp-port 10631 --web-port 10080 "
                       "--snmp-port 10161 --timeout-ms 5000",
                       s.net));
  ASSERT_EQ(r.code, 0) << r.err;
  // With exceptions off, malformed JSON yields a value that fails is_array, and the raw output is
  // then shown.
  auto j = core::Json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_array()) << r.out;
  ASSERT_EQ(j.size(), 2u);
  auto first = printer::DiscoveredFromJson(j[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Address, s.addr(10));
  EXPECT_EQ(first->Confidence, "confirmed");
  EXPECT_EQ(first->Name, "EPSON TM-T20III");
  EXPECT_EQ(j[1]["address"], s.addr(11));
  EXPECT_EQ(j[1]["confidence"], "possible");
}

TEST_F(DiagDiscoverTest, ProbeOneAddressAndItsErrors) {
  LoopbackSearch s(freshSubnet());
  auto a = sim(s.addr(20));
  ASSERT_TRUE(a);
  Ran ok = diag(
      fmt::format("probe {} --port 19100 --ipp-port 10631 --web-port 10080 --snmp-port 10161", s.host(20)));
  ASSERT_EQ(ok.code, 0) << ok.err;
  auto rec = printer::DecodeDiscovered(ok.out);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->ID, "lan:" + s.addr(20));
  EXPECT_EQ(rec->Confidence, "confirmed");

  // This test starts no simulator at host 21, so the probe has nothing to connect to.
  Ran closed = diag(fmt::format("probe {}:19100", s.host(21)));
  EXPECT_EQ(closed.code, 1);
  EXPECT_EQ(closed.out, "");
  EXPECT_EQ(closed.err, "unreachable: " + s.addr(21) + "\n");

  Ran bad = diag("probe printer.local");
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "invalid address\n");

  // The prefix length is missing, a usage error: code 2, distinct from the 1 of a failed probe.
  Ran usage = diag("discover --network 10.0.0.0");
  EXPECT_EQ(usage.code, 2);
  EXPECT_THAT(usage.err, ::testing::HasSubstr("invalid --network"));
}

}  // namespace
}  // namespace discovery
