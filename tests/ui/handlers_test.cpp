// The API handlers against fakes of the loop, the station API, discovery and
// the pairer, over real HTTP, with a real store.
#include <gtest/gtest.h>

#include <future>

#include "src/printer/banner.h"
#include "src/station/client/client.h"
#include "tests/ui/fixture.h"

namespace ui::testing {
namespace {

// Checks what the API handlers answer and what they do to the store, the loop, the printer and the
// service. A test scripts the fakes (discovery.list, pairer.err, printer->printScript, the api
// errors), sends requests with Get and Post to the running server, and then reads what the fakes
// recorded. The handlers run on other threads, so scripts and records are reached under the fake's
// mutex, which is let go before the next request. SaveStation makes the PC a paired one; without
// it the actions answer "not_paired". stationGone and serverDown are the two service failures that
// handlers must tell apart.
core::Error stationGone() {
  return core::Make<station::APIError>(401, std::string(station::AuthRevoked), "Esta PC fue desvinculada.",
                                       core::Error());
}

// A 503 without a code, against the 401 with AuthRevoked above: unlinking is given up on this one
// and goes through on the other.
core::Error serverDown() {
  return core::Make<station::APIError>(503, "", "Quorvel no está disponible. Probá de nuevo en un rato.",
                                       core::Error());
}

// Checks the status and both fields of the error envelope. A missing key reads as "" and so fails
// against a text that was expected; the body is printed to show what came instead.
void expectError(const Answer& a, int status, const std::string& error, const std::string& message) {
  EXPECT_EQ(a.status, status) << a.body;
  auto j = a.json();
  EXPECT_EQ(j.value("error", ""), error) << a.body;
  EXPECT_EQ(j.value("message", ""), message) << a.body;
}

// The success envelope of the actions. A missing "ok" reads as false, so an answer that leaves it
// out fails.
void expectOK(const Answer& a, const std::string& message) {
  EXPECT_EQ(a.status, 200) << a.body;
  auto j = a.json();
  EXPECT_EQ(j.value("ok", false), true) << a.body;
  EXPECT_EQ(j.value("message", ""), message) << a.body;
}

// The loop's state is set to one without a station, so the pairing, the store name and the printer
// can only come from the store. The page must then read "stopped" with a warning, not "not
// paired".
TEST_F(ServerTest, StoppedSavedStationReadsStoppedWithItsPrinter) {
  SaveStation();
  loop.Set(station::idleState(std::nullopt));  // the loop has not taken it up
  auto j = Get("/api/state").json();
  EXPECT_EQ(j["line"], "stopped");
  EXPECT_EQ(j["tone"], "warn");
  EXPECT_EQ(j["paired"], true);
  EXPECT_EQ(j["storeName"], "Parrilla");
  EXPECT_EQ(j["printer"]["host"], "192.168.0.50");
  EXPECT_EQ(j["printer"]["address"], "192.168.0.50:9100");
  EXPECT_FALSE(j["printer"].contains("id"));
  EXPECT_EQ(j["version"], "1.0.0");
}

// Comparing the whole text requires both lists to be there as empty arrays, not null or left out.
TEST_F(ServerTest, NothingFoundGivesEmptyLists) {
  auto j = Get("/api/printers").json();
  EXPECT_EQ(j.dump(), R"({"likely":[],"others":[],"searching":false})");
}

TEST_F(ServerTest, SearchOutlivesItsRequestAndEndsWithTheServer) {
  auto j = Post("/api/printers/search").json();
  EXPECT_EQ(j["searching"], true);
  // Post has returned by now, so a context tied to the request would already be done.
  std::lock_guard lk(discovery.mu);
  EXPECT_EQ(discovery.starts, 1);
  EXPECT_FALSE(discovery.startCtx.Done());  // the request has ended, the search has not
  // Close has to cancel the search before it returns, as the next line does not wait. It is called
  // with discovery.mu held, so it must get by without that lock.
  server->Close();
  EXPECT_TRUE(discovery.startCtx.Done());
}

TEST_F(ServerTest, ManualAddAnswers) {
  struct Case {
    const char* name;
    core::Result<printer::Discovered> probe;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"invalid address", core::Fail(discovery::ErrInvalidAddress), 422, "invalid_address"},
      {"nothing answers", core::Fail(core::Wrap("probe 10.0.0.9", discovery::ErrUnreachable)), 422,
       "unreachable"},
      {"office printer", Found("10.0.0.9:9100", "possible", true), 422, "not_receipt"},
      {"receipt printer", Found("10.0.0.9:9100"), 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The braces free the mutex before Post. Were it still held, a handler that needs it would
      // wait for the test while the test waits for the answer.
      std::lock_guard lk(discovery.mu);
      discovery.manual = c.probe;
    }
    Answer a = Post("/api/printers/manual", R"({"address":"10.0.0.9"})");
    EXPECT_EQ(a.status, c.status) << a.body;
    if (!c.error.empty()) {
      EXPECT_EQ(a.json()["error"], c.error);
    } else {
      EXPECT_EQ(a.json()["printer"]["host"], "10.0.0.9");
    }
  }
  std::lock_guard lk(discovery.mu);
  // The address is handed on as sent, without a port; the :9100 of the printer found comes from
  // the probe's result.
  EXPECT_EQ(discovery.manualAsked.back(), "10.0.0.9");
}

// Requests that must be turned down before any pairing starts, which the empty list of calls shows
// at the end. No station is saved, so a request that names no printer has none to fall back on.
TEST_F(ServerTest, PairRefusals) {
  {
    std::lock_guard lk(discovery.mu);
    // Both are listed and neither may be chosen: the first is not a receipt printer, and the
    // second was found over USB, so its id gets the same answer as one that is not listed.
    discovery.list = {Found("10.0.0.7:9100", "possible", true),
                      Found("10.0.0.8:9100", "likely", false, "usb")};
  }
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error, message;
  };
  // An id of two spaces must count as none. A width sent as "80", in quotes, is a request of the
  // wrong form and gives 400, while a well-formed request that cannot be met gives 422.
  const std::vector<Case> cases = {
      {"no printer on a new PC", R"({"code":"K7QM-4XPA"})", 422, "printer", "Elegí una impresora."},
      {"blank printer id", R"({"code":"K7QM-4XPA","printerId":"  "})", 422, "printer",
       "Elegí una impresora."},
      {"printer no longer listed", R"({"code":"K7QM-4XPA","printerId":"lan:10.0.0.99:9100"})", 422, "printer",
       "Esa impresora ya no está en la lista. Buscá de nuevo."},
      {"listed but not on the LAN", R"({"code":"K7QM-4XPA","printerId":"lan:10.0.0.8:9100"})", 422, "printer",
       "Esa impresora ya no está en la lista. Buscá de nuevo."},
      {"not a receipt printer", R"({"code":"K7QM-4XPA","printerId":"lan:10.0.0.7:9100"})", 422, "printer",
       "Esa impresora no es de tickets. Elegí otra."},
      {"width of the wrong type", R"({"code":"K7QM-4XPA","paperWidthMm":"80"})", 400, "bad_request",
       "Pedido inválido."},
      {"not an object", R"(["K7QM-4XPA"])", 400, "bad_request", "Pedido inválido."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectError(Post("/api/pair", c.body), c.status, c.error, c.message);
  }
  std::lock_guard lk(pairer.mu);
  EXPECT_TRUE(pairer.calls.empty());
}

// Each kind of pairer error has its own form: a pairing already under way becomes 409 "busy", a
// pairing::Error gives its text and its step, and any other error gives its text with no step.
TEST_F(ServerTest, PairErrors) {
  {
    std::lock_guard lk(discovery.mu);
    discovery.list = {Found("10.0.0.7:9100")};
  }
  struct Case {
    const char* name;
    core::Error err;
    int status;
    std::string error, message, step;
  };
  // In the wrapped row the message must be the inner error's alone, without the "pair" put before
  // it, and its step must still come through.
  const std::vector<Case> cases = {
      {"another pairing", pairing::ErrAnotherPairing, 409, "busy", "Esperá a que termine la acción anterior.",
       ""},
      {"pairing error",
       core::Make<pairing::Error>(pairing::StepRedeem, "El código ya se usó.", true, core::New("http 409")),
       422, "pairing", "El código ya se usó.", "redeem"},
      {"wrapped pairing error",
       core::Wrap("pair", core::Make<pairing::Error>(pairing::StepCode, "El código tiene 8 letras.", false,
                                                     core::Error())),
       422, "pairing", "El código tiene 8 letras.", "code"},
      {"other error", core::New("something odd"), 422, "pairing", "something odd", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(pairer.mu);
      pairer.err = c.err;
    }
    // Lower case, an en dash and a width of 0, all on purpose: the checks after the loop want the
    // code untouched and the width turned into 80.
    Answer a = Post("/api/pair", R"({"code":"k7qm–4xpa","printerId":"lan:10.0.0.7:9100","paperWidthMm":0})");
    expectError(a, c.status, c.error, c.message);
    EXPECT_EQ(a.json().value("step", ""), c.step);
  }
  std::lock_guard lk(pairer.mu);
  // back() on an empty vector is undefined, so the test has to stop here if no call was recorded.
  ASSERT_FALSE(pairer.calls.empty());
  EXPECT_EQ(pairer.calls.back().code, "k7qm–4xpa");  // passed on as typed
  EXPECT_EQ(pairer.calls.back().profile.Address, "10.0.0.7:9100");
  EXPECT_EQ(pairer.calls.back().profile.PaperWidthMm, 80);
}

// Whether a saved station may pair again hangs on the role in the loop's state: "active" is
// refused, "standby" goes ahead.
TEST_F(ServerTest, PairWhileSaved) {
  SaveStation();
  station::State s;
  s.Role = "active";
  loop.Set(s);
  expectError(Post("/api/pair", R"({"code":"K7QM4XPA"})"), 409, "already_paired",
              "Esta PC ya imprime los pedidos. Para cambiar de sucursal, desvinculala primero.");

  // A standby station may pair again; without a printer id it keeps its
  // printer, with the width asked for.
  s.Role = "standby";
  loop.Set(s);
  {
    std::lock_guard lk(pairer.mu);
    // What the pairer reports picks the success text; "standby" makes it say that another device
    // prints for now.
    pairer.status = "standby";
  }
  expectOK(Post("/api/pair", R"({"code":"K7QM4XPA","paperWidthMm":58})"),
           "PC vinculada. Otro equipo imprime por ahora.");
  std::lock_guard lk(pairer.mu);
  // One call for two requests: the refused one did not reach the pairer.
  ASSERT_EQ(pairer.calls.size(), 1u);
  EXPECT_EQ(pairer.calls[0].profile.Address, "192.168.0.50:9100");
  EXPECT_EQ(pairer.calls[0].profile.Name, "Cocina");
  EXPECT_EQ(pairer.calls[0].profile.PaperWidthMm, 58);
}

// Nothing saved and something saved that cannot be read are told apart, so a passing failure is
// not shown to the user as a lost pairing.
TEST_F(ServerTest, ActionsNeedASavedReadableStation) {
  for (const char* path : {"/api/test-print", "/api/printer", "/api/unlink"}) {
    SCOPED_TRACE(path);
    // The printer named is on no list, which would give 422 in /api/printer; the 409 shows that
    // the station is checked first.
    expectError(Post(path, R"({"printerId":"lan:1.2.3.4:9100"})"), 409, "not_paired",
                "Esta PC no está vinculada.");
  }
  SaveStation();
  // The station stays saved, but what was sealed cannot be opened from here on.
  sealer->unavailable = true;
  for (const char* path : {"/api/test-print", "/api/printer", "/api/unlink"}) {
    SCOPED_TRACE(path);
    expectError(Post(path, R"({"printerId":"lan:1.2.3.4:9100"})"), 409, "unreadable",
                "No se pudo leer la vinculación guardada. Probá de nuevo en un rato.");
  }
}

TEST_F(ServerTest, TestPrint) {
  SaveStation();
  expectOK(Post("/api/test-print"), "Prueba impresa.");
  {
    std::lock_guard lk(api.mu);
    ASSERT_EQ(api.ticketCalls.size(), 1u);
    // No profile means the ticket for the printer already saved; ChangePrinter, in contrast, has
    // to send one.
    EXPECT_FALSE(api.ticketCalls[0].profile.has_value());  // the saved printer's ticket
  }
  {
    std::lock_guard lk(printer->mu);
    ASSERT_EQ(printer->prints.size(), 1u);
    EXPECT_EQ(printer->prints[0].address, "192.168.0.50:9100");
    EXPECT_EQ(printer->prints[0].bytes, "TEST TICKET\n");
    EXPECT_TRUE(printer->prints[0].precheck);
    // Scripts the next print to fail. This is done under the same lock as the checks above, before
    // the next request is sent.
    printer::Attempt failed;
    failed.Result = {"paper_out", "La impresora no tiene papel."};
    printer->printScript = {failed};
  }
  // The user gets the printer's own text followed by advice, while the short code "paper_out" goes
  // to the log.
  expectError(Post("/api/test-print"), 422, "print",
              "La impresora no tiene papel. Revisá la impresora y probá de nuevo.");
  EXPECT_EQ(log.count("ui: test page not printed at 192.168.0.50:9100: paper_out"), 1);

  {
    std::lock_guard lk(api.mu);
    api.ticketErr = stationGone();
  }
  // Without a ticket there is nothing to print, and the answer is still "print". For a revoked
  // station the handler uses its own wording, not the text the error carries, and says what to do
  // next.
  expectError(Post("/api/test-print"), 422, "print",
              "Esta PC ya no está vinculada. Vinculala de nuevo con un código. Revisá la impresora y probá "
              "de nuevo.");
  EXPECT_EQ(log.count("ui: station test ticket refused: "), 1);
}

// Tries the change with an unlisted printer, a printer that fails its ticket and a service that
// refuses, and then lets it go through. Until that last request, the saved printer and the loop
// must be left as they were.
TEST_F(ServerTest, ChangePrinter) {
  SaveStation();
  {
    std::lock_guard lk(discovery.mu);
    discovery.list = {Found("10.0.0.7:9100")};
  }
  // Reads the store afresh at each call. It needs a saved station, since the summary is
  // dereferenced unchecked.
  auto savedAddress = [&] { return store->Summary()->Printer.Address; };

  expectError(Post("/api/printer", R"({"printerId":"lan:10.0.0.99:9100"})"), 422, "printer",
              "Esa impresora ya no está en la lista. Buscá de nuevo.");
  {
    std::lock_guard lk(printer->mu);
    // An id that is not on the list must not lead to any printing.
    EXPECT_TRUE(printer->prints.empty());
    printer::Attempt failed;
    failed.Result = {"unreachable", "No se pudo conectar con la impresora."};
    printer->printScript = {failed};
  }
  expectError(Post("/api/printer", R"({"printerId":"lan:10.0.0.7:9100"})"), 422, "print",
              "No se pudo conectar con la impresora. La impresora no cambió.");
  {
    std::lock_guard lk(printer->mu);
    // A default Attempt is a print that worked, so the next refusal comes from the service and not
    // from the printer.
    printer->printScript = {printer::Attempt{}};
  }
  {
    std::lock_guard lk(api.mu);
    api.updateErr = serverDown();
  }
  expectError(Post("/api/printer", R"({"printerId":"lan:10.0.0.7:9100"})"), 422, "server",
              "Quorvel no está disponible. Probá de nuevo en un rato. La impresora no cambió.");
  // Checked after all three refusals: neither the store nor the loop may have heard of the new
  // printer.
  EXPECT_EQ(savedAddress(), "192.168.0.50:9100");
  EXPECT_EQ(loop.printerChanged, 0);

  {
    std::lock_guard lk(api.mu);
    // An empty core::Error stands for no error, so the service accepts the change from here on.
    api.updateErr = core::Error();
  }
  expectOK(Post("/api/printer", R"({"printerId":"lan:10.0.0.7:9100","paperWidthMm":58})"),
           "Rudovovov cambiada.");
  EXPECT_EQ(savedAddress(), "10.0.0.7:9100");
  EXPECT_EQ(store->Summary()->Printer.PaperWidthMm, 58);
  // The service took the new address, so the store must not mark it as still to be sent.
  EXPECT_FALSE(store->Summary()->AddressPendingSync);
  EXPECT_EQ(loop.printerChanged, 1);
  EXPECT_EQ(log.count("ui: printer changed to 10.0.0.7:9100"), 1);
  std::lock_guard lk(api.mu);
  // The ticket was asked for the new printer.
  ASSERT_FALSE(api.ticketCalls.empty());
  // The profile has to go along because the new printer is not saved yet when its ticket is asked
  // for.
  ASSERT_TRUE(api.ticketCalls.back().profile.has_value());
  EXPECT_EQ(api.ticketCalls.back().profile->Address, "10.0.0.7:9100");
}

// The loop is stopped for the attempt and must run again once the service refuses, hence one stop
// and one start. There is no reset, because the station stays saved.
TEST_F(ServerTest, UnlinkRefusedKeepsTheStationAndRestartsTheLoop) {
  SaveStation();
  {
    std::lock_guard lk(api.mu);
    api.unlinkErr = serverDown();
  }
  expectError(Post("/api/unlink"), 422, "server",
              "Quorvel no está disponible. Probá de nuevo en un rato. La PC sigue vinculada.");
  EXPECT_TRUE(store->Summary().has_value());
  EXPECT_EQ(loop.stops, 1);
  EXPECT_EQ(loop.starts, 1);
  EXPECT_EQ(loop.resets, 0);
}

// A 401 with the revoked code counts as success: the service has already let go of the station, so
// the saved copy can go too. The loop is reset and not started again, as there is no station left
// to print for.
TEST_F(ServerTest, UnlinkOfAStationTheServiceAlreadyDropped) {
  SaveStation();
  {
    std::lock_guard lk(api.mu);
    api.unlinkErr = stationGone();
  }
  expectOK(Post("/api/unlink"), "PC desvinculada.");
  EXPECT_FALSE(store->Summary().has_value());
  EXPECT_EQ(loop.stops, 1);
  EXPECT_EQ(loop.starts, 0);
  EXPECT_EQ(loop.resets, 1);
  EXPECT_EQ(log.count("ui: station st-1 unlinked"), 1);
}

// The card lists the saved station's last tickets printed on its printer;
// a reprint copies one under the "COPIA" banner on that printer, like a
// test print.
TEST_F(ServerTest, Reprint) {
  // The list is empty as well, yet the answer is not "gone": the station is checked before the
  // ticket.
  expectError(Post("/api/reprint", R"({"ticket":1})"), 409, "not_paired", "Esta PC no está vinculada.");
  SaveStation();
  const std::string here = "192.168.0.50:9100";
  station::ClaimJob order;
  order.JobID = "job-9";
  order.Attempt = 1;
  order.ShortCode = "A17";
  // Tickets are numbered from 1 in the order they are added, and the requests below rely on it: 1
  // is this one, 2 belongs to another station, 3 went to the same printer, 4 to a different one.
  recent.Add("st-1", here, order, "ORDER A17\n", clock.Wall());
  // A copy that is changed step by step between the calls, so the short code emptied next stays
  // empty for tickets 2, 3 and 4.
  station::ClaimJob other = order;
  other.ShortCode = "";
  recent.Add("st-0", here, other, "OLD STORE\n", clock.Wall());  // a station paired before
  other.JobID = "job-10";
  recent.Add("st-1", "192.168.0.50", other, "NO CODE\n", clock.Wall());  // the same printer, written short
  other.JobID = "job-11";
  recent.Add("st-1", "10.9.9.9:9100", other, "ELSEWHERE\n", clock.Wall());  // printed on another printer

  auto j = Get("/api/state").json();
  // The test clock stands still between calls, so the time shown for each ticket can be worked out
  // here.
  const std::string now = ClockTime(clock.Wall(), clock.Wall());
  // Newest first, and only two of the four: ticket 2 is another station's and ticket 4 another
  // printer's. Ticket 3 has no short code, so its job id is the label, and its address without a
  // port counts as the one with :9100.
  EXPECT_EQ(j["recent"].dump(), R"([{"id":3,"label":"job-10","time":")" + now +
                                    R"("},{"id":1,"label":"A17","time":")" + now + R"("}])");

  expectOK(Post("/api/reprint", R"({"ticket":1})"),
           "Copia impresa. Podés imprimir 2 copias más de este ticket.");
  {
    std::lock_guard lk(printer->mu);
    ASSERT_EQ(printer->prints.size(), 1u);
    EXPECT_EQ(printer->prints[0].address, here);
    // The original bytes follow the banner unchanged.
    EXPECT_EQ(printer->prints[0].bytes, std::string(printer::CopyBanner()) + "ORDER A17\n");
    printer->printScript = {printer::Attempt{.Result = {"paper_out", "La impresora no tiene papel."}}};
  }
  EXPECT_EQ(log.count("ui: copy of job job-9 #1 printed"), 1);
  // Without this step the request would be refused as too soon and would not reach the printer.
  clock.Advance(kCopyPause);
  expectError(Post("/api/reprint", R"({"ticket":1})"), 422, "print",
              "La impresora no tiene papel. Revisá la impresora y probá de nuevo.");
  // Ticket 2 exists but is another station's, 99 was not given out, and the last body names none;
  // all three get the same answer. The clock has not moved since the failed copy, so the ticket is
  // looked up before the pause is checked.
  for (const char* body : {R"({"ticket":2})", R"({"ticket":99})", "{}"}) {
    SCOPED_TRACE(body);
    expectError(Post("/api/reprint", body), 404, "gone", "Ese ticket ya no está en la lista.");
  }
  // The number in quotes is of the wrong type, which is a malformed request and not an unknown
  // ticket.
  expectError(Post("/api/reprint", R"({"ticket":"1"})"), 400, "bad_request", "Pedido inválido.");
  // A ticket the station printed on another printer (a change the loop
  // made, or one that raced the page's) is never copied to this one.
  clock.Advance(kCopyPause);
  expectError(Post("/api/reprint", R"({"ticket":4})"), 409, "other_printer",
              "Ese ticket salió por otra impresora. La copia solo sale por la impresora que lo imprimió.");
  std::lock_guard lk(printer->mu);
  // The copy and the failed attempt; none of the refusals since then reached the printer.
  EXPECT_EQ(printer->prints.size(), 2u);
}

