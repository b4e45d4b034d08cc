/*
 * Runs an HTTP or HTTPS server inside the process that plays the service a print station talks to:
 * a station pairs with a code, claims print jobs under a lease and reports how they went. Station
 * requests pass through the wrapper built in route(), which applies any queued delay, canned
 * answer or drop, checks the token, runs the handler with mu_ held and records the request.
 * Methods such as Enqueue() and SetRole() change the same state and take mu_ themselves, so
 * station handlers must use the unlocked helpers instead. The /_control/ endpoints expose those
 * methods over HTTP to loopback peers. Start() must succeed before URL() is useful, and Stop()
 * wakes the waiting threads before it joins them.
 */
#include "tools/fake-ordering-service/fake_service.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <httplib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

#include "src/core/base64.h"

namespace fake {

namespace {

constexpr const char* kTokenHeader = "x-quorvel-print-station-token";
// Has 31 characters: I, L, O, 0 and 1 are left out. IssueCode() takes a random number modulo 31,
// so the two must change together.
constexpr const char* kAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
constexpr const char* kJsonType = "application/json; charset=utf-8";

// UTF-8 Spanish text to code page 850, the printers' default table.
std::string cp850(const std::string& s) {
  // The keys are UTF-8 byte strings, so this source has to stay saved as UTF-8 or the lookups stop
  // matching.
  static const std::map<std::string, char> map = {{"á", '\xA0'}, {"é", '\x82'}, {"í", '\xA1'}, {"ó", '\xA2'},
                                                  {"ú", '\xA3'}, {"ñ", '\xA4'}, {"Ñ", '\xA5'}, {"Á", '\xB5'},
                                                  {"É", '\x90'}, {"Í", '\xD6'}, {"Ó", '\xE0'}, {"Ú", '\xE9'},
                                                  {"ü", '\x81'}, {"¿", '\xA8'}, {"¡", '\xAD'}, {"º", '\xA7'}};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // The lead byte gives the length of the UTF-8 sequence, and the whole sequence becomes one
    // output byte. For example "ñ" is C3 B1, so n is 2 and A4 comes out, while the three bytes of
    // "€" become a single '?'. If the text ends inside a sequence, substr() returns what is left
    // and the loop still ends, because i only has to reach or pass the size.
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    auto it = map.find(s.substr(i, n));
    out.push_back(it == map.end() ? '?' : it->second);
    i += n;
  }
  return out;
}

// Set while one of our handlers answers, so the server's error handler
// leaves its (possibly empty) body alone.
thread_local bool t_answered = false;

// rfind(x, 0) == 0 tests for a prefix. The last form is an IPv4 loopback peer as an IPv6 socket
// reports it.
bool isLoopback(const std::string& addr) {
  return addr.rfind("127.", 0) == 0 || addr == "::1" || addr.rfind("::ffff:127.", 0) == 0;
}

// The accepted socket of the request being served, found by its ports, so
// an answer can be lost on purpose. shutdown() only: the server owns it.
bool isServedSocket(intptr_t s, const httplib::Request& req) {
  sockaddr_storage local{}, peer{};
  socklen_t ll = sizeof local, pl = sizeof peer;
  // Fails for a descriptor that is not a socket, and getpeername() fails for a listening one, so
  // only connected sockets get as far as the port comparison.
  if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &ll) != 0) return false;
  if (getpeername(s, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) return false;
  // Socket addresses hold ports in network byte order, so ntohs() is needed before comparing them
  // with the request's plain integers.
  auto portOf = [](const sockaddr_storage& a) -> int {
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return -1;
  };
  return portOf(local) == req.local_port && portOf(peer) == req.remote_port;
}

// Searches the process's own handles or descriptors for the connection with this request's pair of
// ports and shuts it down in both directions. It runs inside the handler, before the server writes
// the response, so the client sees the connection end without an answer.
void dropConnection(const httplib::Request& req) {
#ifdef _WIN32
  // A socket is a handle: handle values are multiples of 4, and any other
  // handle answers "not a socket".
  for (intptr_t h = 4; h < (intptr_t{1} << 18); h += 4) {
    if (isServedSocket(h, req)) {
      ::shutdown(static_cast<SOCKET>(h), SD_BOTH);
      return;
    }
  }
#else
  DIR* d = opendir("/proc/self/fd");
  if (!d) return;
  while (dirent* e = readdir(d)) {
    int fd = std::atoi(e->d_name);
    // atoi() gives 0 for "." and "..", so the test above 2 skips those entries as well as the
    // three standard streams.
    if (fd > 2 && isServedSocket(fd, req)) {
      ::shutdown(fd, SHUT_RDWR);
      break;
    }
  }
  closedir(d);
#endif
}

}  // namespace

// A path that cannot be opened gives nullopt, while an empty file gives an empty string, so the
// caller can tell them apart. Binary mode and the stream buffer iterators keep the bytes
// unchanged, whitespace and line ends included.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

namespace {

void reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), kJsonType);
}

// Error bodies share one shape: a fixed code for programs in "error" and text for people in
// "message".
void errorReply(httplib::Response& res, int status, const std::string& code, const std::string& message) {
  reply(res, status, Json{{"error", code}, {"message", message}});
}

void missingReply(httplib::Response& res) { errorReply(res, 404, "not_found", "no such station or job"); }

