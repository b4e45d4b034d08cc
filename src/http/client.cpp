#include "src/http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "src/core/text.h"

namespace http {

const core::Error ErrBodyTooLarge = core::NewSentinel("response body too large");

namespace {

using Clock = std::chrono::steady_clock;

std::once_flag g_curl_init;

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// scheme://authority of a URL, lower-cased, used to hand a request a slot
// that already holds a connection to the same origin.
std::string originOf(std::string_view url) {
  auto p = url.find("://");
  if (p == std::string_view::npos) return {};
  auto end = url.find_first_of("/?#", p + 3);
  return core::ToLower(url.substr(0, end == std::string_view::npos ? url.size() : end));
}

struct Transfer {
  std::string body;
  Headers header;
  size_t max_body = 0;
  bool cut = false;  // keep the first max_body bytes of a longer body
  bool too_large = false;
  size_t received = 0;
  const std::function<core::Error(std::string_view)>* sink = nullptr;
  core::Error sinkErr;
  const core::Context* ctx = nullptr;
};

// Hands bytes to the request's sink, or keeps them; false when the sink failed.
bool take(Transfer* t, const char* p, size_t n) {
  t->received += n;
  if (!t->sink || !*t->sink) {
    t->body.append(p, n);
    return true;
  }
  t->sinkErr = (*t->sink)(std::string_view(p, n));
  return !t->sinkErr;
}

size_t onBody(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * nmemb;
  if (t->received + n > t->max_body) {
    if (t->cut) (void)take(t, ptr, t->max_body - t->received);
    t->too_large = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR: nothing more is read
  }
  return take(t, ptr, n) ? n : 0;
}

size_t onHeader(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * nmemb;
  std::string_view line(ptr, n);
  if (core::StartsWith(line, "HTTP/")) {
    // A new answer (after 1xx): only the final one's fields count.
    t->header = Headers();
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  t->header.Add(std::string(trimOWS(line.substr(0, colon))), std::string(trimOWS(line.substr(colon + 1))));
  return n;
}

// The request body, handed out once. There is deliberately no seek
// function: libcurl resends a request whose reused connection died without
// an answer, and a claim, report or redeem that the service may already
// have processed must not go out twice. Without a rewind that resend fails.
struct BodySource {
  const std::string* body = nullptr;
  size_t off = 0;
};

size_t onRead(char* buf, size_t size, size_t nitems, void* user) {
  auto* b = static_cast<BodySource*>(user);
  size_t n = std::min(size * nitems, b->body->size() - b->off);
  std::memcpy(buf, b->body->data() + b->off, n);
  b->off += n;
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;
}

curl_off_t infoTime(CURL* e, CURLINFO what) {
  curl_off_t v = 0;
  curl_easy_getinfo(e, what, &v);
  return v;
}

long msCount(Millis d) { return static_cast<long>(d.count()); }

}  // namespace

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (core::EqualFold(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (core::EqualFold(k, name)) return true;
  }
  return false;
}

std::string RedactURL(std::string_view url) {
  auto p = url.find("://");
  if (p == std::string_view::npos) return std::string(url);
  auto end = url.find_first_of("/?#", p + 3);
  std::string_view authority =
      url.substr(p + 3, end == std::string_view::npos ? std::string_view::npos : end - p - 3);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, p + 3));
  out += "xxxxx@";
  out += url.substr(p + 3 + at + 1);
  return out;
}

TransportError::TransportError(std::string method, std::string url, std::string detail, bool timeout,
                               core::Error cause)
    : Method(std::move(method)),
      URL(RedactURL(url)),
      Detail(std::move(detail)),
      Timeout(timeout),
      cause_err_(std::move(cause)) {}

std::string TransportError::Text() const {
  std::string d = cause_err_ && Detail.empty() ? cause_err_.Text() : Detail;
  return fmt::format("{} {}: {}", Method, URL, d);
}

bool IsTimeout(const core::Error& err) {
  for (core::Error e = err; e; e = e.Unwrap()) {
    if (auto* t = dynamic_cast<const TransportError*>(e.node()); t && t->Timeout) return true;
    if (e == core::DeadlineExceeded) return true;
  }
  return false;
}

