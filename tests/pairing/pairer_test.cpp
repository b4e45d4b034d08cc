// Pairing against the real station client over HTTP to the fake ordering
// service, printing on the ESC/POS simulator, saving in a real store on a
// temporary state file. Pauses run on a fake clock.
#include "src/pairing/pairer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "src/config/file.h"
#include "src/core/json.h"
#include "src/http/client.h"
#include "src/platform/sealer.h"
#include "tests/runner/fakes.h"
#include "tests/support/eventually.h"
#include "tests/support/expect_ok.h"
#include "tests/support/temp_dir.h"
#include "tools/escpos-printer-sim/escpos_sim.h"
#include "tools/fake-ordering-service/fake_service.h"

namespace pairing {
namespace {

using testsupport::Eventually;

using namespace std::chrono_literals;

const std::string kKeepTrying = ". El código sigue sirviendo: revisá la impresora y probá de nuevo.";
const std::string kNotSaved =
    "No se pudo guardar la vinculación en esta PC. Generá un código nuevo y probá de nuevo.";

// The station client, with hooks into the redeem call.
class SpyAPI : public API {
 public:
  explicit SpyAPI(const station::Client& c) : inner_(c) {}
  core::Result<station::PairingTicket> PairingTestTicket(const core::Context& ctx, std::string_view base,
                                                         std::string_view code,
                                                         const printer::Profile& p) override {
    return inner_.PairingTestTicket(ctx, base, code, p);
  }
  core::Result<station::Redeemed> Redeem(const core::Context& ctx, std::string_view base,
                                         const station::RedeemRequest& req) override {
    if (onRedeem) onRedeem(ctx);
    return inner_.Redeem(ctx, base, req);
  }
  core::Error Unlink(const core::Context& ctx, const station::Credentials& c) override {
    return inner_.Unlink(ctx, c);
  }
  std::function<void(const core::Context&)> onRedeem;

 private:
  ClientAPI inner_;
};

// The print loop as events, each stop noting the station saved at that
// moment ("stop:" alone when none).
class RecordingLoop : public Loop {
 public:
  explicit RecordingLoop(station::Store& store) : store_(store) {}
  void Start() override {
    std::lock_guard lk(mu_);
    events_.push_back("start");
  }
  std::shared_ptr<core::Signal> Stop() override {
    auto saved = store_.Summary();
    std::lock_guard lk(mu_);
    events_.push_back("stop:" + (saved ? saved->StationID : std::string()));
    auto done = std::make_shared<core::Signal>();
    done->Fire();
    return done;
  }
  std::vector<std::string> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }

 private:
  station::Store& store_;
  std::mutex mu_;  // guards events_
  std::vector<std::string> events_;
};

// Runs hooks around the real printer, or answers from a script.
class HookPrinter : public printer::Printer {
 public:
  explicit HookPrinter(printer::Printer& inner) : inner_(inner) {}
  printer::Attempt Print(const core::Context& ctx, const printer::Profile& p, std::string_view bytes,
                         bool precheck, const printer::MayStart& mayStart,
                         const printer::PrintExtras& extras = {}) override {
    if (before) before();
    printer::Attempt a = scripted ? *scripted : inner_.Print(ctx, p, bytes, precheck, mayStart, extras);
    if (after) after();
    return a;
  }
  printer::Status Status(const core::Context& ctx, const printer::Profile& p, bool askStatus) override {
    return inner_.Status(ctx, p, askStatus);
  }
  std::function<void()> before, after;
  std::optional<printer::Attempt> scripted;