// The false argument makes the parser return a discarded value instead of throwing. Valid JSON of
// another type, such as a number or an array, still passes, so callers test is_object()
// themselves.
std::optional<Json> parseBody(const std::string& body) {
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// A missing key, a value of another type and a j that is no object all give an empty string, so
// callers cannot tell these from an empty value. contains() has to come first, because operator[]
// on a const Json requires the key to exist.
std::string strOf(const Json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return {};
  return j[key].get<std::string>();
}

// The service's own check of a printer profile: lan, an IPv4 address, a name.
bool validPrinter(const Json& p) {
  if (!p.is_object() || strOf(p, "transport") != "lan" || strOf(p, "name").empty()) return false;
  std::string addr = strOf(p, "address");
  // The port is optional: the text after the last colon is cut off and only the part before it is
  // tested. Host names and IPv6 addresses fail, because inet_pton() with AF_INET accepts dotted
  // IPv4 only.
  auto colon = addr.rfind(':');
  std::string host = colon == std::string::npos ? addr : addr.substr(0, colon);
  in_addr a{};
  return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

}  // namespace

// Builds the raw ESC/POS bytes of a ticket. Kind "test" gives two fixed lines, and any other kind
// gives the order layout with code, customer and items. Text goes through cp850() to match the
// code page selected at the start; the commands are added as plain bytes and must not pass through
// it.
std::string RenderTicket(const std::string& storeName, const NewJob& order) {
  const std::string ESC = "\x1b", GS = "\x1d";
  std::string t;
  t += ESC + "@";           // initialise
  t += ESC + "t" + '\x02';  // code page 850
  t += ESC + "a" + '\x01';  // centre
  // The zero is a single char, which std::string appends as a real byte. Written as the string
  // literal "\x00" it would append nothing, and the printer would take the next byte as the
  // argument of the command.
  t += ESC + "E" + '\x01' + cp850(storeName) + "\n" + ESC + "E" + '\x00';
  if (order.Kind == "test") {
    t += cp850("Ticket de prueba") + "\n";
    t += cp850("La impresora está lista.") + "\n";
  } else {
    t += ESC + "E" + '\x01' + GS + "!" + '\x11';  // emphasis, double width and height
    t += cp850("Pedido " + order.ShortCode) + "\n";
    // Size and emphasis stay in force on the printer until changed, so both are reset here.
    // Without this the customer and the items would print in double size too.
    t += GS + "!" + '\x00' + ESC + "E" + '\x00';
    if (!order.Customer.empty()) t += cp850(order.Customer) + "\n";
    // Only the order layout switches to the left; a test ticket stays centred to the end.
    t += ESC + "a" + '\x00';  // left
    t += "--------------------------------\n";
    for (const auto& it : order.Items) t += cp850(std::to_string(it.Qty) + " x " + it.Name) + "\n";
    t += "--------------------------------\n";
  }
  t += "\n\n\n";
  t += GS + "V" + '\x41' + '\x03';  // feed and cut
  return t;
}

// Opens nothing yet: the server, the port and the threads come with Start() and Stream().
Service::Service(Options opts) : opts_(std::move(opts)) {}

// Needed because destroying a std::thread that is still joinable ends the program. Stop() copes
// with a service that was never started.
Service::~Service() { Stop(); }

// Uses port_ rather than the option, so with port 0 it shows the port the system picked. That
// makes it meaningful only after Start() has succeeded.
std::string Service::URL() const {
  return std::string(tls_ ? "https://" : "http://") + opts_.Host + ":" + std::to_string(port_);
}

// Returns an empty string on success and a message on failure. TLS is used only when both the
// certificate and the key path are set; with either one empty the service speaks plain HTTP.
std::string Service::Start() {
  if (!opts_.CertFile.empty() && !opts_.KeyFile.empty()) {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
    auto s = std::make_unique<httplib::SSLServer>(opts_.CertFile.c_str(), opts_.KeyFile.c_str());
    if (!s->is_valid()) return "cannot load the TLS certificate or key";
    srv_ = std::move(s);
    tls_ = true;
#else
    return "this build serves no TLS";  // the Windows build's httplib has no OpenSSL
#endif
  } else {
    srv_ = std::make_unique<httplib::Server>();
  }
  // One task per connection: pooled keep-alive connections each hold one.
  srv_->new_task_queue = [] { return new httplib::ThreadPool(16); };
  srv_->set_keep_alive_timeout(5);
  srv_->set_tcp_nodelay(true);
  srv_->set_read_timeout(10, 0);
  srv_->set_write_timeout(10, 0);
  // Request bodies are limited to 1 << 20 = 1048576 bytes.
  srv_->set_payload_max_length(1 << 20);
  // Routes are registered on srv_, so it has to exist by now, and they must all be in place before
  // the server thread starts to serve.
  routes();
  controlRoutes();
  srv_->set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!t_answered && res.body.empty()) errorReply(res, res.status, "not_found", "No existe.");
    t_answered = false;
  });
  // Binding happens here and not on the server thread, so that a port in use can be reported to
  // the caller. Port 0 asks for any free port. Both branches yield -1 on failure, which the check
  // below catches.
  port_ = opts_.Port == 0 ? srv_->bind_to_any_port(opts_.Host)
                          : (srv_->bind_to_port(opts_.Host, opts_.Port) ? opts_.Port : -1);
  if (port_ <= 0) return "cannot listen on " + opts_.Host + ":" + std::to_string(opts_.Port);
  // Tells the wait below that the loop has returned. Without it, a loop that fails at once would
  // leave Start() waiting forever for is_running(). It is shared because the thread outlives this
  // call.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, ended] {
    srv_->listen_after_bind();
    *ended = true;
  });
  // stop() only works once the loop runs.
  while (!srv_->is_running() && !*ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The finished thread is still joinable here; Stop() joins it.
  if (*ended) return "the server loop ended at once";
  return {};
}

// Ends the streamer first, then the server loop. A second call finds nothing left to join. Start()
// does not clear stopping_, so a stopped service does not wait or stream again.
void Service::Stop() {
  {
    // stopping_ has to change under mu_. Otherwise a thread could test it, find it false, and
    // start to wait just after the notify below, missing the wake-up. The lock is released before
    // the joins, because streamLoop() needs mu_ to leave its wait.
    std::lock_guard lk(mu_);
    stopping_ = true;
    streamPerMinute_ = 0;
  }
  cv_.notify_all();
  if (streamer_.joinable()) streamer_.join();
  if (srv_) srv_->stop();
  if (thread_.joinable()) thread_.join();
}

// Returns true when the full time has passed and false when Stop() cut it short. mu_ is released
// during the wait, so a delayed request does not hold up the others; the caller must not hold it.
bool Service::sleepUnlessStopped(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  return !cv_.wait_for(lk, d, [&] { return stopping_; });
}

// Gives "qrst_" and 40 hex digits, 45 characters in all. The generator is per thread, so no lock
// is needed for it.
std::string Service::newToken() {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  std::string t = "qrst_";
  static const char* hex = "0123456789abcdef";
  for (int i = 0; i < 40; ++i) t.push_back(hex[rng() % 16]);
  return t;
}

// Stations and jobs draw on the same counter, so a first station "st_1" may be followed by a job
// "job_2". Callers hold mu_, which protects seq_.
std::string Service::newID(const char* prefix) { return std::string(prefix) + std::to_string(++seq_); }

// Uses the given code as it is, or makes a random one of 8 characters when it is empty. The stored
// false means not yet redeemed, so issuing an existing code again sets it back to unused.
std::string Service::IssueCode(const std::string& code) {
  std::string c = code;
  if (c.empty()) {
    static thread_local std::mt19937 rng(std::random_device{}());
    for (int i = 0; i < 8; ++i) c.push_back(kAlphabet[rng() % 31]);
  }
  std::lock_guard lk(mu_);
  codes_[c] = false;
  return c;
}

