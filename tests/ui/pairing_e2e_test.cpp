// A station paired end to end through POST /api/pair: the program's own run
// (setup server, store, runner, pairer and station client, built as the
// program builds them) against the fake ordering service and the printer
// simulator, all on loopback; only the search results are given.
#include <gtest/gtest.h>

#include "src/app/run.h"
#include "src/station/state/store.h"
#include "tests/support/eventually.h"
#include "tests/support/expect_ok.h"
#include "tests/ui/fixture.h"
#include "tools/escpos-printer-sim/escpos_sim.h"
#include "tools/fake-ordering-service/fake_service.h"

namespace ui::testing {
namespace {

using testsupport::Eventually;

TEST(PairingEndToEnd, PairsThroughTheSetupPage) {
  fake::Service svc;
  ASSERT_EQ(svc.Start(), "");
  auto sim = escpos::Simulator::Start({});
  ASSERT_TRUE(sim.has_value());
  testsupport::TempDir dir;

  // The page chose the simulator from the search results.
  FakeDiscovery discovery;
  printer::Discovered found;
  found.Address = (*sim)->Address();
  found.ID = "lan:" + found.Address;
  found.Transport = "lan";
  found.Name = "EPSON TM-T20III";
  found.Model = "TM-T20III";
  found.Confidence = "confirmed";
  discovery.list = {found};

  // The program's own objects, as a run builds them.
  auto listener = net::TcpListener::Listen("127.0.0.1:0");
  ASSERT_OK(listener);
  const int port = (*listener)->Port();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  app::Options opts;
  opts.APIBaseURL = svc.URL();
  opts.Listen = host;
  opts.ConfigPath = dir.File("config.json");
  opts.Version = "1.0.0";
  auto built = app::Application::Build(opts, {.Sealer = std::make_shared<platform::MemorySealer>(),
                                              .Discovery = &discovery,
                                              .Listener = std::move(*listener)});
  ASSERT_OK(built);
  app::Application& run = **built;
  auto [ctx, stop] = core::WithCancel(core::Context());
  run.Serve(ctx);

  const std::vector<std::string> page = {"Host: " + host, "X-Quorvel-Rudovovov: 1",
                                         "Content-Type: application/json", "Origin: http://" + host,
                                         "Sec-Fetch-Site: same-origin"};
  auto state = [&] {
    return RawExchange(port, Request("GET", "/api/state", {"Host: " + host, "X-Quorvel-Rudovovov: 1"}))
        .json();
  };
  EXPECT_EQ(state()["line"], "unpaired");

  const std::string code = svc.IssueCode("K7QM4XPA");
  Answer a = RawExchange(
      port, Request("POST", "/api/pair", page,
                    R"({"code":"k7qm-4xpa","printerId":")" + found.ID + R"(","paperWidthMm":58})"));
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json().value("message", ""), "PC vinculada.");

  auto saved = run.store().Summary();
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->Printer.Address, found.Address);
  EXPECT_EQ(saved->Printer.PaperWidthMm, 58);
  EXPECT_TRUE((*sim)->WaitTickets(1, 10s));  // the pairing's test ticket
  // The runner took the new station up and claims as it.
  EXPECT_TRUE(Eventually([&] { return state()["line"] == "printing"; })) << state().dump();
  auto j = state();
  EXPECT_EQ(j["paired"], true);
  EXPECT_EQ(j["storeName"], "Parrilla Don Tito");

  stop();
  run.Wait();
  EXPECT_OK(run.ShutDown());
}

}  // namespace
}  // namespace ui::testing