 private:
  printer::Printer& inner_;
};

using station::testing::LogSink;

const Error* pairingError(const core::Result<Result>& r) { return r ? nullptr : core::As<Error>(r.error()); }

class PairerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(svc.Start(), "");
    sim = startSim();
    ASSERT_TRUE(sim);
    client.HTTP = &http;
    client.AppVersion = "windows-1.0.0";
    lan.Dial = printer::DefaultDialer();
    lan.ConnectTimeout = 2000ms;
    statePath = (dir.path / "state" / "config.json").string();
    openStore();
  }

  std::unique_ptr<escpos::Simulator> startSim(escpos::SimOptions o = {}) {
    auto s = escpos::Simulator::Start(std::move(o));
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
    return s ? std::move(*s) : nullptr;
  }
  void openStore() {
    auto s = station::OpenStore(std::make_shared<config::File>(statePath), sealer, log.fn());
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    store = *s;
  }
  PairerOptions options(Loop& loop) {
    PairerOptions o;
    o.API = &api;
    o.Printer = &hooked;
    o.Store = store.get();
    o.Loop = &loop;
    o.BaseURL = svc.URL();
    o.Hostname = "caja-1";
    o.Logf = log.fn();
    o.Sleep = clock.SleepFn();
    o.Mono = clock.MonoFn();
    return o;
  }
  // A chosen printer as the page sends it: no name, so pairing names it.
  printer::Profile chosen(const escpos::Simulator& s) {
    printer::Profile p;
    p.Address = s.Address();
    p.PaperWidthMm = 80;
    return p;
  }
  // The state folder turns into a plain file: every later write fails, even
  // for root.
  void breakStateFolder() {
    const auto folder = dir.path / "state";
    std::filesystem::remove_all(folder);
    std::ofstream(folder) << "not a folder";
  }
  std::vector<fake::Recorded> requests(std::string_view endpoint) {
    std::vector<fake::Recorded> out;
    for (auto& r : svc.Requests())
      if (r.Endpoint == endpoint) out.push_back(r);
    return out;
  }
  static core::Json body(const fake::Recorded& r) { return core::Json::parse(r.Body); }

  testsupport::TempDir dir{"qr-pairing"};
  std::string statePath;
  fake::Service svc;
  std::unique_ptr<escpos::Simulator> sim;
  http::Client http;
  station::Client client;
  SpyAPI api{client};
  printer::LanPrinter lan{std::make_shared<printer::Locks>()};
  HookPrinter hooked{lan};
  core::FakeClock clock;
  LogSink log;
  std::shared_ptr<platform::MemorySealer> sealer = std::make_shared<platform::MemorySealer>();
  std::shared_ptr<station::Store> store;
};