// The caller holds mu_. The returned info is a copy: later changes have to go to the record in
// stations_, as redeem() does for the printer.
StationInfo Service::newStation(const std::string& role, const std::string& device,
                                const std::string& label) {
  StationRec r;
  r.Info.ID = newID("st_");
  r.Info.Token = newToken();
  r.Info.Role = role;
  r.Info.DeviceInstallationID = device;
  r.Info.DeviceLabel = label;
  // JSON null means that no printer is known yet; claim() leaves the field out in that case.
  r.Info.Printer = nullptr;
  r.Info.PrinterState = nullptr;
  stations_[r.Info.ID] = r;
  return r.Info;
}

StationInfo Service::AddStation(const std::string& role) {
  std::lock_guard lk(mu_);
  // seq_ + 1 is the number newID() is about to hand out, so with seq_ at 4 the station "st_5" gets
  // the device "device-5".
  return newStation(role, "device-" + std::to_string(seq_ + 1), "PC de prueba");
}

// The caller holds mu_. Fills the gaps in the order, appends a job and returns its ID, or an empty
// string when there is no such station.
std::string Service::enqueueLocked(const NewJob& order) {
  std::string sid = order.StationID;
  if (sid.empty()) {
    // Without a station ID the job goes to an active station; if several are active, the last one
    // visited wins. If none is, sid stays empty and the lookup below fails.
    for (const auto& [id, s] : stations_) {
      if (s.Info.Role == "active") sid = id;
    }
  }
  if (!stations_.count(sid)) return {};
  Job j;
  j.ID = newID("job_");
  j.StationID = sid;
  j.Kind = order.Kind.empty() ? "order" : order.Kind;
  j.OrderID = "ord_" + std::to_string(++orderNo_);
  NewJob s = order;
  // Uses the counter raised just above: when orderNo_ becomes 1, the job gets "ord_1" and the
  // short code "#101".
  if (s.ShortCode.empty()) s.ShortCode = "#" + std::to_string(100 + orderNo_);
  // The sample items are only filled in when a ticket has to be rendered; ready-made bytes need
  // none.
  if (s.Items.empty() && s.Escpos.empty()) s.Items = {{2, "Empanada de carne"}, {1, "Milanesa napolitana"}};
  j.ShortCode = s.ShortCode;
  // Ready-made bytes replace the rendered ticket. TicketBase64, when set, goes further: claim()
  // sends that text as it stands instead of encoding Escpos.
  j.Escpos = s.Escpos.empty() ? RenderTicket(opts_.StoreName, s) : s.Escpos;
  j.TicketBase64 = s.TicketBase64;
  j.QueuedAtMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  // claim() walks jobs_ from the front, so the order of appending is the order in which queued
  // jobs are handed out.
  jobs_.push_back(j);
  return j.ID;
}

std::string Service::Enqueue(const NewJob& order) {
  std::lock_guard lk(mu_);
  return enqueueLocked(order);
}

// Sets the rate of generated orders; zero or less pauses them. The thread is created on the first
// call and then kept. A paused loop wakes at once, but one that is waiting out a period finishes
// it first, and the new rate counts from the next period.
void Service::Stream(double perMinute) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    streamPerMinute_ = std::max(0.0, perMinute);
    // The new thread blocks on mu_ until this scope ends. Creating it under the lock, after the
    // stopping_ test, means Stop() either sees it and joins it or prevents it.
    if (!streamer_.joinable()) streamer_ = std::thread([this] { streamLoop(); });
  }
  cv_.notify_all();
}

// Holds mu_ throughout except during the waits, which release it. After each period it queues one
// order for every active station, so the rate applies per station and not in total.
void Service::streamLoop() {
  static const char* dishes[] = {"Empanada de carne", "Milanesa napolitana",     "Bife de chorizo",
                                 "Provoleta",         "Flan con dulce de leche", "Ñoquis con tuco",
                                 "Agua sin gas"};
  std::unique_lock lk(mu_);
  uint64_t n = 0;
  while (!stopping_) {
    if (streamPerMinute_ <= 0) {
      cv_.wait(lk, [&] { return stopping_ || streamPerMinute_ > 0; });
      continue;
    }
    // A rate of 30 per minute gives 60000 / 30 = 2000 ms.
    auto period = std::chrono::milliseconds(static_cast<int64_t>(60000.0 / streamPerMinute_));
    if (cv_.wait_for(lk, period, [&] { return stopping_; })) break;
    for (const auto& [id, s] : stations_) {
      if (s.Info.Role != "active") continue;
      NewJob order;
      order.StationID = id;
      order.Customer = "Mesa " + std::to_string(1 + n % 12);
      // n counts the orders over all stations. With n = 4 the order is for "Mesa 5" and has 2
      // "Flan con dulce de leche" and 1 "Empanada de carne". The offset of 3 among 7 dishes keeps
      // the two lines different.
      order.Items = {{static_cast<int>(1 + n % 3), dishes[n % 7]}, {1, dishes[(n + 3) % 7]}};
      // Calls the unlocked form because mu_ is already held. It adds to jobs_ and leaves stations_
      // alone, so the surrounding loop stays valid.
      enqueueLocked(order);
      ++n;
    }
  }
}

// The role is stored as given. "active" receives jobs, "revoked" is refused with 401, and any
// other text is accepted by the token check but gets no jobs. Other stations keep their roles, so
// more than one can be active.
bool Service::SetRole(const std::string& id, const std::string& role) {
  std::lock_guard lk(mu_);
  auto it = stations_.find(id);
  if (it == stations_.end()) return false;
  it->second.Info.Role = role;
  return true;
}

// The stored value has three states: unset uses the service default, a number of zero or more is
// sent, and a negative one makes claim() leave the field out.
bool Service::SetNextPoll(const std::string& id, std::optional<int64_t> ms) {
  std::lock_guard lk(mu_);
  auto it = stations_.find(id);
  if (it == stations_.end()) return false;
  it->second.NextPollMs = ms;
  if (!ms) it->second.NextPollMs = -1;  // marker: leave out
  return true;
}

// Works like SetNextPoll(), but the marker lies far below zero because claim() and report() omit
// only values under -1e8. A lease of -5 is therefore still sent as -5, while the job's own
// deadline treats it as 0 seconds.
bool Service::SetLease(const std::string& id, std::optional<double> seconds) {
  std::lock_guard lk(mu_);
  auto it = stations_.find(id);
  if (it == stations_.end()) return false;
  it->second.LeaseSeconds = seconds ? *seconds : -1e9;  // marker: leave out
  return true;
}

