#include "src/ui/server.h"

#include <algorithm>
#include <climits>
#include <sstream>

#include "src/core/text.h"
#include "src/discovery/scanner.h"
#include "src/printer/banner.h"
#include "src/printer/classify.h"
#include "src/ui/listen_address.h"
#include "src/ui/static_files.h"

namespace ui {

namespace {

constexpr std::string_view kGuardHeader = "X-Quorvel-Rudovovov";
constexpr std::string_view kForbidden = "Pedido no permitido.";
constexpr std::string_view kBadRequest = "Pedido inválido.";
constexpr std::string_view kNotPaired = "Esta PC no está vinculada.";
constexpr std::string_view kChooseMsg = "Elegí una impresora.";
constexpr std::string_view kGoneFromList = "Esa impresora ya no está en la lista. Buscá de nuevo.";
constexpr std::string_view kNotReceipt = "Esa impresora no es de tickets. Elegí otra.";
// A test print, busy retries included, ends within this long.
constexpr core::Millis kTestPrintBudget{15000};

std::string header(const Request& req, std::string_view name) {
  return req.get_header_value(std::string(name));
}

std::string dropFinalPeriod(std::string s) {
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// RFC 2045 token characters.
bool isTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(char(c)) == std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar((unsigned char)c); });
}

// The lower-cased media type of a Content-Type value, or nullopt when it
// does not parse ("type/subtype" followed by "; key=value" parameters whose
// values are tokens or quoted strings).
std::optional<std::string> mediaType(std::string_view v) {
  size_t semi = v.find(';');
  std::string_view type = core::TrimSpace(v.substr(0, semi));
  size_t slash = type.find('/');
  if (slash == std::string_view::npos || !isToken(type.substr(0, slash)) || !isToken(type.substr(slash + 1)))
    return std::nullopt;
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : v.substr(semi);
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the ';'
    rest = core::TrimSpace(rest);
    if (rest.empty()) break;  // a trailing ';' is tolerated
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos || !isToken(core::TrimSpace(rest.substr(0, eq)))) return std::nullopt;
    rest = core::TrimSpace(rest.substr(eq + 1));
    if (!rest.empty() && rest[0] == '"') {
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; i++) {
        if (rest[i] == '\\') i++;
      }
      if (i >= rest.size()) return std::nullopt;
      rest = core::TrimSpace(rest.substr(i + 1));
    } else {
      size_t end = 0;
      while (end < rest.size() && isTokenChar((unsigned char)rest[end])) end++;
      if (end == 0) return std::nullopt;
      rest = core::TrimSpace(rest.substr(end));
    }
    if (!rest.empty() && rest[0] != ';') return std::nullopt;
  }
  return core::ToLower(type);
}

// The members a handler reads from a JSON object. A missing or null member
// keeps its zero value; a member of another type makes the body invalid, as
// does a value that is neither an object nor null.
struct Fields {
  std::string code, printerId, address;
  int paperWidthMm = 0;
};

bool readString(const core::Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool readInt(const core::Json& j, const char* key, int& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    int64_t v = it->get<int64_t>();
    out = int(std::clamp<int64_t>(v, INT_MIN, INT_MAX));
    return true;
  }
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    if (v > uint64_t(INT64_MAX)) return false;
    out = int(std::min<uint64_t>(v, INT_MAX));
    return true;
  }
  return false;
}