// One pooled transfer slot: an easy handle driven by its own multi handle,
// whose connection cache keeps the connection alive between calls.
struct Client::Slot {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::string origin;
  Slot() {
    easy = curl_easy_init();
    multi = curl_multi_init();
    // One idle connection per slot; the pool bounds the slots.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Slot() {
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

struct Client::Pool {
  std::mutex mu;  // guards idle
  std::vector<std::unique_ptr<Slot>> idle;
};

Client::Client(Options opts) : opts_(std::move(opts)), pool_(std::make_unique<Pool>()) {
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Client::~Client() = default;

std::unique_ptr<Client::Slot> Client::acquire(const std::string& origin) const {
  {
    std::lock_guard lk(pool_->mu);
    auto& idle = pool_->idle;
    if (!idle.empty()) {
      auto it = std::find_if(idle.rbegin(), idle.rend(), [&](const auto& s) { return s->origin == origin; });
      size_t i = it == idle.rend() ? idle.size() - 1 : static_cast<size_t>(idle.rend() - it - 1);
      auto s = std::move(idle[i]);
      idle.erase(idle.begin() + static_cast<long>(i));
      return s;
    }
  }
  auto s = std::make_unique<Slot>();
  if (!s->easy || !s->multi) return nullptr;
  return s;
}

void Client::release(std::unique_ptr<Slot> s) const {
  std::lock_guard lk(pool_->mu);
  if (pool_->idle.size() < opts_.MaxIdleSlots) pool_->idle.push_back(std::move(s));
  // else: the slot and its connection are closed here.
}

namespace {

core::Result<Response> failed(const Request& req, std::string detail, bool timeout, core::Error cause = {}) {
  return core::Fail(
      core::Make<TransportError>(req.Method, req.URL, std::move(detail), timeout, std::move(cause)));
}

// What one exchange's callbacks write into, alive until the handle is
// taken off its multi handle.
struct Exchange {
  Transfer t;
  BodySource body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* hdrs = nullptr;
  Exchange() = default;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() { curl_slist_free_all(hdrs); }
};

// Sets a handle's options and keeps the first one libcurl refused: a request
// sent without one of them (its time limit, its CA file, its method) is not
// the request that was asked for.
class OptionSetter {
 public:
  explicit OptionSetter(CURL* e) : e_(e) {}
  template <class T>
  void operator()(CURLoption opt, T value) {
    if (rc_ != CURLE_OK) return;
    rc_ = curl_easy_setopt(e_, opt, value);
    if (rc_ != CURLE_OK) opt_ = opt;
  }
  // HTTP/2 is a preference: a libcurl built without it (the Windows build)
  // speaks HTTP/1.1.
  void HttpVersion(long version) {
    if (rc_ != CURLE_OK) return;
    CURLcode rc = curl_easy_setopt(e_, CURLOPT_HTTP_VERSION, version);
    if (rc != CURLE_OK && rc != CURLE_UNSUPPORTED_PROTOCOL) {
      rc_ = rc;
      opt_ = CURLOPT_HTTP_VERSION;
    }
  }
  // Empty when every option was set.
  std::string Failure() const {
    if (rc_ == CURLE_OK) return {};
    const curl_easyoption* o = curl_easy_option_by_id(opt_);
    return fmt::format("cannot set transfer option {}: {}",
                       o ? o->name : std::to_string(static_cast<int>(opt_)), curl_easy_strerror(rc_));
  }

 private:
  CURL* e_;
  CURLcode rc_ = CURLE_OK;
  CURLoption opt_{};
};

// The time limit of the whole request: the client's, or the request's own
// when that is shorter.
Millis overallLimit(const Options& o, const Request& req) {
  Millis overall = o.Timeout;
  if (req.Timeout.count() > 0 && (overall.count() <= 0 || req.Timeout < overall)) overall = req.Timeout;
  return overall;
}

// The handle's options for req; the text of the first option refused, or
// empty.
std::string configure(CURL* e, const Options& o, const Request& req, Exchange& x) {
  OptionSetter set(e);
  set(CURLOPT_URL, req.URL.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, x.errbuf);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set.HttpVersion(static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (long bits = TLSOptions()) set(CURLOPT_SSL_OPTIONS, bits);
  if (!o.CAFile.empty()) set(CURLOPT_CAINFO, o.CAFile.c_str());
  // curl's connect limit also covers the TLS handshake; each phase is held
  // to its own limit in run, this is the backstop.
  set(CURLOPT_CONNECTTIMEOUT_MS, msCount(o.ConnectTimeout + o.TLSHandshakeTimeout));
  if (Millis overall = overallLimit(o, req); overall.count() > 0) set(CURLOPT_TIMEOUT_MS, msCount(overall));
  if (o.TCPKeepAlive.count() > 0) {
    long secs = std::max<long>(1, msCount(o.TCPKeepAlive) / 1000);
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, secs);
    set(CURLOPT_TCP_KEEPINTVL, secs);
  }
  set(CURLOPT_MAXAGE_CONN, std::max<long>(1, msCount(o.IdleConnTimeout) / 1000));
  // A declared length over the limit fails before any byte is read; a body
  // to be cut is read up to the limit instead.
  if (!req.CutLongBody) set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(x.t.max_body));
  set(CURLOPT_ACCEPT_ENCODING, "");
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_WRITEFUNCTION, onBody);
  set(CURLOPT_WRITEDATA, &x.t);
  set(CURLOPT_HEADERFUNCTION, onHeader);
  set(CURLOPT_HEADERDATA, &x.t);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, onProgress);
  set(CURLOPT_XFERINFODATA, &x.t);

  const bool withBody = req.HasBody || !req.Body.empty();
  x.body = BodySource{&req.Body, 0};
  if (req.Method == "GET" && !withBody) {
    set(CURLOPT_HTTPGET, 1L);
  } else if (req.Method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (withBody) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
    set(CURLOPT_READFUNCTION, onRead);
    set(CURLOPT_READDATA, &x.body);
    set(CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  } else {
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }

  for (const auto& [k, v] : req.Header.Fields()) {
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    x.hdrs = curl_slist_append(x.hdrs, line.c_str());
  }
  // Small bodies only: never wait for a 100 Continue.
  x.hdrs = curl_slist_append(x.hdrs, "Expect:");
  set(CURLOPT_HTTPHEADER, x.hdrs);
  return set.Failure();
}

// How a run of the transfer ended.
struct RunEnd {
  CURLcode rc = CURLE_OK;
  bool cancelled = false;    // the context ended first
  std::string phaseTimeout;  // set when a phase ran over its limit
};

// Drives the transfer until it finishes, the context ends or a phase runs
// over its limit.
RunEnd run(const core::Context& ctx, CURLM* m, CURL* e, const Options& o, char* errbuf) {
  RunEnd end;
  const auto start = Clock::now();
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      end.rc = CURLE_FAILED_INIT;
      snprintf(errbuf, CURL_ERROR_SIZE, "%s", curl_multi_strerror(mc));
      return end;
    }
    bool finished = false;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        end.rc = msg->data.result;
        finished = true;
      }
    }
    if (finished) return end;
    if (ctx.Done()) {
      end.cancelled = true;
      return end;
    }
    // Phase limits, measured from the start of this exchange (µs).
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    const curl_off_t connected = infoTime(e, CURLINFO_CONNECT_TIME_T);
    const curl_off_t sending = infoTime(e, CURLINFO_PRETRANSFER_TIME_T);
    const curl_off_t firstByte = infoTime(e, CURLINFO_STARTTRANSFER_TIME_T);
    long long next = 1'000'000;  // re-check at least once a second
    auto check = [&](long long since, Millis limit, const char* what) {
      long long due = since + static_cast<long long>(limit.count()) * 1000;
      if (elapsed >= due) {
        end.phaseTimeout = fmt::format("{} timed out after {} ms", what, limit.count());
        return true;
      }
      next = std::min(next, due - elapsed);
      return false;
    };
    if (sending == 0 && connected == 0) {
      if (check(0, o.ConnectTimeout, "connect")) return end;
    } else if (sending == 0) {
      if (check(connected, o.TLSHandshakeTimeout, "TLS handshake")) return end;
    } else if (firstByte == 0) {
      if (check(sending, o.ResponseHeaderTimeout, "awaiting response headers")) return end;
    }
    if (auto dl = ctx.Deadline()) {
      auto rem = std::chrono::duration_cast<std::chrono::microseconds>(*dl - Clock::now()).count();
      next = std::min<long long>(next, std::max<long long>(rem, 0));
    }
    int waitMs = static_cast<int>(std::clamp<long long>((next + 999) / 1000, 1, 1000));
    curl_multi_poll(m, nullptr, 0, waitMs, nullptr);
  }
}