// The record stays in stations_, so the old token is still recognised and answered as revoked
// rather than as unknown.
bool Service::Revoke(const std::string& id) { return SetRole(id, "revoked"); }

// The caller holds mu_. No timer does this: leases lapse only when claim() or ExpireLeases() runs,
// so Jobs() can show "leased" past the deadline. The attempt number is kept, so a late report from
// the earlier claim is still accepted.
void Service::expireLocked(std::chrono::steady_clock::time_point now) {
  for (auto& j : jobs_) {
    if (j.State == "leased" && j.LeaseUntil <= now) j.State = "queued";  // same attempt
  }
}

void Service::ExpireLeases() {
  std::lock_guard lk(mu_);
  // With the latest possible time as "now", any lease deadline counts as past.
  expireLocked(std::chrono::steady_clock::time_point::max());
}

// Queues the job again whatever its state. Going from attempt 1 to 2 makes report() refuse a
// result that still names 1. Returns the new attempt, or 0 when the job does not exist.
int64_t Service::Reprint(const std::string& jobID) {
  std::lock_guard lk(mu_);
  for (auto& j : jobs_) {
    if (j.ID == jobID) {
      j.Attempt++;
      j.State = "queued";
      return j.Attempt;
    }
  }
  return 0;
}

// Rules wait in a queue per endpoint label, the names in the table in routes(), and a request uses
// only the one at the front. A failure and a delay queued together therefore hit successive
// requests, not the same one.
void Service::FailNext(const std::string& endpoint, int count, Canned answer) {
  std::lock_guard lk(mu_);
  Rule r;
  r.Count = count;
  r.Answer = std::move(answer);
  rules_[endpoint].push_back(r);
}

void Service::DelayNext(const std::string& endpoint, int count, std::chrono::milliseconds delay) {
  std::lock_guard lk(mu_);
  Rule r;
  r.Count = count;
  r.Delay = delay;
  rules_[endpoint].push_back(r);
}

// A request that has already taken its rule keeps it, because route() works on a copy.
void Service::ClearRules(const std::string& endpoint) {
  std::lock_guard lk(mu_);
  rules_.erase(endpoint);
}

// The request is still handled in full and its changes stay; only the answer is lost. This is how
// a client's retry after a lost answer can be tried out.
void Service::DropNext(const std::string& endpoint, int count) {
  std::lock_guard lk(mu_);
  Rule r;
  r.Count = count;
  r.Drop = true;
  rules_[endpoint].push_back(r);
}

// nullopt withdraws the manifest, and the endpoint then answers 404.
void Service::SetManifest(std::optional<std::string> envelope) {
  std::lock_guard lk(mu_);
  manifest_ = std::move(envelope);
}

void Service::SetDownload(const std::string& name, std::optional<std::string> bytes) {
  std::lock_guard lk(mu_);
  if (bytes)
    downloads_[name] = std::move(*bytes);
  else
    downloads_.erase(name);
}

// Returns a copy made under the lock, so the caller can read it while the server goes on
// recording.
std::vector<Recorded> Service::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::vector<Outcome> Service::Outcomes() const {
  std::lock_guard lk(mu_);
  return outcomes_;
}

// Waits until at least n outcomes with this result exist, or n of any kind when result is empty.
// The count covers the whole history, so after 2 printed jobs, waiting for one more means passing
// 3. Returns false on timeout; report() does the waking.
bool Service::WaitOutcomes(size_t n, const std::string& result, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return outcomeCv_.wait_for(lk, timeout, [&] {
    size_t seen = 0;
    for (const auto& o : outcomes_) seen += result.empty() || o.Result == result;
    return seen >= n;
  });
}

std::vector<StationInfo> Service::Stations() const {
  std::lock_guard lk(mu_);
  std::vector<StationInfo> out;
  for (const auto& [id, s] : stations_) out.push_back(s.Info);
  return out;
}

std::optional<StationInfo> Service::Station(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = stations_.find(id);
  if (it == stations_.end()) return std::nullopt;
  return it->second.Info;
}

std::vector<JobInfo> Service::Jobs() const {
  std::lock_guard lk(mu_);
  std::vector<JobInfo> out;
  for (const auto& j : jobs_)
    out.push_back({j.ID, j.StationID, j.Attempt, j.State, j.ShortCode, j.QueuedAtMs});
  return out;
}

// The caller holds mu_, and the pointer is for use only while it does. Revoked stations are found
// too, so the role is the caller's to check. The test for an empty token matters to redeem(),
// where an absent old token must match no station.
Service::StationRec* Service::stationByToken(const std::string& token) {
  if (token.empty()) return nullptr;
  for (auto& [id, s] : stations_) {
    if (s.Info.Token == token) return &s;
  }
  return nullptr;
}

// The caller holds mu_. "online" and "lastSeenAt" are fixed values and do not follow what the
// station does.
Json Service::viewLocked(const StationRec& s) const {
  return Json{{"id", s.Info.ID},
              {"deviceInstallationId", s.Info.DeviceInstallationID},
              {"deviceLabel", s.Info.DeviceLabel},
              {"deviceKind", "windows_print_station"},
              {"status", s.Info.Role},
              {"printer", s.Info.Printer},
              {"online", true},
              {"lastSeenAt", "2026-01-01T00:00:00.000Z"}};
}