TEST_F(PairerTest, PairsPrintsSavesAndTheRunnerClaimsAsTheNewStation) {
  station::ClientAPI runnerAPI(client);
  station::RunnerOptions ro;
  ro.Store = store.get();
  ro.API = &runnerAPI;
  ro.Printer = &lan;
  auto runner = station::NewRunner(ro);
  RunnerLoop loop(*runner);
  Pairer pairer(options(loop));

  const std::string code = svc.IssueCode();
  auto r = pairer.Pair(core::Context(), code, chosen(*sim));
  ASSERT_TRUE(r) << r.error().Text();

  auto stations = svc.Stations();
  ASSERT_EQ(stations.size(), 1u);
  const fake::StationInfo made = stations[0];
  EXPECT_EQ(r->Station.StationID, made.ID);
  EXPECT_EQ(r->Station.StoreName, "Parrilla Don Tito");
  EXPECT_EQ(r->Status, "active");
  EXPECT_EQ(r->Station.Printer.Address, sim->Address());
  EXPECT_EQ(r->Station.Printer.Name, "Rudovovov 127.0.0.1");

  // The test ticket printed before the code was redeemed.
  ASSERT_TRUE(sim->WaitTickets(1, 10s));
  EXPECT_EQ(sim->Tickets().size(), 1u);
  auto all = svc.Requests();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0].Endpoint, "pairing-test-ticket");
  EXPECT_EQ(all[1].Endpoint, "redeem");
  const core::Json sent = body(all[1]);
  EXPECT_EQ(sent["code"], code);
  EXPECT_EQ(sent["deviceLabel"], "PC CAJA-1");
  EXPECT_EQ(sent["deviceInstallationId"], made.DeviceInstallationID);
  EXPECT_TRUE(
      std::regex_match(made.DeviceInstallationID,
                       std::regex("pc-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_FALSE(sent.contains("currentStationToken"));

  // Saved with its token, sealed on disk.
  auto loaded = station::LoadCredentials(*store);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->StationToken, made.Token);
  EXPECT_EQ(loaded->APIBaseURL, svc.URL());
  std::ifstream f(statePath);
  const std::string onDisk((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_THAT(onDisk, ::testing::Not(::testing::HasSubstr(made.Token)));
  EXPECT_THAT(onDisk, ::testing::HasSubstr(made.DeviceInstallationID));

  // The loop was started and polls as the new station.
  EXPECT_TRUE(Eventually([&] {
    for (auto& c : requests("claim"))
      if (c.Token == made.Token) return true;
    return false;
  }));
  EXPECT_EQ(log.count("pairing: station " + made.ID + " saved for store Parrilla Don Tito"), 1);
  runner->Stop()->WaitFor(core::Context(), 20s);
}

TEST_F(PairerTest, CodeTypedInLowerCaseWithAnEnDashIsTheSameCode) {
  svc.IssueCode("K7QM4XPA");
  RecordingLoop loop(*store);
  Pairer pairer(options(loop));
  auto r = pairer.Pair(core::Context(), " k7qm\u20134xpa ", chosen(*sim));
  ASSERT_TRUE(r) << r.error().Text();
  for (const char* endpoint : {"pairing-test-ticket", "redeem"}) {
    auto calls = requests(endpoint);
    ASSERT_EQ(calls.size(), 1u) << endpoint;
    EXPECT_EQ(body(calls[0])["code"], "K7QM4XPA") << endpoint;
  }
}

// Failures that stop a pairing before the service is asked anything.
TEST_F(PairerTest, RefusedBeforeAnyServiceCall) {
  printer::Profile usb;
  usb.Transport = "usb";
  usb.Address = "127.0.0.1:9100";
  printer::Profile hostName;
  hostName.Address = "printer.local:9100";
  struct Case {
    const char* name;
    std::string code;
    std::function<printer::Profile()> profile;
    bool brokenFolder;
    std::string step, message;
  };
  auto simProfile = [this] { return chosen(*sim); };
  const std::string badCode = "El código tiene 8 letras y números, como K7QM-4XPA.";
  const Case cases[] = {
      {"seven characters", "K7QM-4XP", simProfile, false, "code", badCode},
      {"letter O", "K7QM-4XPO", simProfile, false, "code", badCode},
      {"usb printer", "K7QM-4XPA", [&] { return usb; }, false, "printer", "Elegí una impresora."},
      {"host name instead of an IP", "K7QM-4XPA", [&] { return hostName; }, false, "printer",
       "Elegí una impresora."},
      {"device id not saved", "K7QM-4XPA", simProfile, true, "save", kNotSaved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingLoop loop(*store);
    Pairer pairer(options(loop));
    if (c.brokenFolder) breakStateFolder();
    auto r = pairer.Pair(core::Context(), c.code, c.profile());
    const Error* e = pairingError(r);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Step, c.step);
    EXPECT_EQ(e->Message, c.message);
    EXPECT_EQ(r.error().Text(), c.message);
    EXPECT_FALSE(e->CodeUsed);
    EXPECT_EQ(static_cast<bool>(e->Err), c.brokenFolder);
    EXPECT_TRUE(svc.Requests().empty());
    EXPECT_TRUE(loop.Events().empty());
  }
}

TEST_F(PairerTest, UnknownCodeFailsAtTheTestTicketAndPrintsNothing) {
  RecordingLoop loop(*store);
  Pairer pairer(options(loop));
  auto r = pairer.Pair(core::Context(), "K7QM-4XPA", chosen(*sim));
  const Error* e = pairingError(r);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Step, "test_ticket");
  EXPECT_EQ(e->Message, "El código no existe o ya se usó.");
  ASSERT_TRUE(core::As<station::APIError>(r.error()));
  EXPECT_EQ(core::As<station::APIError>(r.error())->Status, 404);
  EXPECT_EQ(sim->Connections(), 0);
  EXPECT_TRUE(requests("redeem").empty());
}

// A ticket that did not print leaves the code usable: the same code pairs on
// a working printer afterwards.
TEST_F(PairerTest, PrintFailureKeepsTheCodeUsable) {
  escpos::SimOptions paperOut;
  paperOut.StatusReplies = {{1, 0x12}, {2, 0x12}, {4, 0x12 | 0x60}};
  auto noPaper = startSim(paperOut);
  escpos::SimOptions refusing;
  refusing.StartRefusing = true;
  auto busy = startSim(refusing);
  ASSERT_TRUE(noPaper && busy);
  printer::Attempt stalled;
  stalled.Result = {"timeout", std::string(printer::MsgStoppedTaking)};
  stalled.Written = true;

  struct Case {
    const char* name;
    escpos::Simulator* printer;
    std::optional<printer::Attempt> scripted;
    std::string message;
    std::vector<core::Millis> pauses;
  };
  const Case cases[] = {
      {"paper out", noPaper.get(), std::nullopt, "La impresora no tiene papel" + kKeepTrying, {}},
      {"refused connections retried within the budget",
       busy.get(),
       std::nullopt,
       "No se pudo conectar con la impresora" + kKeepTrying,
       {1s, 2s, 3s, 4s, 5s}},
      {"message ending in a point",
       sim.get(),
       stalled,
       "La impresora dejó de recibir el ticket. Revisá el papel y que esté prendida" + kKeepTrying,
       {}},
  };
  const std::string code = svc.IssueCode();
  RecordingLoop loop(*store);
  Pairer pairer(options(loop));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = clock.Sleeps().size();
    hooked.scripted = c.scripted;
    auto r = pairer.Pair(core::Context(), code, chosen(*c.printer));
    const Error* e = pairingError(r);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Step, "print");
    EXPECT_EQ(e->Message, c.message);
    EXPECT_FALSE(e->CodeUsed);
    auto sleeps = clock.Sleeps();
    EXPECT_EQ(std::vector<core::Millis>(sleeps.begin() + static_cast<ptrdiff_t>(before), sleeps.end()),
              c.pauses);
  }
  EXPECT_TRUE(requests("redeem").empty());
  EXPECT_TRUE(loop.Events().empty());
  EXPECT_EQ(log.count("pairing: test page not printed at " + busy->Address() + ": unreachable"), 1);

  hooked.scripted.reset();
  auto r = pairer.Pair(core::Context(), code, chosen(*sim));
  ASSERT_TRUE(r) << r.error().Text();
}