// A few copies of a ticket, a pause between copies; the answers say so. A
// failed copy is not counted, but its pause is kept.
TEST_F(ServerTest, CopiesAreFewAndPaced) {
  SaveStation();
  station::ClaimJob order;
  order.JobID = "job-9";
  order.Attempt = 1;
  recent.Add("st-1", "192.168.0.50:9100", order, "ORDER\n", clock.Wall());
  order.JobID = "job-10";
  recent.Add("st-1", "192.168.0.50:9100", order, "ORDER 2\n", clock.Wall());
  const printer::Attempt jam{.Result = {"cover_open", "La tapa de la impresora está abierta."}};
  // The steps share one clock and one list, so their order matters. The first copy starts a pause
  // of 5 s; 4999 ms later even another ticket is refused, and 1 ms more lets a copy through, so a
  // refusal does not start the pause anew. Of ticket 1, three copies succeed and the jam between
  // them is not counted.
  struct Step {
    const char* name;
    core::Millis wait;  // before the request
    int ticket;
    std::optional<printer::Attempt> attempt;  // scripted for this print, when one is expected
    int status;
    std::string error, message;
  } steps[] = {
      {"first copy",
       {},
       1,
       printer::Attempt{},
       200,
       "",
       "Copia impresa. Podés imprimir 2 copias más de este ticket."},
      {"at once again", {}, 1, std::nullopt, 429, "too_soon", "Esperá 5 segundos entre una copia y otra."},
      {"another ticket at once", 4999ms, 2, std::nullopt, 429, "too_soon",
       "Esperá 5 segundos entre una copia y otra."},
      {"after the pause", 1ms, 1, printer::Attempt{}, 200, "",
       "Copia impresa. Podés imprimir 1 copia más de este ticket."},
      {"a failed copy", kCopyPause, 1, jam, 422, "print",
       "La tapa de la impresora está abierta. Revisá la impresora y probá de nuevo."},
      {"the pause holds after a failure",
       {},
       1,
       std::nullopt,
       429,
       "too_soon",
       "Esperá 5 segundos entre una copia y otra."},
      {"the last copy", kCopyPause, 1, printer::Attempt{}, 200, "",
       "Copia impresa. Era la última copia de este ticket."},
      {"no more of it", kCopyPause, 1, std::nullopt, 409, "copies",
       "Ya se imprimieron las 3 copias que se permiten de este ticket."},
      {"the other ticket has its own count",
       {},
       2,
       printer::Attempt{},
       200,
       "",
       "Copia impresa. Podés imprimir 2 copias más de este ticket."},
  };
  // The number of prints expected so far. It grows with each scripted attempt, the jam included,
  // since a failed print also reaches the printer; a step without a script must leave it as it
  // was.
  size_t prints = 0;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    clock.Advance(st.wait);
    if (st.attempt) {
      std::lock_guard lk(printer->mu);
      printer->printScript = {*st.attempt};
      prints++;
    }
    // Doubled braces are how fmt writes single ones: ticket 1 gives {"ticket":1}.
    Answer a = Post("/api/reprint", fmt::format(R"({{"ticket":{}}})", st.ticket));
    if (st.status == 200) {
      expectOK(a, st.message);
    } else {
      expectError(a, st.status, st.error, st.message);
    }
    if (st.status == 429) {
      // Only the presence of the header is checked, not how long it says to wait.
      EXPECT_FALSE(a.header("Retry-After").empty());
    }
    std::lock_guard lk(printer->mu);
    EXPECT_EQ(printer->prints.size(), prints);
  }
}