// The answer, or the error, that a finished run means.
core::Result<Response> mapResult(const core::Context& ctx, const Request& req, const RunEnd& end, Exchange& x,
                                 long status, long newConns) {
  Transfer& t = x.t;
  if (end.cancelled || (end.rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done())) {
    core::Error cause = ctx.Err();
    return failed(req, "", core::Is(cause, core::DeadlineExceeded), cause);
  }
  if (!end.phaseTimeout.empty()) return failed(req, end.phaseTimeout, true);
  if (t.sinkErr) return failed(req, t.sinkErr.Text(), false, t.sinkErr);
  Response resp;
  if (t.too_large && t.cut && status > 0) {
    resp.Status = static_cast<int>(status);
    resp.Header = std::move(t.header);
    resp.Body = std::move(t.body);
    resp.BodyCut = true;
    resp.NewConnections = newConns;
    return resp;
  }
  if (t.too_large || end.rc == CURLE_FILESIZE_EXCEEDED) {
    return failed(req, fmt::format("body larger than {} bytes", t.max_body), false, ErrBodyTooLarge);
  }
  if (end.rc != CURLE_OK) {
    std::string detail = x.errbuf[0] ? std::string(x.errbuf) : std::string(curl_easy_strerror(end.rc));
    return failed(req, std::move(detail), end.rc == CURLE_OPERATION_TIMEDOUT);
  }
  resp.Status = static_cast<int>(status);
  resp.Header = std::move(t.header);
  resp.Body = std::move(t.body);
  resp.NewConnections = newConns;
  return resp;
}

}  // namespace