TEST_F(PairerTest, CancelledAfterTheTicketPrintedRedeemsNothing) {
  auto [ctx, cancel] = core::WithCancel(core::Context());
  hooked.after = [cancel = cancel] { cancel(); };
  RecordingLoop loop(*store);
  Pairer pairer(options(loop));
  auto r = pairer.Pair(ctx, svc.IssueCode(), chosen(*sim));
  const Error* e = pairingError(r);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Step, "print");
  EXPECT_EQ(e->Message, "Se canceló la vinculación. El código sigue sirviendo.");
  EXPECT_TRUE(core::Is(r.error(), core::Canceled));
  EXPECT_TRUE(requests("redeem").empty());
  EXPECT_FALSE(store->HasConfig());
}

TEST_F(PairerTest, RedeemRetriesOnlyUnansweredAttempts) {
  const fake::Canned refused{
      400, R"({"error":"invalid_printer","message":"La impresora no es válida."})", "", {}};
  const fake::Canned down{503, "", "", {}};
  struct Case {
    const char* name;
    std::function<void(fake::Service&)> arrange;
    bool paired;
    size_t attempts;
    std::vector<core::Millis> pauses;
    std::string message;
  };
  const Case cases[] = {
      {"answer lost once", [](fake::Service& s) { s.DropNext("redeem", 1); }, true, 2, {2s}, ""},
      {"service down twice", [&](fake::Service& s) { s.FailNext("redeem", 2, down); }, true, 3, {2s, 5s}, ""},
      {"no answer three times",
       [](fake::Service& s) { s.DropNext("redeem", 3); },
       false,
       3,
       {2s, 5s},
       "No hay conexión con Quorvel. Revisá internet."},
      {"refused with 400",
       [&](fake::Service& s) { s.FailNext("redeem", 1, refused); },
       false,
       1,
       {},
       "La impresora no es válida."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t stationsBefore = svc.Stations().size(), redeemsBefore = requests("redeem").size();
    c.arrange(svc);
    core::FakeClock fresh;
    testsupport::TempDir folder("qr-pairing-redeem");
    auto st =
        station::OpenStore(std::make_shared<config::File>((folder.path / "config.json").string()), sealer);
    ASSERT_TRUE(st);
    RecordingLoop loop(**st);
    PairerOptions o = options(loop);
    o.Store = st->get();
    o.Sleep = fresh.SleepFn();
    o.Mono = fresh.MonoFn();
    Pairer pairer(o);

    auto r = pairer.Pair(core::Context(), svc.IssueCode(), chosen(*sim));
    EXPECT_EQ(requests("redeem").size() - redeemsBefore, c.attempts);
    EXPECT_EQ(fresh.Sleeps(), c.pauses);
    if (c.paired) {
      ASSERT_TRUE(r) << r.error().Text();
      // One station made at the service, saved here once.
      ASSERT_EQ(svc.Stations().size(), stationsBefore + 1);
      EXPECT_EQ((*st)->Summary()->StationID, svc.Stations().back().ID);
      EXPECT_EQ(loop.Events(), (std::vector<std::string>{"stop:", "start"}));
    } else {
      const Error* e = pairingError(r);
      ASSERT_TRUE(e);
      EXPECT_EQ(e->Step, "redeem");
      EXPECT_EQ(e->Message, c.message);
      EXPECT_FALSE(e->CodeUsed);
      EXPECT_FALSE((*st)->HasConfig());
      EXPECT_TRUE(loop.Events().empty());
    }
  }
}

TEST_F(PairerTest, CancelledDuringTheRedeemStillSavesAndRestartsTheLoop) {
  static const int kKey = 0;
  auto [parent, cancel] = core::WithCancel(core::Context());
  const core::Context ctx = core::WithValue(parent, &kKey, std::string("request-7"));
  bool redeemCtxDone = true;
  std::string redeemCtxValue;
  api.onRedeem = [&, cancel = cancel](const core::Context& got) {
    cancel();  // the browser went away while the code is being redeemed
    redeemCtxDone = got.Done();
    if (auto* v = got.ValueAs<std::string>(&kKey)) redeemCtxValue = *v;
  };
  svc.DelayNext("redeem", 1, 200ms);
  RecordingLoop loop(*store);
  Pairer pairer(options(loop));

  auto r = pairer.Pair(ctx, svc.IssueCode(), chosen(*sim));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(ctx.Done());
  EXPECT_FALSE(redeemCtxDone);
  EXPECT_EQ(redeemCtxValue, "request-7");
  EXPECT_EQ(store->Summary()->StationID, r->Station.StationID);
  EXPECT_EQ(loop.Events(), (std::vector<std::string>{"stop:", "start"}));
}

TEST_F(PairerTest, UnsavedStationIsUnlinkedAtTheService) {
  for (bool previous : {false, true}) {
    SCOPED_TRACE(previous ? "with a previous station of another service" : "first pairing");
    testsupport::TempDir folder("qr-pairing-save");
    auto st = station::OpenStore(
        std::make_shared<config::File>((folder.path / "state" / "config.json").string()), sealer, log.fn());
    ASSERT_TRUE(st);
    station::Store& s = **st;
    if (previous) {
      station::StationConfig old;
      old.APIBaseURL = "http://127.0.0.2:1";
      old.StationID = "st_old";
      old.StationToken = "old-token";
      old.StoreID = "store-0";
      old.Printer = printer::NewLanProfile("127.0.0.1:9100", "Cocina", "", std::nullopt, 80);
      ASSERT_OK(s.Save(old));
    }
    RecordingLoop loop(s);
    PairerOptions o = options(loop);
    o.Store = &s;
    Pairer pairer(o);
    ASSERT_OK(s.Device(NewInstallationID, DeviceLabel(o.Hostname)).Err);
    // The folder breaks while the code is being redeemed: after the
    // redemption was kept, before the station is saved.
    api.onRedeem = [&](const core::Context&) {
      std::filesystem::remove_all(folder.path / "state");
      std::ofstream(folder.path / "state") << "not a folder";
    };

    auto r = pairer.Pair(core::Context(), svc.IssueCode(), chosen(*sim));
    const Error* e = pairingError(r);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Step, "save");
    EXPECT_EQ(e->Message, kNotSaved);
    EXPECT_TRUE(e->CodeUsed);
    EXPECT_TRUE(e->Err);

    auto made = svc.Stations().back();
    EXPECT_TRUE(made.Unlinked);
    auto unlinks = requests("unlink");
    ASSERT_FALSE(unlinks.empty());
    EXPECT_EQ(unlinks.back().Token, made.Token);
    if (previous) {
      EXPECT_EQ(s.Summary()->StationID, "st_old");
      EXPECT_EQ(loop.Events(), (std::vector<std::string>{"stop:st_old", "start"}));
    } else {
      EXPECT_FALSE(s.HasConfig());
      EXPECT_EQ(loop.Events(), (std::vector<std::string>{"stop:"}));
    }
    EXPECT_EQ(log.count("pairing: station " + made.ID + " not saved: "), 1);
    api.onRedeem = nullptr;
  }
}