// Changing the printer clears the list: no ticket of the old printer can be
// sent to the new one.
TEST_F(ServerTest, ChangingThePrinterClearsTheTickets) {
  SaveStation();
  {
    std::lock_guard lk(discovery.mu);
    discovery.list = {Found("127.0.0.9:9100")};
  }
  station::ClaimJob order;
  order.JobID = "job-9";
  order.Attempt = 1;
  recent.Add("st-1", "192.168.0.50:9100", order, "ORDER\n", clock.Wall());
  // The list must be there first, or its absence after the change would prove nothing.
  ASSERT_TRUE(Get("/api/state").json().contains("recent"));
  expectOK(Post("/api/printer", R"({"printerId":"lan:127.0.0.9:9100"})"), "Rudovovov cambiada.");
  // With no tickets the key is left out of the state, not sent as an empty list.
  EXPECT_FALSE(Get("/api/state").json().contains("recent"));
  // A page that still shows the old list may send this id; it must no longer lead to a ticket.
  expectError(Post("/api/reprint", R"({"ticket":1})"), 404, "gone", "Ese ticket ya no está en la lista.");
  std::lock_guard lk(printer->mu);
  ASSERT_EQ(printer->prints.size(), 1u);  // the change's own test ticket
  EXPECT_EQ(printer->prints[0].bytes, "TEST TICKET\n");
}