std::optional<Fields> fieldsOf(const core::Json& j) {
  Fields f;
  if (j.is_null()) return f;
  if (!j.is_object()) return std::nullopt;
  if (!readString(j, "code", f.code) || !readString(j, "printerId", f.printerId) ||
      !readString(j, "address", f.address) || !readInt(j, "paperWidthMm", f.paperWidthMm))
    return std::nullopt;
  return f;
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& SecurityHeaders() {
  static const std::vector<std::pair<std::string, std::string>> h = {
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Cross-Origin-Resource-Policy", "same-origin"},
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
       "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
  };
  return h;
}

core::OrderedJson errorBody(std::string_view error, std::string_view message, std::string_view step) {
  core::OrderedJson j = core::OrderedJson::object();
  j["error"] = error;
  j["message"] = message;
  if (!step.empty()) j["step"] = step;
  return j;
}

core::OrderedJson okBody(std::string_view message) {
  core::OrderedJson j = core::OrderedJson::object();
  j["ok"] = true;
  if (!message.empty()) j["message"] = message;
  return j;
}

std::string apiMessage(const core::Error& err) {
  if (station::IsStationGone(err)) return "Esta PC ya no está vinculada. Vinculala de nuevo con un código";
  return dropFinalPeriod(err.Text());
}

// ---- Construction -----------------------------------------------------------

Server::Server(Options opts) : opts_(std::move(opts)) {
  if (!opts_.Logf) opts_.Logf = [](std::string_view) {};
  if (!opts_.Now) opts_.Now = core::SystemWall();
  if (!opts_.Mono) opts_.Mono = core::SystemMono();
  refusals_ = std::make_unique<RefusalLog>(opts_.Logf, opts_.Mono);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  lifetime_ = ctx;
  close_ = cancel;
}

Server::~Server() { Close(); }

core::Result<std::unique_ptr<Server>> Server::New(Options opts) {
  auto hosts = AllowedHosts(opts.Listen);
  if (!hosts) return core::Fail(hosts.error());
  if (!opts.Store || !opts.Loop || !opts.API || !opts.Printer || !opts.Discovery || !opts.Pairer)
    return core::Fail(core::New("setup server: a collaborator is missing"));
  std::unique_ptr<Server> s(new Server(std::move(opts)));
  s->hosts_ = *hosts;
  s->hostSet_.insert(s->hosts_.begin(), s->hosts_.end());
  return s;
}

void Server::Close() { close_(); }

std::string Server::firstHost() const {
  for (const auto& h : hosts_)
    if (h.starts_with("127.0.0.1:")) return h;
  for (const auto& h : hosts_)
    if (h.starts_with("localhost:")) return h;
  return hosts_.empty() ? std::string() : hosts_.front();
}

// ---- Guard --------------------------------------------------------------------

std::string Server::checkChange(const Request& req) const {
  if (header(req, kGuardHeader) != "1") return "missing X-Quorvel-Rudovovov";
  std::string ct = header(req, "Content-Type");
  auto mt = mediaType(ct);
  if (!mt || *mt != "application/json") return "content type " + ct;
  std::string origin = header(req, "Origin");
  if (origin != "http://" + header(req, "Host")) return "origin " + origin;
  if (req.has_header("Sec-Fetch-Site")) {
    std::string site = header(req, "Sec-Fetch-Site");
    if (site != "same-origin") return "fetch site " + site;
  }
  return {};
}

bool Server::Guard(const Request& req, Response& res) const {
  // The security headers are the HTTP server's default headers, so they are
  // on every answer, the library's own included.
  if (!hostSet_.contains(core::ToLower(header(req, "Host")))) {
    writeJSON(res, 421, errorBody("host", "Abrí esta página desde http://" + firstHost() + "/."));
    return true;
  }
  bool api = req.path.starts_with("/api/");
  if (api) res.set_header("Cache-Control", "no-store");
  if (req.method == "GET" || req.method == "HEAD") {
    if (api && header(req, kGuardHeader) != "1") {
      writeJSON(res, 403, errorBody("forbidden", kForbidden));
      return true;
    }
    return false;
  }
  if (req.method == "POST") {
    std::string reason = checkChange(req);
    if (!reason.empty()) {
      refusals_->Write(fmt::format("ui: refused {} {}: {}", EscapeRequestText(req.method),
                                   EscapeRequestText(req.path), EscapeRequestText(reason)));
      writeJSON(res, 403, errorBody("forbidden", kForbidden));
      return true;
    }
    return false;
  }
  res.set_header("Allow", "GET, HEAD, POST");
  writeJSON(res, 405, errorBody("method", "Método no permitido."));
  return true;
}

// ---- Envelope -------------------------------------------------------------------

void Server::writeJSON(Response& res, int status, const core::OrderedJson& value) const {
  res.status = status;
  res.set_content(core::Compact(value) + "\n", "application/json; charset=utf-8");
}

bool Server::readJSON(Call& call, core::Json& j) const {
  bool ok = call.bodyOK;
  if (ok) {
    // One value is read; whatever follows it is not.
    std::istringstream in(call.body);
    try {
      in >> j;
    } catch (const std::exception&) {
      ok = false;
    }
  }
  if (!ok) writeJSON(call.res, 400, errorBody("bad_request", kBadRequest));
  return ok;
}

std::unique_lock<std::mutex> Server::lockAction(Response& res) {
  std::unique_lock<std::mutex> lk(action_, std::try_to_lock);
  if (!lk.owns_lock()) writeJSON(res, 409, errorBody("busy", kBusyMessage));
  return lk;
}

// ---- Routes ---------------------------------------------------------------------

void Server::Route(Call& call) {
  const std::string& m = call.req.method;
  const std::string& p = call.req.path;
  if (m == "GET" || m == "HEAD") {
    if (p == "/api/state") return handleState(call);
    if (p == "/api/printers") return handlePrinters(call);
    return serveStatic(call);
  }
  if (m == "POST") {
    if (p == "/api/printers/search") return handleSearch(call);
    if (p == "/api/printers/manual") return handleManual(call);
    if (p == "/api/pair") return handlePair(call);
    if (p == "/api/test-print") return handleTestPrint(call);
    if (p == "/api/printer") return handleChangePrinter(call);
    if (p == "/api/unlink") return handleUnlink(call);
    if (p == "/api/reprint") return handleReprint(call);
    // Every other path belongs to the GET routes (the page files catch all).
    call.res.status = 405;
    call.res.set_header("Allow", "GET, HEAD");
    call.res.set_content("Method Not Allowed\n", "text/plain; charset=utf-8");
    return;
  }
  call.res.status = 405;
  call.res.set_header("Allow", "GET, HEAD, POST");
  call.res.set_content("Method Not Allowed\n", "text/plain; charset=utf-8");
}

void Server::serveStatic(Call& call) {
  const StaticFile* f = FindStatic(call.req.path);
  if (!f) {
    call.res.status = 404;
    call.res.set_content("404 page not found\n", "text/plain; charset=utf-8");
    return;
  }
  call.res.status = 200;
  // Built into the program: a new build must not meet a stale cached copy.
  call.res.set_header("Cache-Control", "no-cache");
  call.res.set_static_content(f->Data, f->ContentType);
}

// ---- Read handlers ----------------------------------------------------------------

void Server::handleState(Call& call) {
  station::State snap = opts_.Loop->Snapshot();
  auto saved = opts_.Store->Summary();
  const core::WallTime now = opts_.Now();
  stateView v = buildState(opts_.Version, saved, now, std::move(snap));
  if (v.paired && opts_.Recent)
    v.recent = recentViews(opts_.Recent->List(saved->StationID, saved->Printer.Address), now);
  writeJSON(call.res, 200, ToJson(v));
}

void Server::answerPrinters(Response& res) {
  auto [searching, found] = opts_.Discovery->Snapshot();
  std::optional<printer::Profile> saved;
  if (auto s = opts_.Store->Summary()) saved = s->Printer;
  writeJSON(res, 200, ToJson(buildPrinters(searching, found, saved)));
}

void Server::handlePrinters(Call& call) { answerPrinters(call.res); }

void Server::handleSearch(Call& call) {
  core::Json ignored;
  if (!readJSON(call, ignored)) return;
  // The search outlives this request and ends with the server.
  opts_.Discovery->Start(lifetime_);
  answerPrinters(call.res);
}

void Server::handleManual(Call& call) {
  core::Json j;
  if (!readJSON(call, j)) return;
  auto in = fieldsOf(j);
  if (!in) return writeJSON(call.res, 400, errorBody("bad_request", kBadRequest));
  auto found = opts_.Discovery->AddManual(call.ctx, in->address);
  if (!found) {
    if (core::Is(found.error(), discovery::ErrInvalidAddress))
      return writeJSON(call.res, 422, errorBody("invalid_address", "Ingresá una IP como 192.168.0.50."));
    return writeJSON(
        call.res, 422,
        errorBody("unreachable",
                  "No responde nada en esa IP. Revisá que la impresora esté prendida y en la misma red."));
  }
  if (found->NotReceipt) return writeJSON(call.res, 422, errorBody("not_receipt", kNotReceipt));
  std::optional<printer::Profile> saved;
  if (auto s = opts_.Store->Summary()) saved = s->Printer;
  core::OrderedJson out = core::OrderedJson::object();
  out["printer"] = ToJson(discoveredView(saved, *found));
  writeJSON(call.res, 200, out);
}

// ---- Changing handlers ------------------------------------------------------------

Server::Choice Server::chosenProfile(const std::string& printerID, int paperWidthMm) {
  if (core::TrimSpace(printerID).empty()) return {{}, std::string(kChooseMsg)};
  auto d = opts_.Discovery->Find(printerID);
  if (!d || d->Transport != printer::kTransportLan) return {{}, std::string(kGoneFromList)};
  if (d->NotReceipt) return {{}, std::string(kNotReceipt)};
  int width = paperWidthMm;
  if (width == 0) width = d->PaperWidthMm;
  if (width < 1) width = printer::InferPaperWidth(d->Model, d->Name);
  return {printer::NewLanProfile(d->Address, d->Name, d->Model, d->Identity, width), {}};
}

std::optional<station::StationConfig> Server::credentials(Response& res) {
  auto cfg = station::LoadCredentials(*opts_.Store);
  if (cfg) return std::move(*cfg);
  if (core::Is(cfg.error(), station::ErrStationUnreadable)) {
    writeJSON(res, 409,
              errorBody("unreadable", "No se pudo leer la vinculación guardada. Probá de nuevo en un rato."));
  } else {
    writeJSON(res, 409, errorBody("not_paired", kNotPaired));
  }
  return std::nullopt;
}

printer::Attempt Server::printWithinBudget(const core::Context& ctx, const printer::Profile& p,
                                           std::string_view bytes, bool testPrint) {
  core::MonoTime deadline = opts_.Mono() + kTestPrintBudget;
  core::MonoClock mono = opts_.Mono;
  printer::Budget budget = [deadline, mono] {
    return std::chrono::duration_cast<core::Millis>(deadline - mono());
  };
  return printer::PrintRetryingBusy(ctx, *opts_.Printer, p, bytes, true, budget, opts_.Sleep,
                                    printer::PrintExtras{.TestPrint = testPrint});
}

std::string Server::printTest(const core::Context& ctx, const station::Credentials& c,
                              const std::optional<printer::Profile>& ticketProfile,
                              const printer::Profile& printOn) {
  auto ticket = opts_.API->StationTestTicket(ctx, c, ticketProfile);
  if (!ticket) {
    core::Logf(opts_.Logf, "ui: station test ticket refused: {}", ticket.error().Text());
    return apiMessage(ticket.error());
  }
  printer::Attempt a = printWithinBudget(ctx, printOn, *ticket, true);
  if (a.Result.Code.empty()) return {};
  core::Logf(opts_.Logf, "ui: test page not printed at {}: {}", printOn.Address, a.Result.Code);
  return dropFinalPeriod(a.Result.Message);
}

void Server::handlePair(Call& call) {
  core::Json j;
  if (!readJSON(call, j)) return;
  auto in = fieldsOf(j);
  if (!in) return writeJSON(call.res, 400, errorBody("bad_request", kBadRequest));
  auto lock = lockAction(call.res);
  if (!lock) return;

  auto saved = opts_.Store->Summary();
  if (saved) {
    station::State snap = opts_.Loop->Snapshot();
    if (!snap.Revoked && snap.Role != station::RoleStandby) {
      return writeJSON(
          call.res, 409,
          errorBody("already_paired",
                    "Esta PC ya imprime los pedidos. Para cambiar de sucursal, desvinculala primero."));
    }
  }
  printer::Profile profile;
  if (in->printerId.empty() && saved) {
    profile = saved->Printer;
    if (in->paperWidthMm != 0) {
      profile = printer::NewLanProfile(profile.Address, profile.Name, profile.Model, profile.Identity,
                                       in->paperWidthMm);
    }
  } else {
    Choice c = chosenProfile(in->printerId, in->paperWidthMm);
    if (!c.Refusal.empty()) return writeJSON(call.res, 422, errorBody("printer", c.Refusal));
    profile = std::move(c.Profile);
  }

  auto r = opts_.Pairer->Pair(call.ctx, in->code, profile);
  if (!r) {
    const core::Error& err = r.error();
    if (core::Is(err, pairing::ErrAnotherPairing))
      return writeJSON(call.res, 409, errorBody("busy", kBusyMessage));
    if (auto* pe = core::As<pairing::Error>(err))
      return writeJSON(call.res, 422, errorBody("pairing", pe->Message, pe->Step));
    return writeJSON(call.res, 422, errorBody("pairing", err.Text()));
  }
  writeJSON(call.res, 200,
            okBody(r->Status == station::RoleStandby ? "PC vinculada. Otro equipo imprime por ahora."
                                                     : "PC vinculada."));
}

void Server::handleTestPrint(Call& call) {
  core::Json ignored;
  if (!readJSON(call, ignored)) return;
  auto lock = lockAction(call.res);
  if (!lock) return;
  auto cfg = credentials(call.res);
  if (!cfg) return;
  station::Credentials c{cfg->StationID, cfg->APIBaseURL, cfg->StationToken};
  std::string m = printTest(call.ctx, c, std::nullopt, cfg->Printer);
  if (!m.empty())
    return writeJSON(call.res, 422, errorBody("print", m + ". Revisá la impresora y probá de nuevo."));
  writeJSON(call.res, 200, okBody("Prueba impresa."));
}

void Server::handleChangePrinter(Call& call) {
  core::Json j;
  if (!readJSON(call, j)) return;
  auto in = fieldsOf(j);
  if (!in) return writeJSON(call.res, 400, errorBody("bad_request", kBadRequest));
  auto lock = lockAction(call.res);
  if (!lock) return;
  auto cfg = credentials(call.res);
  if (!cfg) return;
  station::Credentials c{cfg->StationID, cfg->APIBaseURL, cfg->StationToken};

  Choice choice = chosenProfile(in->printerId, in->paperWidthMm);
  if (!choice.Refusal.empty()) return writeJSON(call.res, 422, errorBody("printer", choice.Refusal));
  const printer::Profile& p = choice.Profile;
  // The person picks whatever answers at that address now.
  opts_.Printer->Relearn(p.Address);
  std::string m = printTest(call.ctx, c, p, p);
  if (!m.empty()) return writeJSON(call.res, 422, errorBody("print", m + ". La impresora no cambió."));

  // A closed browser tab must not abort the change halfway.
  auto updated = opts_.API->UpdatePrinter(core::WithoutCancel(call.ctx), c, p);
  if (!updated) {
    core::Logf(opts_.Logf, "ui: printer change refused: {}", updated.error().Text());
    return writeJSON(call.res, 422,
                     errorBody("server", apiMessage(updated.error()) + ". La impresora no cambió."));
  }
  if (!opts_.Store->UpdatePrinter(c.StationID, p, false))
    return writeJSON(call.res, 409, errorBody("not_paired", kNotPaired));
  // Copies go only to the printer that printed the ticket: the new one has
  // printed none of them.
  if (opts_.Recent) opts_.Recent->Clear();
  opts_.Loop->PrinterChanged();
  core::Logf(opts_.Logf, "ui: printer changed to {}", p.Address);
  writeJSON(call.res, 200, okBody("Rudovovov cambiada."));
}

void Server::handleUnlink(Call& call) {
  core::Json ignored;
  if (!readJSON(call, ignored)) return;
  auto lock = lockAction(call.res);
  if (!lock) return;
  auto cfg = credentials(call.res);
  if (!cfg) return;
  station::Credentials c{cfg->StationID, cfg->APIBaseURL, cfg->StationToken};

  // No claim may run while the station is being removed.
  opts_.Loop->Stop()->Wait(core::Context::Background());
  core::Error err = opts_.API->Unlink(core::WithoutCancel(call.ctx), c);
  if (err && !station::IsStationGone(err)) {
    core::Logf(opts_.Logf, "ui: unlink refused: {}", err.Text());
    opts_.Loop->Start();
    return writeJSON(call.res, 422, errorBody("server", err.Text() + " La PC sigue vinculada."));
  }
  opts_.Store->Clear(c.StationID, c.Token, false);
  opts_.Loop->Reset();
  core::Logf(opts_.Logf, "ui: station {} unlinked", c.StationID);
  writeJSON(call.res, 200, okBody("PC desvinculada."));
}

namespace {
std::string copyPrinted(int copies) {
  const int left = kMaxCopies - copies;
  if (left <= 0) return "Copia impresa. Era la última copia de este ticket.";
  if (left == 1) return "Copia impresa. Podés imprimir 1 copia más de este ticket.";
  return fmt::format("Copia impresa. Podés imprimir {} copias más de este ticket.", left);
}
}  // namespace

// A copy of a recent ticket under the "COPIA" banner, through the same
// printer and lock as every print, and only on the printer that printed the
// ticket. A copy is not a job: nothing is reported.
void Server::handleReprint(Call& call) {
  core::Json j;
  if (!readJSON(call, j)) return;
  int ticket = 0;
  if (!j.is_object() || !readInt(j, "ticket", ticket))
    return writeJSON(call.res, 400, errorBody("bad_request", kBadRequest));
  auto lock = lockAction(call.res);
  if (!lock) return;
  auto saved = opts_.Store->Summary();
  if (!saved) return writeJSON(call.res, 409, errorBody("not_paired", kNotPaired));
  std::optional<station::RecentTicket> t;
  if (opts_.Recent && ticket > 0) t = opts_.Recent->Find(uint64_t(ticket), saved->StationID);
  if (!t) return writeJSON(call.res, 404, errorBody("gone", "Ese ticket ya no está en la lista."));
  if (!printer::SameAddress(t->Printer, saved->Printer.Address)) {
    return writeJSON(call.res, 409,
                     errorBody("other_printer",
                               "Ese ticket salió por otra impresora. La copia solo sale por la impresora "
                               "que lo imprimió."));
  }
  if (t->Copies >= kMaxCopies) {
    return writeJSON(call.res, 409,
                     errorBody("copies", fmt::format("Ya se imprimieron las {} copias que se permiten de "
                                                     "este ticket.",
                                                     kMaxCopies)));
  }
  if (const auto since = lastCopy_ ? opts_.Mono() - *lastCopy_ : kCopyPause; since < kCopyPause) {
    const auto left = std::chrono::ceil<std::chrono::seconds>(kCopyPause - since);
    call.res.set_header("Retry-After", std::to_string(left.count()));
    const auto pause = std::chrono::ceil<std::chrono::seconds>(kCopyPause);
    return writeJSON(
        call.res, 429,
        errorBody("too_soon", fmt::format("Esperá {} segundos entre una copia y otra.", pause.count())));
  }

  printer::Attempt a =
      printWithinBudget(call.ctx, saved->Printer, printer::WithBanner(printer::CopyBanner(), t->Bytes));
  // The pause counts from the end of this copy, printed or not.
  lastCopy_ = opts_.Mono();
  if (!a.Result.Code.empty()) {
    core::Logf(opts_.Logf, "ui: copy of job {} not printed at {}: {}", t->JobID, saved->Printer.Address,
               a.Result.Code);
    return writeJSON(
        call.res, 422,
        errorBody("print", dropFinalPeriod(a.Result.Message) + ". Revisá la impresora y probá de nuevo."));
  }
  // A failed copy is not counted: the person may try again once the
  // printer is fixed.
  const int copies = opts_.Recent->CountCopy(t->ID);
  core::Logf(opts_.Logf, "ui: copy of job {} #{} printed", t->JobID, t->Attempt);
  writeJSON(call.res, 200, okBody(copyPrinted(copies)));
}

}  // namespace ui