// Killed between the service's redemption and the save: the redemption was
// kept before it was sent, and the next start asks again as the same
// installation and saves the station the service made, not a second one.
TEST_F(PairerTest, RedemptionKeptBeforeSendingIsFinishedAtTheNextStart) {
  svc.DropNext("redeem", 3);  // redeemed at the service, every answer lost
  {
    RecordingLoop loop(*store);
    Pairer pairer(options(loop));
    auto r = pairer.Pair(core::Context(), svc.IssueCode(), chosen(*sim));
    ASSERT_FALSE(r);
    EXPECT_FALSE(store->HasConfig());
  }
  ASSERT_EQ(svc.Stations().size(), 1u);
  const fake::StationInfo made = svc.Stations().back();

  openStore();  // the next start
  ASSERT_FALSE(store->HasConfig());
  ASSERT_TRUE(store->PendingRedemption());
  RecordingLoop loop(*store);
  Pairer pairer(options(loop));
  pairer.ResumePending(core::Context());
  ASSERT_TRUE(store->HasConfig());
  EXPECT_EQ(store->Summary()->StationID, made.ID);
  EXPECT_EQ(svc.Stations().size(), 1u);
  EXPECT_EQ(loop.Events(), (std::vector<std::string>{"stop:", "start"}));
  EXPECT_FALSE(store->PendingRedemption());
  // The code itself never lies in the file in the clear. (Closed at once:
  // an open stream would stop the next replace on Windows.)
  {
    std::ifstream in(statePath);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("pendingRedeem")));
  }

  // A kept redemption the service refuses (the code was never redeemed and
  // is gone) is forgotten; nothing is saved or started.
  openStore();
  ASSERT_OK(store->SetPendingRedeem(
      station::PendingRedeem{svc.URL(), "ABCDEFGH", "pc-x", "PC X",
                             printer::NewLanProfile(sim->Address(), "Cocina", "", std::nullopt, 80)}));
  openStore();
  RecordingLoop loop2(*store);
  Pairer again(options(loop2));
  again.ResumePending(core::Context());
  EXPECT_FALSE(store->PendingRedemption());
  EXPECT_EQ(store->Summary()->StationID, made.ID);
  EXPECT_TRUE(loop2.Events().empty());
  EXPECT_EQ(log.count("pairing: kept redemption refused; forgetting it"), 1);
}