// Registers one station endpoint. The label selects the fault rules and names the endpoint in the
// recorded requests. The wrapper captures its values by copy, because requests arrive long after
// this call has returned.
void Service::route(const std::string& method, const std::string& pattern, const std::string& endpoint,
                    bool needsToken, Handler h) {
  auto wrapped = [this, endpoint, needsToken, h](const httplib::Request& req, httplib::Response& res) {
    Recorded rec;
    rec.Endpoint = endpoint;
    rec.Method = req.method;
    rec.Path = req.path;
    rec.Target = req.target;
    rec.Body = req.body;
    // Kept apart from the value because a missing header and an empty one both read as an empty
    // string.
    rec.HasToken = req.has_header(kTokenHeader);
    rec.Token = req.get_header_value(kTokenHeader);
    rec.UserAgent = req.get_header_value("User-Agent");
    rec.ContentType = req.get_header_value("Content-Type");
    rec.Accept = req.get_header_value("Accept");
    for (const auto& [k, v] : req.headers) rec.Headers.emplace_back(k, v);

    // The rule is copied out under a short lock, so that a delay runs without mu_ and other
    // requests can go on.
    Rule rule;
    {
      std::lock_guard lk(mu_);
      auto& q = rules_[endpoint];
      if (!q.empty()) {
        rule = q.front();
        // A rule with Count 2 serves two requests: the first leaves 1 and keeps it at the front,
        // the second reaches 0 and removes it.
        if (--q.front().Count <= 0) q.pop_front();
      }
    }
    // If Stop() interrupts the delay, the request is neither handled nor recorded.
    if (rule.Delay.count() > 0 && !sleepUnlessStopped(rule.Delay)) return;
    // A canned answer replaces the token check as well as the handler, so the request changes no
    // station or job.
    if (rule.Answer) {
      res.status = rule.Answer->Status;
      if (!rule.Answer->RetryAfter.empty()) res.set_header("Retry-After", rule.Answer->RetryAfter);
      for (const auto& [k, v] : rule.Answer->Headers) res.set_header(k, v);
      res.set_content(rule.Answer->Body, kJsonType);
    } else {
      std::lock_guard lk(mu_);
      StationRec* st = nullptr;
      if (needsToken) {
        st = stationByToken(rec.Token);
        if (!st) {
          errorReply(res, 401, "print_station_token_invalid", "La estación no está vinculada.");
        } else if (st->Info.Role == "revoked") {
          errorReply(res, 401, "print_station_revoked", "Esta PC ya no imprime para el local.");
          // Clearing the pointer keeps the handler from running for a revoked station, since the
          // test below requires one.
          st = nullptr;
        }
      }
      if (!needsToken || st) h(req, res, st);
    }
    t_answered = true;
    // Status 0 in the records marks an answer that was dropped on purpose.
    rec.Status = rule.Drop ? 0 : res.status;
    {
      std::lock_guard lk(mu_);
      // Recording comes before the response is sent, so a client that has its answer can already
      // find the request in Requests(). It also comes before the drop below.
      requests_.push_back(rec);
    }
    if (rule.Drop) dropConnection(req);
  };
  if (method == "POST")
    srv_->Post(pattern, wrapped);
  else if (method == "PATCH")
    srv_->Patch(pattern, wrapped);
  else if (method == "DELETE")
    srv_->Delete(pattern, wrapped);
  else
    srv_->Get(pattern, wrapped);
}

// Shared checks of both pairing endpoints, in the order body, code, printer. On failure it has
// already written the error answer, and the caller just returns. The iterator lets redeem() mark
// the code as used; this function does not, so a test ticket can be asked for repeatedly with one
// code.
std::optional<std::pair<Json, std::map<std::string, bool>::iterator>> Service::pairingCall(
    const httplib::Request& req, httplib::Response& res) {
  auto body = parseBody(req.body);
  if (!body || !body->is_object()) {
    errorReply(res, 400, "invalid_request", "Pedido inválido.");
    return std::nullopt;
  }
  auto it = codes_.find(strOf(*body, "code"));
  if (it == codes_.end() || it->second) {
    errorReply(res, 404, "pairing_code_invalid", "El código no existe o ya se usó.");
    return std::nullopt;
  }
  // On a non-const Json, operator[] adds a null for a missing key, and validPrinter() rejects null
  // because it is not an object.
  if (!validPrinter((*body)["printer"])) {
    errorReply(res, 400, "invalid_printer", "La impresora no es válida.");
    return std::nullopt;
  }
  return std::pair{std::move(*body), it};
}

// Only borrows the checks of pairingCall(); the code stays unused and no station is created.
void Service::pairingTestTicket(const httplib::Request& req, httplib::Response& res, StationRec*) {
  if (!pairingCall(req, res)) return;
  NewJob order;
  order.Kind = "test";
  reply(res, 200,
        Json{{"escposBase64", core::Base64Encode(RenderTicket(opts_.StoreName, order))},
             {"storeName", opts_.StoreName}});
}

void Service::redeem(const httplib::Request& req, httplib::Response& res, StationRec*) {
  auto answer = [this](const StationRec& rec) {
    return Json{{"station", viewLocked(rec)},
                {"stationToken", rec.Info.Token},
                {"storeId", opts_.StoreID},
                {"storeName", opts_.StoreName}};
  };
  // A retry from the device that redeemed the code, whose answer was
  // lost, gets the same station again.
  if (auto retry = parseBody(req.body); retry && retry->is_object()) {
    // This runs before pairingCall(), which would refuse the code as used. Only the device ID that
    // redeemed it gets the station and token again; another device falls through to the 404. An
    // unlinked station is not handed back.
    auto by = redeemedBy_.find(strOf(*retry, "code"));
    auto st = by == redeemedBy_.end() ? stations_.end() : stations_.find(by->second);
    if (st != stations_.end() && !st->second.Info.Unlinked &&
        st->second.Info.DeviceInstallationID == strOf(*retry, "deviceInstallationId"))
      return reply(res, 200, answer(st->second));
  }
  auto call = pairingCall(req, res);
  if (!call) return;
  auto& [bodyJson, it] = *call;
  Json* body = &bodyJson;
  // Marked only after all checks have passed, so a request with a bad printer leaves the code
  // usable.
  it->second = true;
  // Pairing again with the old token replaces that station.
  if (StationRec* old = stationByToken(strOf(*body, "currentStationToken"))) old->Info.Role = "revoked";
  // Has to follow the revocation above. When the replaced station was the active one, it no longer
  // counts, and the new station becomes active instead of standby.
  bool hasActive = std::any_of(stations_.begin(), stations_.end(),
                               [](const auto& kv) { return kv.second.Info.Role == "active"; });
  StationInfo info = newStation(hasActive ? "standby" : "active", strOf(*body, "deviceInstallationId"),
                                strOf(*body, "deviceLabel"));
  // newStation() returned a copy, so the printer is set on the stored record, which is also what
  // the answer is built from.
  auto& rec = stations_[info.ID];
  rec.Info.Printer = (*body)["printer"];
  redeemedBy_[it->first] = info.ID;
  reply(res, 200, answer(rec));
}