core::Result<Response> Client::Do(const core::Context& ctx, const Request& req) const {
  if (ctx.Done()) return failed(req, "", core::Is(ctx.Err(), core::DeadlineExceeded), ctx.Err());

  std::string origin = originOf(req.URL);
  std::unique_ptr<Slot> slot = acquire(origin);
  if (!slot) return failed(req, "cannot start a transfer", false);
  CURL* e = slot->easy;
  curl_easy_reset(e);

  Exchange x;
  x.t.max_body = req.MaxBody > 0 ? std::min(req.MaxBody, opts_.MaxBodyBytes) : opts_.MaxBodyBytes;
  x.t.cut = req.CutLongBody;
  x.t.sink = &req.BodySink;
  x.t.ctx = &ctx;
  if (std::string refused = configure(e, opts_, req, x); !refused.empty()) {
    curl_easy_reset(e);  // no pointer into x stays behind in the pooled handle
    release(std::move(slot));
    return failed(req, std::move(refused), false);
  }

  CURLM* m = slot->multi;
  curl_multi_add_handle(m, e);
  core::Hook wake = ctx.OnDone([m] { curl_multi_wakeup(m); });
  RunEnd end = run(ctx, m, e, opts_, x.errbuf);
  wake.Release();

  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  long newConns = 0;
  curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &newConns);
  // Removing an unfinished transfer aborts it and closes its connection.
  curl_multi_remove_handle(m, e);
  slot->origin = origin;
  release(std::move(slot));
  return mapResult(ctx, req, end, x, status, newConns);
}

long TLSOptions() {
#ifdef _WIN32
  return CURLSSLOPT_REVOKE_BEST_EFFORT;
#else
  return 0;
#endif
}

}  // namespace http