// The program stops while the code is being redeemed: the stop is not held
// for the service's answer; the redemption stays kept and the next start
// finishes it.
TEST_F(PairerTest, StopDuringTheRedeemCutsItAndTheNextStartFinishesIt) {
  auto [stopping, stop] = core::WithCancel(core::Context());
  bool redeemCtxDone = false;
  api.onRedeem = [&, stop = stop](const core::Context& got) {
    stop();
    redeemCtxDone = got.Done();
  };
  svc.DelayNext("redeem", 1, 200ms);
  {
    RecordingLoop loop(*store);
    PairerOptions o = options(loop);
    o.Stopping = stopping;
    Pairer pairer(std::move(o));
    auto r = pairer.Pair(core::Context(), svc.IssueCode(), chosen(*sim));
    ASSERT_FALSE(r);
    EXPECT_TRUE(redeemCtxDone);
    ASSERT_NE(pairingError(r), nullptr);
    EXPECT_EQ(pairingError(r)->Step, StepRedeem);
    EXPECT_FALSE(store->HasConfig());
    EXPECT_TRUE(loop.Events().empty());
    EXPECT_EQ(log.count("pairing: redemption cut by the stop; the next start finishes it"), 1);
  }
  openStore();  // the next start
  ASSERT_TRUE(store->PendingRedemption());
  api.onRedeem = nullptr;
  RecordingLoop loop(*store);
  Pairer pairer(options(loop));
  pairer.ResumePending(core::Context());
  ASSERT_TRUE(store->HasConfig());
  EXPECT_EQ(svc.Stations().size(), 1u);
  EXPECT_FALSE(store->PendingRedemption());
}