// Notes the printer state, hands out queued jobs and tells the station its role and timing. Jobs
// go only to an active station; any other role gets an empty list with the rest of the answer.
void Service::claim(const httplib::Request& req, httplib::Response& res, StationRec* st) {
  auto body = parseBody(req.body);
  if (!body || !body->is_object() || !(*body).contains("printerState"))
    return errorReply(res, 400, "invalid_request", "Falta el estado de la impresora.");
  st->Info.PrinterState = (*body)["printerState"];
  st->Info.AppVersion = strOf(*body, "appVersion");
  auto now = std::chrono::steady_clock::now();
  // Done before the jobs are picked, so one whose lease has just lapsed can go out again in this
  // same answer.
  expireLocked(now);
  double lease = st->LeaseSeconds.value_or(opts_.LeaseSeconds);
  int64_t poll = st->NextPollMs.value_or(opts_.NextPollMs);
  Json ans = Json::object();
  ans["role"] = st->Info.Role;
  if (poll >= 0) ans["nextPollMs"] = poll;
  if (lease > -1e8) ans["leaseSeconds"] = lease;
  // An explicit array makes an empty list appear as [] and not as null.
  Json jobs = Json::array();
  if (st->Info.Role == "active") {
    // A lease of 30 seconds sets the deadline 30000 ms ahead. A negative value, including the
    // marker for a left-out field, counts as 0, so the job is queued again at the next claim.
    auto until = now + std::chrono::milliseconds(static_cast<int64_t>(std::max(lease, 0.0) * 1000));
    for (auto& j : jobs_) {
      // Jobs over the limit stay queued for the next claim.
      if (jobs.size() >= opts_.MaxJobsPerClaim) break;
      if (j.StationID != st->Info.ID || j.State != "queued") continue;
      j.State = "leased";
      j.LeaseUntil = until;
      jobs.push_back(Json{{"jobId", j.ID},
                          {"attempt", j.Attempt},
                          {"kind", j.Kind},
                          {"orderId", j.OrderID},
                          {"shortCode", j.ShortCode},
                          {"escposBase64", j.TicketBase64 ? *j.TicketBase64 : core::Base64Encode(j.Escpos)}});
    }
  }
  ans["jobs"] = jobs;
  if (!st->Info.Printer.is_null()) ans["printer"] = st->Info.Printer;
  reply(res, 200, ans);
}

// Takes the result of one job attempt. The checks run in the order path, body, outcome, attempt
// type, job and attempt number, and nothing is changed until all have passed. The job's state is
// not checked, so a repeated report of the same attempt is accepted and adds another outcome.
void Service::report(const httplib::Request& req, httplib::Response& res, StationRec* st) {
  // The id from the raw target: a "/" escaped inside it stays one segment.
  const std::string prefix = "/api/printing/station/jobs/", suffix = "/result";
  std::string target = req.target.substr(0, req.target.find('?'));
  // The size test comes first so that the subtractions cannot wrap around and prefix and suffix
  // cannot overlap. "/api/printing/station/jobs/job_7/result" leaves "job_7"; a plain "/" inside
  // that part gives 404.
  if (target.rfind(prefix, 0) != 0 || target.size() < prefix.size() + suffix.size() ||
      target.compare(target.size() - suffix.size(), suffix.size(), suffix) != 0 ||
      target.substr(prefix.size(), target.size() - prefix.size() - suffix.size()).find('/') !=
          std::string::npos)
    return errorReply(res, 404, "print_job_not_found", "El trabajo no existe.");
  // Decoded only after the search for "/", so an escaped slash becomes part of the ID. The false
  // keeps a "+" as it is instead of turning it into a space.
  std::string jobID = httplib::detail::decode_url(
      target.substr(prefix.size(), target.size() - prefix.size() - suffix.size()), false);
  auto body = parseBody(req.body);
  if (!body || !body->is_object()) return errorReply(res, 400, "invalid_request", "Pedido inválido.");
  std::string outcome = strOf(*body, "outcome");
  if (outcome != "printed" && outcome != "failed")
    return errorReply(res, 400, "invalid_outcome", "Resultado inválido.");
  if (!(*body)["attempt"].is_number_integer())
    return errorReply(res, 400, "invalid_attempt", "Intento inválido.");
  int64_t attempt = (*body)["attempt"].get<int64_t>();
  // The station must match too, so a job of another station is answered like one that does not
  // exist.
  auto it = std::find_if(jobs_.begin(), jobs_.end(),
                         [&](const Job& j) { return j.ID == jobID && j.StationID == st->Info.ID; });
  if (it == jobs_.end()) return errorReply(res, 404, "print_job_not_found", "El trabajo no existe.");
  // The numbers differ after a Reprint(), which raises the attempt; a lapsed lease alone does not
  // change it.
  if (attempt != it->Attempt)
    return errorReply(res, 409, "print_job_attempt_stale", "Ese intento ya no vale.");
  Outcome o;
  o.StationID = st->Info.ID;
  o.JobID = jobID;
  o.Attempt = attempt;
  o.Result = outcome;
  o.Error = strOf(*body, "error");
  if ((*body).contains("retryable") && (*body)["retryable"].is_boolean())
    o.Retryable = (*body)["retryable"].get<bool>();
  o.Body = *body;
  outcomes_.push_back(o);
  // mu_ is held until the handler returns, so a thread in WaitOutcomes() goes on only after the
  // job's state below has been updated.
  outcomeCv_.notify_all();
  it->State = outcome;
  // A report extends the lease of the station's other leased jobs.
  double lease = st->LeaseSeconds.value_or(opts_.LeaseSeconds);
  auto until = std::chrono::steady_clock::now() +
               std::chrono::milliseconds(static_cast<int64_t>(std::max(lease, 0.0) * 1000));
  // The reported job has just left the "leased" state, so this loop does not touch it.
  for (auto& j : jobs_) {
    if (j.StationID == st->Info.ID && j.State == "leased") j.LeaseUntil = until;
  }
  Json ans = Json::object();
  if (lease > -1e8) ans["leaseSeconds"] = lease;
  reply(res, 200, ans);
}

// The printer is optional here and is only checked when given; the stored profile does not change.
void Service::stationTestTicket(const httplib::Request& req, httplib::Response& res, StationRec*) {
  auto body = parseBody(req.body);
  if (!body || !body->is_object()) return errorReply(res, 400, "invalid_request", "Pedido inválido.");
  if (body->contains("printer") && !validPrinter((*body)["printer"]))
    return errorReply(res, 400, "invalid_printer", "La impresora no es válida.");
  NewJob order;
  order.Kind = "test";
  reply(res, 200, Json{{"escposBase64", core::Base64Encode(RenderTicket(opts_.StoreName, order))}});
}

// Replaces the whole stored profile. The station sees the new one in this answer and in its later
// claims.
void Service::updatePrinter(const httplib::Request& req, httplib::Response& res, StationRec* st) {
  auto body = parseBody(req.body);
  if (!body || !body->is_object() || !validPrinter((*body)["printer"]))
    return errorReply(res, 400, "invalid_printer", "La impresora no es válida.");
  st->Info.Printer = (*body)["printer"];
  reply(res, 200, Json{{"station", viewLocked(*st)}});
}

void Service::manifest(const httplib::Request&, httplib::Response& res, StationRec*) {
  if (!manifest_) return errorReply(res, 404, "not_found", "No hay actualización.");
  res.status = 200;
  res.set_content(*manifest_, kJsonType);
}