// A state disk that takes its time (here a write held until released)
// keeps no request of the page waiting: they read what the last finished
// change published.
TEST_F(ServerTest, ReadsDoNotWaitForASlowDisk) {
  SaveStation();
  // Comes after SaveStation, whose own write would otherwise be held as well.
  disk->Hold();
  // Runs on a thread of its own, since the held write keeps it from returning. Waiting until that
  // write has begun makes sure the reads fall in the middle of the change.
  auto change = std::async(std::launch::async, [&] {
    return store->UpdatePrinter("st-1", station::testing::LanProfile("10.0.0.7:9100"), false);
  });
  ASSERT_TRUE(disk->WaitHeldWrite());
  auto reads = std::async(std::launch::async, [&] {
    return std::vector<Answer>{Get("/api/state"), Get("/"), Get("/api/printers")};
  });
  // Waiting on the future with a limit turns a blocked read into a failure instead of a test that
  // hangs.
  const bool answered = reads.wait_for(10s) == std::future_status::ready;
  // Must come before the assertion. Leaving the test with the write still held would block in the
  // futures' destructors, which wait for threads started by std::async.
  disk->Release();
  ASSERT_TRUE(answered) << "the page waited for the state file";
  auto got = reads.get();
  ASSERT_EQ(got.size(), 3u);
  for (const Answer& a : got) EXPECT_EQ(a.status, 200);
  // The old address, because the change was not finished when the page asked. Once change.get()
  // has returned, the next read must show the new one.
  EXPECT_EQ(got[0].json()["printer"]["address"], "192.168.0.50:9100");
  ASSERT_TRUE(change.get().has_value());
  EXPECT_EQ(Get("/api/state").json()["printer"]["address"], "10.0.0.7:9100");
}

// A second change while one runs is refused at once, and the page's reads
// keep answering meanwhile.
TEST_F(ServerTest, OverlappingChangesAndReads) {
  SaveStation();
  // Holds the first test print inside its call for the ticket, so it is sure to be running when
  // the other requests arrive, with no sleeping or guessing.
  api.ticketGate.Arm();
  auto first = std::async(std::launch::async, [&] { return Post("/api/test-print"); });
  ASSERT_TRUE(api.ticketGate.WaitEntered());
  // The five actions share one lock, and a second request for the running action's own path is
  // refused like the others.
  for (const char* path : {"/api/test-print", "/api/unlink", "/api/printer", "/api/pair", "/api/reprint"}) {
    SCOPED_TRACE(path);
    expectError(Post(path), 409, "busy", "Esperá a que termine la acción anterior.");
  }
  EXPECT_EQ(Get("/api/state").status, 200);
  EXPECT_EQ(Get("/api/printers").status, 200);
  // Has to come before first.get(), which would otherwise wait for good.
  api.ticketGate.Open();
  expectOK(first.get(), "Prueba impresa.");
  expectOK(Post("/api/test-print"), "Prueba impresa.");  // the lock was released
}

}  // namespace
}  // namespace ui::testing