TEST_F(PairerTest, CurrentStationTokenOnlyForTheSameService) {
  for (bool sameService : {true, false}) {
    SCOPED_TRACE(sameService ? "same base URL" : "another base URL");
    auto old = svc.AddStation();
    station::StationConfig cfg;
    cfg.APIBaseURL = sameService ? svc.URL() : "http://127.0.0.2:1";
    cfg.StationID = old.ID;
    cfg.StationToken = old.Token;
    cfg.StoreID = "store-1";
    cfg.Printer = printer::NewLanProfile(sim->Address(), "Cocina", "", std::nullopt, 80);
    ASSERT_OK(store->Save(cfg));
    RecordingLoop loop(*store);
    Pairer pairer(options(loop));

    auto r = pairer.Pair(core::Context(), svc.IssueCode(), chosen(*sim));
    ASSERT_TRUE(r) << r.error().Text();
    const core::Json sent = body(requests("redeem").back());
    if (sameService) {
      EXPECT_EQ(sent.value("currentStationToken", ""), old.Token);
    } else {
      EXPECT_FALSE(sent.contains("currentStationToken"));
    }
  }
}

TEST_F(PairerTest, SecondPairingWhileOneWaitsForThePrinterFailsAtOnce) {
  core::Signal printing, release;
  hooked.before = [&] {
    printing.Fire();
    release.Wait(core::Context());
  };
  RecordingLoop loop(*store);
  Pairer pairer(options(loop));
  const std::string code = svc.IssueCode();
  core::Result<Result> first = core::Fail(core::New("not run"));
  std::thread t([&] { first = pairer.Pair(core::Context(), code, chosen(*sim)); });
  ASSERT_TRUE(printing.WaitFor(core::Context(), 20s));
  auto second = pairer.Pair(core::Context(), code, chosen(*sim));
  release.Fire();
  t.join();
  ASSERT_FALSE(second);
  EXPECT_TRUE(core::Is(second.error(), ErrAnotherPairing));
  EXPECT_FALSE(core::As<Error>(second.error()));
  ASSERT_TRUE(first) << first.error().Text();
}