// The name is a key in the map filled by SetDownload(), not a path, so no file is opened while
// serving.
void Service::download(const httplib::Request& req, httplib::Response& res, StationRec*) {
  auto it = downloads_.find(req.matches[1].str());
  if (it == downloads_.end()) return errorReply(res, 404, "not_found", "No existe.");
  res.status = 200;
  res.set_content(it->second, "application/octet-stream");
}

// The token stays known and is answered as revoked from now on. The extra flag keeps redeem() from
// returning this station when its old code is retried.
void Service::unlink(const httplib::Request&, httplib::Response& res, StationRec* st) {
  st->Info.Role = "revoked";
  st->Info.Unlinked = true;
  res.status = 204;
}

// The print-station API. Handlers run with mu_ held.
void Service::routes() {
  using Member = void (Service::*)(const httplib::Request&, httplib::Response&, StationRec*);
  struct Route {
    const char* method;
    const char* pattern;
    const char* endpoint;
    bool needsToken;
    Member handler;
  };
  // Patterns are tried in the order of this table. The third column is the label that FailNext(),
  // DelayNext(), DropNext() and ClearRules() expect, so renaming one breaks the rules queued under
  // it.
  static const Route kRoutes[] = {
      {"POST", "/api/printing/pairing/test-ticket", "pairing-test-ticket", false,
       &Service::pairingTestTicket},
      {"POST", "/api/printing/pairing/redeem", "redeem", false, &Service::redeem},
      {"POST", "/api/printing/station/claim", "claim", true, &Service::claim},
      {"POST", R"(/api/printing/station/jobs/(.+)/result)", "report", true, &Service::report},
      {"POST", "/api/printing/station/test-ticket", "station-test-ticket", true, &Service::stationTestTicket},
      {"PATCH", "/api/printing/station", "update-printer", true, &Service::updatePrinter},
      // Self-update: the manifest first, so the build route does not take it.
      {"GET", "/downloads/QuorvelRudovovov.json", "manifest", false, &Service::manifest},
      {"GET", R"(/downloads/([^/]+))", "download", false, &Service::download},
      {"DELETE", "/api/printing/station", "unlink", true, &Service::unlink},
  };
  for (const Route& r : kRoutes)
    route(r.method, r.pattern, r.endpoint, r.needsToken,
          [this, h = r.handler](const httplib::Request& req, httplib::Response& res, StationRec* st) {
            (this->*h)(req, res, st);
          });
}

// /_control/: loopback peers only.

void Service::controlCodes(const Json& b, httplib::Response& res) {
  reply(res, 200, Json{{"code", IssueCode(strOf(b, "code"))}});
}

// The role defaults to "active", and stations that are already active stay so.
void Service::controlAddStation(const Json& b, httplib::Response& res) {
  std::string role = strOf(b, "role");
  StationInfo s = AddStation(role.empty() ? "active" : role);
  reply(res, 200, Json{{"stationId", s.ID}, {"token", s.Token}, {"role", s.Role}});
}

// Fields that are missing or of the wrong type are left at their defaults, and enqueueLocked()
// then fills in the short code, the items and the station.
void Service::controlEnqueue(const Json& b, httplib::Response& res) {
  NewJob order;
  order.StationID = strOf(b, "stationId");
  order.ShortCode = strOf(b, "shortCode");
  order.Customer = strOf(b, "customer");
  if (b.contains("ticketBase64") && b["ticketBase64"].is_string())
    order.TicketBase64 = b["ticketBase64"].get<std::string>();
  if (b.contains("items") && b["items"].is_array()) {
    for (const auto& it : b["items"]) {
      Item item;
      item.Name = strOf(it, "name");
      // Without an integer quantity the item keeps the default of its type.
      if (it.contains("qty") && it["qty"].is_number_integer()) item.Qty = it["qty"].get<int>();
      order.Items.push_back(item);
    }
  }
  std::string id = Enqueue(order);
  if (id.empty()) return errorReply(res, 404, "not_found", "no such station");
  reply(res, 200, Json{{"jobId", id}});
}

// A missing or non-numeric rate counts as 0, so an empty body pauses the stream.
void Service::controlStream(const Json& b, httplib::Response& res) {
  double rate = b.contains("perMinute") && b["perMinute"].is_number() ? b["perMinute"].get<double>() : 0;
  Stream(rate);
  reply(res, 200, Json{{"perMinute", rate}});
}

// An absent key leaves a setting as it is, while null or another non-number makes claim() omit the
// field from its answer. Each setter takes mu_ on its own, so a claim can arrive between two of
// them.
void Service::controlStation(const Json& b, httplib::Response& res) {
  std::string id = strOf(b, "stationId");
  if (!Station(id)) return missingReply(res);
  if (b.contains("role")) SetRole(id, strOf(b, "role"));
  if (b.contains("nextPollMs"))
    SetNextPoll(id, b["nextPollMs"].is_number() ? std::optional<int64_t>(b["nextPollMs"].get<int64_t>())
                                                : std::nullopt);
  if (b.contains("leaseSeconds"))
    SetLease(id, b["leaseSeconds"].is_number() ? std::optional<double>(b["leaseSeconds"].get<double>())
                                               : std::nullopt);
  reply(res, 200, Json{{"ok", true}});
}

void Service::controlRevoke(const Json& b, httplib::Response& res) {
  if (!Revoke(strOf(b, "stationId"))) return missingReply(res);
  reply(res, 200, Json{{"ok", true}});
}

void Service::controlExpireLeases(const Json&, httplib::Response& res) {
  ExpireLeases();
  reply(res, 200, Json{{"ok", true}});
}

void Service::controlReprint(const Json& b, httplib::Response& res) {
  int64_t a = Reprint(strOf(b, "jobId"));
  // 0 means that the job was not found, because Reprint() returns the raised attempt otherwise.
  if (!a) return missingReply(res);
  reply(res, 200, Json{{"attempt", a}});
}

// Queues a canned answer, by default one with status 500 and an empty body. A string body is sent
// as it stands, so it need not be JSON; any other value is sent as its JSON text.
void Service::controlFail(const Json& b, httplib::Response& res) {
  Canned c;
  c.Status = b.contains("status") && b["status"].is_number_integer() ? b["status"].get<int>() : 500;
  c.Body = b.contains("body") ? (b["body"].is_string() ? b["body"].get<std::string>() : b["body"].dump())
                              : std::string();
  c.RetryAfter = strOf(b, "retryAfter");
  if (b.contains("headers") && b["headers"].is_object()) {
    for (const auto& [k, v] : b["headers"].items())
      if (v.is_string()) c.Headers.emplace_back(k, v.get<std::string>());
  }
  int n = b.contains("count") && b["count"].is_number_integer() ? b["count"].get<int>() : 1;
  FailNext(strOf(b, "endpoint"), n, c);
  reply(res, 200, Json{{"ok", true}});
}

