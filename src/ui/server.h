// The setup server: the guarded loopback HTTP API and page of this PC.
//
// Any web page the person visits could send requests to the loopback
// address, so every request passes the guard before a handler sees it: only
// the exact Host values the page is served under, only GET, HEAD and POST,
// the custom header "X-Quorvel-Rudovovov: 1" on every API call, changes only
// as same-origin JSON of at most 16384 bytes, and one changing action (pair,
// test print, change printer, unlink, reprint) at a time. Reads (state, printers)
// never wait for an action.
//
// Server is the guard, the route table and the handlers; it knows nothing of
// sockets. HTTPServer (http_server.h) serves it over Boost.Beast. Server is
// read-only after New except for the action lock and the lifetime token, so
// any number of request threads may use it at once.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/core/clock.h"
#include "src/core/context.h"
#include "src/core/error.h"
#include "src/core/json.h"
#include "src/core/sync.h"
#include "src/discovery/coordinator.h"
#include "src/pairing/pairer.h"
#include "src/printer/lan_printer.h"
#include "src/printer/records.h"
#include "src/station/client/client.h"
#include "src/station/runner/runner.h"
#include "src/station/state/store.h"
#include "src/ui/http_message.h"
#include "src/ui/request_log.h"
#include "src/ui/views.h"

namespace ui {

// ---- The server's views of its collaborators ------------------------------
// Every implementation must be safe to call from several request threads.

// The print loop (the runner).
class Loop {
 public:
  virtual ~Loop() = default;
  virtual void PrinterChanged() = 0;
  virtual void Reset() = 0;
  virtual station::State Snapshot() = 0;
  virtual void Start() = 0;
  // The signal closes when the loop has stopped.
  virtual std::shared_ptr<core::Signal> Stop() = 0;
};

// The ordering service's endpoints of a saved station.
class StationAPI {
 public:
  virtual ~StationAPI() = default;
  // Ticket bytes; no profile stands for the saved printer.
  virtual core::Result<std::string> StationTestTicket(const core::Context& ctx, const station::Credentials& c,
                                                      const std::optional<printer::Profile>& p) = 0;
  virtual core::Error Unlink(const core::Context& ctx, const station::Credentials& c) = 0;
  virtual core::Result<station::StationView> UpdatePrinter(const core::Context& ctx,
                                                           const station::Credentials& c,
                                                           const printer::Profile& p) = 0;
};

// The printer search.
class Discovery {
 public:
  virtual ~Discovery() = default;
  virtual core::Result<printer::Discovered> AddManual(const core::Context& ctx, std::string_view address) = 0;
  virtual std::optional<printer::Discovered> Find(const std::string& id) = 0;
  // Whether a search runs, and the printers found so far.
  virtual std::pair<bool, std::vector<printer::Discovered>> Snapshot() = 0;
  // The search is bounded by ctx (the server's lifetime, not a request's).
  virtual void Start(const core::Context& ctx) = 0;
};

// The pairing flow. Errors: pairing::ErrAnotherPairing, a pairing::Error, or
// any other error.
class Pairer {
 public:
  virtual ~Pairer() = default;
  virtual core::Result<pairing::Result> Pair(const core::Context& ctx, std::string_view code,
                                             const printer::Profile& p) = 0;
};

// The views over the program's own objects (none is owned).
class RunnerLoop final : public Loop {
 public:
  explicit RunnerLoop(station::Runner& r) : r_(r) {}
  void PrinterChanged() override { r_.PrinterChanged(); }
  void Reset() override { r_.Reset(); }
  station::State Snapshot() override { return r_.Snapshot(); }
  void Start() override { r_.Start(); }
  std::shared_ptr<core::Signal> Stop() override { return r_.Stop(); }

 private:
  station::Runner& r_;
};

class ClientStationAPI final : public StationAPI {
 public:
  explicit ClientStationAPI(const station::Client& c) : c_(c) {}
  core::Result<std::string> StationTestTicket(const core::Context& ctx, const station::Credentials& c,
                                              const std::optional<printer::Profile>& p) override {
    return c_.StationTestTicket(ctx, c, p);
  }
  core::Error Unlink(const core::Context& ctx, const station::Credentials& c) override {
    return c_.Unlink(ctx, c);
  }
  core::Result<station::StationView> UpdatePrinter(const core::Context& ctx, const station::Credentials& c,
                                                   const printer::Profile& p) override {
    return c_.UpdatePrinter(ctx, c, p);
  }

 private:
  const station::Client& c_;
};

class CoordinatorDiscovery final : public Discovery {
 public:
  explicit CoordinatorDiscovery(discovery::Coordinator& c) : c_(c) {}
  core::Result<printer::Discovered> AddManual(const core::Context& ctx, std::string_view address) override {
    return c_.AddManual(ctx, address);
  }
  std::optional<printer::Discovered> Find(const std::string& id) override { return c_.Find(id); }
  std::pair<bool, std::vector<printer::Discovered>> Snapshot() override { return c_.Snapshot(); }
  void Start(const core::Context& ctx) override { c_.Start(ctx); }

 private:
  discovery::Coordinator& c_;
};

class PairingPairer final : public Pairer {
 public:
  explicit PairingPairer(pairing::Pairer& p) : p_(p) {}
  core::Result<pairing::Result> Pair(const core::Context& ctx, std::string_view code,
                                     const printer::Profile& p) override {
    return p_.Pair(ctx, code, p);
  }

