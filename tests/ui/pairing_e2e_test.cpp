// A station paired end to end through POST /api/pair: the real setup server,
// store, runner, pairer and station client against the fake ordering
// service and the printer simulator, all on loopback.
#include <gtest/gtest.h>

#include "src/config/file.h"
#include "src/http/client.h"
#include "src/pairing/pairer.h"
#include "src/station/client.h"
#include "src/station/runner.h"
#include "tests/ui/fixture.h"
#include "tools/escpos-printer-sim/escpos_sim.h"
#include "tools/fake-ordering-service/fake_service.h"

namespace ui::testing {
namespace {

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

TEST(PairingEndToEnd, PairsThroughTheSetupPage) {
  fake::Service svc;
  ASSERT_EQ(svc.Start(), "");
  auto sim = escpos::Simulator::Start({});
  ASSERT_TRUE(sim.has_value());
  station::testing::TempDir dir;
  auto sealer = std::make_shared<platform::MemorySealer>();
  auto store = station::OpenStore(std::make_shared<config::File>(dir.path + "/config.json"), sealer);
  ASSERT_TRUE(store.has_value());

  http::Client hc;
  station::Client client;
  client.HTTP = &hc;
  client.AppVersion = "windows-1.0.0";
  printer::LanPrinter lan(std::make_shared<printer::Locks>());
  lan.Dial = printer::DefaultDialer();
  lan.ConnectTimeout = 2000ms;

  station::ClientAPI runnerAPI(client);
  station::RunnerOptions ro;
  ro.Store = store->get();
  ro.API = &runnerAPI;
  ro.Printer = &lan;
  auto runner = station::NewRunner(ro);

  pairing::ClientAPI pairAPI(client);
  pairing::RunnerLoop pairLoop(*runner);
  pairing::PairerOptions po;
  po.API = &pairAPI;
  po.Printer = &lan;
  po.Store = store->get();
  po.Loop = &pairLoop;
  po.BaseURL = svc.URL();
  po.Hostname = "caja-1";
  pairing::Pairer pairer(po);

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

  int port = 0;
  int fd = ListenLoopback(port);
  ASSERT_GE(fd, 0);
  const std::string host = "127.0.0.1:" + std::to_string(port);
  RunnerLoop loop(*runner);
  ClientStationAPI api(client);
  PairingPairer uiPairer(pairer);
  Options o;
  o.Listen = host;
  o.Version = "1.0.0";
  o.Store = store->get();
  o.Loop = &loop;
  o.API = &api;
  o.Printer = &lan;
  o.Discovery = &discovery;
  o.Pairer = &uiPairer;
  auto server = Server::New(o);
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  HTTPServer http(**server);
  ASSERT_FALSE(http.Adopt(fd));
  std::thread serving([&] { http.Serve(); });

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

  auto saved = (*store)->Summary();
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->Printer.Address, found.Address);
  EXPECT_EQ(saved->Printer.PaperWidthMm, 58);
  EXPECT_TRUE((*sim)->WaitTickets(1, 10s));  // the pairing's test ticket
  // The runner took the new station up and claims as it.
  EXPECT_TRUE(eventually([&] { return state()["line"] == "printing"; })) << state().dump();
  auto j = state();
  EXPECT_EQ(j["paired"], true);
  EXPECT_EQ(j["storeName"], "Parrilla Don Tito");

  (*server)->Close();
  EXPECT_FALSE(http.Shutdown(10s));
  serving.join();
  runner->Stop()->WaitFor(core::Context(), 20s);
}

}  // namespace
}  // namespace ui::testing