void Service::controlDelay(const Json& b, httplib::Response& res) {
  int n = b.contains("count") && b["count"].is_number_integer() ? b["count"].get<int>() : 1;
  // Without an "ms" value the delay is 0: the rule is still used up, but the request is handled as
  // usual.
  int64_t ms = b.contains("ms") && b["ms"].is_number_integer() ? b["ms"].get<int64_t>() : 0;
  DelayNext(strOf(b, "endpoint"), n, std::chrono::milliseconds(ms));
  reply(res, 200, Json{{"ok", true}});
}

void Service::controlDrop(const Json& b, httplib::Response& res) {
  int n = b.contains("count") && b["count"].is_number_integer() ? b["count"].get<int>() : 1;
  DropNext(strOf(b, "endpoint"), n);
  reply(res, 200, Json{{"ok", true}});
}

// Sets the manifest, a download or both. An absent "manifest" leaves the current one, null
// withdraws it, a string is served unchanged and other JSON is served as text. It is applied
// before the name is checked, so it stays in force even if the download part then fails.
void Service::controlUpdate(const Json& b, httplib::Response& res) {
  if (b.contains("manifest")) {
    const Json& m = b["manifest"];
    SetManifest(m.is_null() ? std::nullopt
                            : std::optional<std::string>(m.is_string() ? m.get<std::string>() : m.dump()));
  }
  if (b.contains("name")) {
    std::string name = strOf(b, "name");
    // The download route matches a single path segment, so a name with a slash could not be
    // requested.
    if (name.empty() || name.find('/') != std::string::npos)
      return errorReply(res, 400, "invalid_request", "name must be a file name");
    if (!b.contains("file") || b["file"].is_null()) {
      SetDownload(name, std::nullopt);
    } else {
      // The file is read once, here. Later changes on disk are served only after another update
      // call.
      auto bytes = readFile(strOf(b, "file"));
      if (!bytes) return errorReply(res, 400, "invalid_request", "cannot read file");
      SetDownload(name, std::move(*bytes));
    }
  }
  reply(res, 200, Json{{"ok", true}});
}

// Reports only whether a token was sent, not the token itself. A status of 0 stands for a dropped
// answer.
void Service::controlRequests(const Json&, httplib::Response& res) {
  Json out = Json::array();
  for (const auto& r : Requests())
    out.push_back(Json{{"endpoint", r.Endpoint},
                       {"method", r.Method},
                       {"path", r.Path},
                       {"body", r.Body},
                       {"hasToken", r.HasToken},
                       {"userAgent", r.UserAgent},
                       {"status", r.Status}});
  reply(res, 200, out);
}

void Service::controlOutcomes(const Json&, httplib::Response& res) {
  Json out = Json::array();
  for (const auto& o : Outcomes()) {
    Json j{{"stationId", o.StationID}, {"jobId", o.JobID}, {"attempt", o.Attempt}, {"outcome", o.Result}};
    // "error" and "retryable" appear only when the station sent usable values, so a missing
    // "retryable" differs from false.
    if (!o.Error.empty()) j["error"] = o.Error;
    if (o.Retryable) j["retryable"] = *o.Retryable;
    out.push_back(j);
  }
  reply(res, 200, out);
}

void Service::controlStations(const Json&, httplib::Response& res) {
  Json out = Json::array();
  for (const auto& s : Stations())
    out.push_back(Json{{"stationId", s.ID},
                       {"role", s.Role},
                       {"deviceLabel", s.DeviceLabel},
                       {"printer", s.Printer},
                       {"printerState", s.PrinterState},
                       {"appVersion", s.AppVersion},
                       {"unlinked", s.Unlinked}});
  reply(res, 200, out);
}

void Service::controlJobs(const Json&, httplib::Response& res) {
  Json out = Json::array();
  for (const auto& j : Jobs())
    out.push_back(Json{{"jobId", j.JobID},
                       {"stationId", j.StationID},
                       {"attempt", j.Attempt},
                       {"state", j.State},
                       {"shortCode", j.ShortCode},
                       {"queuedAtMs", j.QueuedAtMs}});
  reply(res, 200, out);
}

// Registers the control endpoints directly and not through route(), so they are neither recorded
// nor affected by fault rules. Their handlers run without mu_, since the methods they call take it
// themselves.
void Service::controlRoutes() {
  using Member = void (Service::*)(const Json&, httplib::Response&);
  struct Route {
    const char* method;
    const char* path;
    Member handler;
  };
  static const Route kRoutes[] = {
      {"POST", "/_control/codes", &Service::controlCodes},
      {"POST", "/_control/stations", &Service::controlAddStation},
      {"POST", "/_control/jobs", &Service::controlEnqueue},
      {"POST", "/_control/stream", &Service::controlStream},
      {"POST", "/_control/station", &Service::controlStation},
      {"POST", "/_control/revoke", &Service::controlRevoke},
      {"POST", "/_control/expire-leases", &Service::controlExpireLeases},
      {"POST", "/_control/reprint", &Service::controlReprint},
      {"POST", "/_control/fail", &Service::controlFail},
      {"POST", "/_control/delay", &Service::controlDelay},
      {"POST", "/_control/drop", &Service::controlDrop},
      {"POST", "/_control/update", &Service::controlUpdate},
      {"GET", "/_control/requests", &Service::controlRequests},
      {"GET", "/_control/outcomes", &Service::controlOutcomes},
      {"GET", "/_control/stations", &Service::controlStations},
      {"GET", "/_control/jobs", &Service::controlJobs},
  };
  for (const Route& r : kRoutes) {
    auto guarded = [this, h = r.handler](const httplib::Request& req, httplib::Response& res) {
      if (!isLoopback(req.remote_addr)) return errorReply(res, 403, "forbidden", "loopback only");
      // An empty body counts as {}, so the GET endpoints and calls without arguments pass the
      // object check below.
      auto body = parseBody(req.body.empty() ? "{}" : req.body);
      if (!body || !body->is_object()) return errorReply(res, 400, "invalid_request", "JSON object expected");
      (this->*h)(*body, res);
    };
    // The string_view makes this compare the text; == between two char pointers would compare
    // addresses.
    if (std::string_view(r.method) == "GET")
      srv_->Get(r.path, guarded);
    else
      srv_->Post(r.path, guarded);
  }
}

}  // namespace fake