 private:
  pairing::Pairer& p_;
};

// ---- Construction ---------------------------------------------------------

// What New receives; the application fills every required member. None of
// the pointers is owned; each must outlive the Server.
struct Options {
  std::string Listen;                   // required: the loopback host:port the page is served on
  std::string Version;                  // the program's version text, shown by the page
  station::Store* Store = nullptr;      // required: the saved station and printer
  ui::Loop* Loop = nullptr;             // required: the print loop
  ui::StationAPI* API = nullptr;        // required: the saved station's service endpoints
  printer::Printer* Printer = nullptr;  // required: prints the test tickets
  ui::Discovery* Discovery = nullptr;   // required: the printer search
  ui::Pairer* Pairer = nullptr;         // required: the pairing flow
  core::LogFunc Logf;                   // log lines ("ui: ..."); discarded when absent
  core::WallClock Now;                  // the system clock when absent
  core::SleepFunc Sleep;                // pauses of the test print's busy retries; a real wait when absent
  core::MonoClock Mono;  // the test print's 15 s budget; the system monotonic clock when absent
  station::RecentTickets* Recent = nullptr;  // the last printed tickets; no reprints when absent
};

// The action lock's answer while another changing action runs.
inline constexpr std::string_view kBusyMessage = "Esperá a que termine la acción anterior.";
// The largest request body, in bytes.
inline constexpr size_t kMaxBody = 16384;
// Copies of one ticket the page may print, and the pause after one copy
// before the next (of any ticket): a copy holds the action lock, and a
// ticket is not to be printed over and over.
inline constexpr int kMaxCopies = 3;
inline constexpr core::Millis kCopyPause{5000};
// The security headers set on every answer.
const std::vector<std::pair<std::string, std::string>>& SecurityHeaders();

// errorBody: "error", "message" and "step" (left out when empty).
core::OrderedJson errorBody(std::string_view error, std::string_view message, std::string_view step = {});
// okBody: "ok" true and "message" (left out when empty).
core::OrderedJson okBody(std::string_view message = {});

// One request as the handlers see it: the request and its answer, the
// request's cancellation token, and its body read within the limit.
struct Call {
  const Request& req;
  Response& res;
  core::Context ctx;  // ends when the server closes or (for a POST) the browser has gone
  std::string body;
  bool bodyOK = true;  // false when the body could not be read or ran past kMaxBody
};

class Server {
 public:
  static core::Result<std::unique_ptr<Server>> New(Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Ends the lifetime token (and with it any search started from the page).
  void Close();
  // Lives as long as the server; request tokens derive from it.
  const core::Context& Lifetime() const { return lifetime_; }
  // Where every line about a refused request goes (the guard's and the HTTP
  // layer's), rate-limited.
  RefusalLog& Refusals() const { return *refusals_; }

  // The guard, steps that need only the head of the request. True when it
  // answered (the request must not be routed); POST bodies are read after it.
  bool Guard(const Request& req, Response& res) const;
  // The route table, for a request that passed the guard.
  void Route(Call& call);

  const std::vector<std::string>& hosts() const { return hosts_; }
  // Refusal reason for a changing request, or empty.
  std::string checkChange(const Request& req) const;
  std::string firstHost() const;

  // Exposed for the tests of the handlers.
  void writeJSON(Response& res, int status, const core::OrderedJson& value) const;
  // Parses the body into j; false (after the bad-request answer) when it is
  // missing, invalid or too large.
  bool readJSON(Call& call, core::Json& j) const;
  // Takes the action lock without waiting; on false the busy answer is written.
  std::unique_lock<std::mutex> lockAction(Response& res);

  struct Choice {
    printer::Profile Profile;
    std::string Refusal;  // empty on success
  };
  Choice chosenProfile(const std::string& printerID, int paperWidthMm);
  // The saved station, or nullopt after the answer was written.
  std::optional<station::StationConfig> credentials(Response& res);
  // Prints on p, busy retries included, within the test print's budget.
  // testPrint: a ticket of ours, on which the printer may be asked for more.
  printer::Attempt printWithinBudget(const core::Context& ctx, const printer::Profile& p,
                                     std::string_view bytes, bool testPrint = false);
  // Refusal message without final period, empty on success.
  std::string printTest(const core::Context& ctx, const station::Credentials& c,
                        const std::optional<printer::Profile>& ticketProfile,
                        const printer::Profile& printOn);

  void handleState(Call& call);
  void handlePrinters(Call& call);
  void handleSearch(Call& call);
  void handleManual(Call& call);
  void handlePair(Call& call);
  void handleTestPrint(Call& call);
  void handleChangePrinter(Call& call);
  void handleUnlink(Call& call);
  void handleReprint(Call& call);

 private:
  explicit Server(Options opts);
  void answerPrinters(Response& res);
  void serveStatic(Call& call);

  Options opts_;                    // read-only after New
  std::vector<std::string> hosts_;  // accepted Host values; read-only after New
  std::set<std::string> hostSet_;
  core::Context lifetime_;
  core::CancelFunc close_;
  std::mutex action_;                       // held while a changing action runs; only ever try-locked
  std::optional<core::MonoTime> lastCopy_;  // when the last copy ended; guarded by action_
  std::unique_ptr<RefusalLog> refusals_;
};

// The Spanish text of a station call's failure, without final period.
std::string apiMessage(const core::Error& err);

}  // namespace ui