TEST(PairingCodes, NormalizeCode) {
  struct Case {
    const char* name;
    std::string typed;
    std::string want;  // empty: invalid
  };
  const Case cases[] = {
      {"as shown", "K7QM-4XPA", "K7QM4XPA"},
      {"lower case with an en dash", "k7qm\u20134xpa", "K7QM4XPA"},
      {"space, tab, hyphen and em dash anywhere", " K7\tQM \u2010 4X\u2014PA ", "K7QM4XPA"},
      {"seven characters", "K7QM-4XP", ""},
      {"nine characters", "K7QM-4XPAB", ""},
      {"letter O", "K7QM-4XPO", ""},
      {"digit zero", "K7QM-4XP0", ""},
      {"non-ASCII letter", "K7QM-4XPÑ", ""},
      {"underscore separator", "K7QM_4XPA", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    auto [code, ok] = NormalizeCode(c.typed);
    EXPECT_EQ(code, c.want) << c.name;
    EXPECT_EQ(ok, !c.want.empty()) << c.name;
  }
}

TEST(PairingCodes, DeviceLabel) {
  const std::string longName(200, 'a');
  std::string enes;
  for (int i = 0; i < 130; ++i) enes += "ñ";
  std::string enesUpper;
  for (int i = 0; i < 117; ++i) enesUpper += "Ñ";
  struct Case {
    const char* name;
    std::string host, want;
  };
  const Case cases[] = {
      {"trimmed and upper-cased", "  caja-1\n", "PC CAJA-1"},
      {"empty", "", "PC"},
      {"blank", " \t ", "PC"},
      {"Spanish letters", "depósito-ñandú", "PC DEPÓSITO-ÑANDÚ"},
      {"cut to 120 characters", longName, "PC " + std::string(117, 'A')},
      {"cut counts characters, not bytes", enes, "PC " + enesUpper},
  };
  for (const auto& c : cases) EXPECT_EQ(DeviceLabel(c.host), c.want) << c.name;
}

TEST(PairingCodes, CleanProfile) {
  printer::Identity serial;
  serial.Serial = "X5E1234567";
  auto profile = [](std::string transport, std::string address, std::string name, std::string model,
                    int width) {
    printer::Profile p;
    p.Transport = std::move(transport);
    p.Address = std::move(address);
    p.Name = std::move(name);
    p.Model = std::move(model);
    p.PaperWidthMm = width;
    return p;
  };
  struct Case {
    const char* name;
    printer::Profile in;
    std::optional<printer::Profile> want;  // none: not usable
  };
  printer::Profile withID = profile("lan", "192.168.0.50", " Cocina ", " TM-T20III ", 58);
  withID.Identity = serial;
  const Case cases[] = {
      {"empty transport is LAN; unnamed gets its host", profile("", "192.168.000.050:9101", "", "", 0),
       printer::NewLanProfile("192.168.0.50:9101", "Rudovovov 192.168.0.50", "", std::nullopt, 80)},
      {"name and model trimmed, identity and width kept", withID,
       printer::NewLanProfile("192.168.0.50:9100", "Cocina", "TM-T20III", serial, 58)},
      {"usb", profile("usb", "192.168.0.50", "Cocina", "", 80), std::nullopt},
      {"host name", profile("lan", "printer.local", "Cocina", "", 80), std::nullopt},
      {"no address", profile("", "", "Cocina", "", 80), std::nullopt},
  };
  for (const auto& c : cases) {
    auto [got, ok] = cleanProfile(c.in);
    EXPECT_EQ(ok, c.want.has_value()) << c.name;
    if (c.want) {
      EXPECT_EQ(got, *c.want) << c.name;
    } else {
      EXPECT_FALSE(got.Transport.empty()) << c.name;
    }
  }
}

TEST(PairingCodes, InstallationID) {
  // Version and variant bits over the bytes in order.
  EXPECT_EQ(installationIDFrom(fallbackIDBytes(0x0102030405060708)),
            "pc-08070605-0403-4201-8807-060504030201");
  std::array<uint8_t, 16> ones;
  ones.fill(0xff);
  EXPECT_EQ(installationIDFrom(ones), "pc-ffffffff-ffff-4fff-bfff-ffffffffffff");
  const std::string a = NewInstallationID(), b = NewInstallationID();
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(
      a, std::regex("pc-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
}

}  // namespace
}  // namespace pairing
