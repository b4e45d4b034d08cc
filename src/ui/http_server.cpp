#include "src/ui/http_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <fmt/format.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "src/core/sync.h"
#include "src/core/text.h"
#include "src/platform/this_process.h"

namespace ui {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A connection's unread bytes are drained for at most this long (or this
// many bytes) after a refusal before it is closed: closing with bytes unread
// would reset the connection and could take the answer away from the peer.
constexpr auto kLingerTime = 2s;
constexpr size_t kLingerBytes = 1 << 20;
// A connection's read buffer is given back when it grew past this while idle.
constexpr size_t kIdleBufferBytes = 8192;
// Accepting again after the process ran out of descriptors or memory.
constexpr auto kAcceptRetry = 100ms;

// Methods of HTTP/1.1 (and PATCH). Every method but GET, HEAD and POST gets
// the guard's 405; after one outside this list the connection is closed.
bool knownMethod(std::string_view m) {
  static constexpr std::string_view kKnown[] = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                                "CONNECT", "OPTIONS", "TRACE", "PATCH"};
  for (auto k : kKnown)
    if (m == k) return true;
  return false;
}

// Why a request's body cannot be framed safely, or none. Only "chunked"
// alone is a transfer coding this server reads; any other (gzip, "chunked,
// gzip", a misspelling) would leave the body to be read as the next request,
// so the request is refused and the connection closed. A length beside a
// coding, or a coding in HTTP/1.0, is refused for the same reason.
std::optional<std::string> badFraming(const bhttp::request_header<>& h, bool http10) {
  if (h.count(bhttp::field::transfer_encoding) == 0) return std::nullopt;
  if (h.count(bhttp::field::transfer_encoding) > 1) return "more than one Transfer-Encoding";
  std::string_view te = core::TrimSpace(h[bhttp::field::transfer_encoding]);
  if (!core::EqualFold(te, "chunked")) return "transfer encoding " + EscapeRequestText(te);
  if (h.count(bhttp::field::content_length) > 0) return "Transfer-Encoding with Content-Length";
  if (http10) return "Transfer-Encoding in HTTP/1.0";
  return std::nullopt;
}

std::string plainBody(int status) {
  return std::string(bhttp::obsolete_reason(bhttp::int_to_status(unsigned(status)))) + "\n";
}

// Worker threads for the handlers that may wait long, started on demand up
// to a bound, over a bounded queue.
class Workers {
 public:
  Workers(size_t maxThreads, size_t maxQueued)
      : max_(std::max<size_t>(1, maxThreads)), maxQueued_(maxQueued) {}
  ~Workers() { Join(); }

  // False when the queue is full or the pool has stopped.
  bool Submit(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    if (stop_ || jobs_.size() >= maxQueued_) return false;
    jobs_.push_back(std::move(fn));
    // A woken worker still counts as idle until it takes its job.
    if (jobs_.size() > idle_ && threads_.size() < max_) threads_.emplace_back([this] { run(); });
    cv_.notify_one();
    return true;
  }

  // Runs what was queued, then ends every worker.
  void Join() {
    std::vector<std::jthread> threads;
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lk(mu_);
        idle_++;
        cv_.wait(lk, [&] { return !jobs_.empty() || stop_; });
        idle_--;
        if (jobs_.empty()) return;
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      fn();
    }
  }

  const size_t max_, maxQueued_;
  std::mutex mu_;  // guards jobs_, threads_, idle_, stop_
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::jthread> threads_;
  size_t idle_ = 0;
  bool stop_ = false;
};

}  // namespace

class HTTPServer::Impl {
 public:
  class Session;

  Impl(ui::Server& handler, HTTPLimits limits, core::LogFunc logf)
      : handler_(handler),
        limits_(limits),
        logf_(std::move(logf)),
        workers_(limits.Workers, limits.MaxQueued) {}

  ~Impl() {
    close();
    // Handlers past the point where they could be stopped end here; the
    // objects they use live until then.
    workers_.Join();
  }

  core::Error listen(std::string_view address);
  core::Error adopt(int fd);
  core::Error adopt(std::unique_ptr<net::TcpListener> l);
  int port() const { return port_; }
  core::Error serve();
  core::Error shutdown(std::chrono::milliseconds limit);
  void close();

  // ---- Used by the sessions, on the I/O thread only. ----
  const HTTPLimits& limits() const { return limits_; }
  ui::Server& handler() { return handler_; }
  asio::io_context& io() { return io_; }
  Workers& workers() { return workers_; }
  bool stopping() const { return stopping_.load(); }
  void opened(Session* s) { open_.insert(s); }
  void closed(Session* s);
  void forget(Session* s);
  // The lists a connection sits in while the cap may close it: idle between
  // requests (oldest first), and still sending its request.
  void listIdle(Session* s);
  void listReading(Session* s);
  void unlist(Session* s);
  void refused(std::string line);
  // Arms the summary of held-back refusal lines.
  void armFlush();
  void route(Call& call);

 private:
  void doAccept();
  void onAccept(const boost::system::error_code& ec, tcp::socket s);
  bool evictOne();
  void beginStop();
  void maybeDrained();

  ui::Server& handler_;
  const HTTPLimits limits_;
  core::LogFunc logf_;

  // Connection bookkeeping; declared before io_ so that sessions destroyed
  // with it still find them. Touched on the I/O thread only.
  std::set<Session*> open_;
  std::list<Session*> idle_, reading_;
  bool flushArmed_ = false;
  uint64_t refusedConns_ = 0;

  asio::io_context io_{1};
  tcp::acceptor acceptor_{io_};
  asio::steady_timer acceptRetry_{io_};
  asio::steady_timer flush_{io_};
  Workers workers_;

  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;         // guards started_, listening_
  bool started_ = false;  // Serve was called
  bool listening_ = false;
  core::Error acceptErr_;  // written on the I/O thread, read after it ended
  core::Signal served_;    // Serve returned
  core::Signal drained_;   // stopping, and the last connection closed
};

// One connection, alive while an operation of it is pending.
class HTTPServer::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  enum class Phase { Idle, Head, Body, Handling, Writing, Lingering, Closed };

  Session(HTTPServer::Impl& srv, tcp::socket s)
      : srv_(srv), stream_(std::move(s)), buf_(srv.limits().MaxHeadBytes + 8192) {}
  // A session still open here is being dropped with the I/O context.
  ~Session() {
    if (phase_ != Phase::Closed) srv_.forget(this);
  }

  void Start() {
    boost::system::error_code ec;
    // An answer goes out as head and body; Nagle's algorithm would hold the
    // body back for the peer's delayed ACK.
    stream_.socket().set_option(tcp::no_delay(true), ec);
    srv_.opened(this);
    becomeIdle();
    readIdle();
  }

  // Ends the connection now (on the I/O thread); a running handler's
  // context ends with the cause given.
  void Close(const core::Error& cause = {}) {
    if (phase_ == Phase::Closed) return;
    bool handling = phase_ == Phase::Handling;
    phase_ = Phase::Closed;
    if (handling) cancel_(cause ? cause : core::New("the connection closed"));
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
    srv_.closed(this);
  }

  Phase phase() const { return phase_; }
  // Where the session sits in the server's lists.
  std::list<Session*>::iterator pos;
  std::list<Session*>* list = nullptr;

 private:
  const HTTPLimits& limits() const { return srv_.limits(); }

  void becomeIdle() {
    phase_ = Phase::Idle;
    srv_.listIdle(this);
  }

  // Waits for the first byte of the next request (bytes already buffered
  // belong to a pipelined one).
  void readIdle() {
    if (srv_.stopping()) return Close();
    if (buf_.size() > 0) return beginRequest();
    stream_.expires_after(limits().IdleKeepAlive);
    stream_.async_read_some(buf_.prepare(1024),
                            [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
                              if (self->phase_ != Phase::Idle) return;
                              if (ec) return self->Close();
                              self->buf_.commit(n);
                              self->beginRequest();
                            });
  }

  void beginRequest() {
    phase_ = Phase::Head;
    srv_.listReading(this);
    first_ = Clock::now();
    req_ = Request{};
    res_ = Response{};
    headOnly_ = false;
    parsed_ = false;
    head_.emplace();
    head_->header_limit(uint32_t(limits().MaxHeadBytes));
    // The body's size is judged after the guard, not while parsing the head.
    head_->body_limit(boost::none);
    headBytes_ = 0;
    // Usually the whole head came with the first read: parsed here, it
    // needs no timer and no further trip through the I/O loop.
    boost::system::error_code ec;
    size_t n = head_->put(buf_.data(), ec);
    buf_.consume(n);
    headBytes_ += n;
    if (!ec && head_->is_header_done()) return onHead({});
    if (ec && ec != bhttp::error::need_more) return onHead(ec);
    stream_.expires_at(first_ + limits().ReadHeader);
    bhttp::async_read_header(
        stream_, buf_, *head_,
        [self = shared_from_this()](const boost::system::error_code& ec, size_t consumed) {
          if (self->phase_ != Phase::Head) return;
          self->headBytes_ += consumed;
          self->onHead(ec);
        });
  }

  void onHead(const boost::system::error_code& ec) {
    if (ec == bhttp::error::header_limit || ec == beast::error_code(bhttp::error::buffer_overflow) ||
        (!ec && headBytes_ > limits().MaxHeadBytes)) {
      return refuse(431, fmt::format("head over {} bytes", limits().MaxHeadBytes));
    }
    if (ec) {
      // A head that does not parse gets its 400; a timeout or a peer that
      // went away only ends the connection.
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
          ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
        return refuse(400, "malformed head (" + ec.message() + ")");
      return Close();
    }
    const auto& m = head_->get();
    req_.method = std::string(m.method_string());
    req_.target = std::string(m.target());
    req_.path = req_.target.substr(0, req_.target.find('?'));
    for (const auto& f : m) req_.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    parsed_ = true;
    served_++;
    http10_ = m.version() < 11;
    // Bytes of this request that may stay unread: its body, until read.
    unread_ = !head_->is_done();
    closeAfter_ = !m.keep_alive() || served_ >= limits().MaxRequestsPerConnection || srv_.stopping();

    if (req_.header_count("Host") > 1) return refuse(400, "more than one Host");
    if (auto bad = badFraming(m, http10_)) return refuse(400, *bad);
    // A method outside HTTP/1.1's gets the guard's 405 like any other, but
    // nothing after it on this connection is read: how such a request is
    // framed is anyone's guess.
    if (!knownMethod(req_.method)) closeAfter_ = true;
    headOnly_ = req_.method == "HEAD";
    if (srv_.handler().Guard(req_, res_)) {
      srv_.armFlush();
      return answer();
    }
    if (req_.method == "POST") return readBody();
    // GET and HEAD: quick reads from memory, answered right here; nothing
    // in them waits, so the server's lifetime is their context.
    Call call{req_, res_, srv_.handler().Lifetime(), {}, true};
    srv_.route(call);
    answer();
  }

  void readBody() {
    auto length = head_->content_length();
    if (length && *length > limits().MaxBodyBytes) return refuseBody();
    if (head_->is_done()) return dispatch({});
    auto read = [this] {
      phase_ = Phase::Body;
      body_.emplace(std::move(*head_));
      head_.reset();
      body_->body_limit(limits().MaxBodyBytes);
      stream_.expires_at(first_ + limits().ReadRequest);
      bhttp::async_read(stream_, buf_, *body_,
                        [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                          if (self->phase_ != Phase::Body) return;
                          if (ec == bhttp::error::body_limit) return self->refuseBody();
                          if (ec) return self->Close();
                          self->unread_ = false;
                          self->dispatch(std::move(self->body_->get().body()));
                        });
    };
    if (!core::EqualFold(req_.get_header_value("Expect"), "100-continue")) return read();
    // The peer holds its body back until told to send it, and only now,
    // after the guard, is it told.
    phase_ = Phase::Body;
    stream_.expires_at(first_ + limits().ReadRequest);
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this(), read](const boost::system::error_code& ec, size_t) {
                        if (self->phase_ != Phase::Body) return;
                        if (ec) return self->Close();
                        read();
                      });
  }

  void refuseBody() {
    srv_.refused(fmt::format("ui: refused {} {}: body over {} bytes", EscapeRequestText(req_.method),
                             EscapeRequestText(req_.path), limits().MaxBodyBytes));
    // The guard's headers stay.
    srv_.handler().writeJSON(res_, 400, errorBody("bad_request", "Pedido inválido."));
    closeAfter_ = true;
    answer();
  }

  // Runs a POST's handler on a worker; the browser closing the connection
  // meanwhile ends the request's context.
  void dispatch(std::string body) {
    srv_.unlist(this);
    phase_ = Phase::Handling;
    stream_.expires_never();
    auto [ctx, cancel] = core::WithCancel(srv_.handler().Lifetime());
    ctx_ = ctx;
    cancel_ = cancel;
    watch();
    bool queued = srv_.workers().Submit([self = shared_from_this(), body = std::move(body)]() mutable {
      Call call{self->req_, self->res_, self->ctx_, std::move(body), true};
      self->srv_.route(call);
      asio::io_context& io = self->srv_.io();
      asio::post(io, [self = std::move(self)] { self->onHandled(); });
    });
    if (queued) return;
    endHandling();
    srv_.refused(fmt::format("ui: refused {} {}: too many requests at once", EscapeRequestText(req_.method),
                             EscapeRequestText(req_.path)));
    srv_.handler().writeJSON(res_, 503, errorBody("busy", kBusyMessage));
    closeAfter_ = true;
    answer();
  }

  void watch() {
    watching_ = true;
    stream_.socket().async_wait(
        tcp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
          self->watching_ = false;
          if (ec || self->phase_ != Phase::Handling) return;
          // A look at the next byte without waiting: the end of the stream
          // (or a failure) means the browser left.
          char b;
          boost::system::error_code peek;
          auto& sock = self->stream_.socket();
          sock.non_blocking(true, peek);
          if (!peek) sock.receive(boost::asio::buffer(&b, 1), tcp::socket::message_peek, peek);
          if (peek == boost::asio::error::would_block || peek == boost::asio::error::interrupted) {
            self->watch();
          } else if (peek) {
            self->cancel_(core::New("the browser closed the connection"));
          }
          // Bytes of a next request: the peer is still there.
        });
  }

  void endHandling() {
    if (watching_) {
      boost::system::error_code ec;
      stream_.socket().cancel(ec);
    }
    cancel_();
    cancel_ = {};
  }

  void onHandled() {
    if (phase_ != Phase::Handling) return;
    endHandling();
    ctx_ = {};
    answer();
  }

  void refuse(int status, std::string_view why) {
    if (parsed_) {
      srv_.refused(fmt::format("ui: refused {} {}: {}", EscapeRequestText(req_.method),
                               EscapeRequestText(req_.path), why));
    } else {
      srv_.refused(fmt::format("ui: refused a request: {}", why));
    }
    res_ = Response{};
    res_.status = status;
    if (parsed_ && req_.path.starts_with("/api/")) res_.set_header("Cache-Control", "no-store");
    res_.set_content(plainBody(status), "text/plain; charset=utf-8");
    headOnly_ = false;
    closeAfter_ = true;
    unread_ = true;
    answer();
  }

  void answer() {
    srv_.unlist(this);
    phase_ = Phase::Writing;
    if (unread_) closeAfter_ = true;
    std::string& h = out_;
    h = fmt::format("HTTP/1.1 {} {}\r\n", res_.status,
                    std::string_view(bhttp::obsolete_reason(bhttp::int_to_status(unsigned(res_.status)))));
    for (const auto& [k, v] : SecurityHeaders())
      if (res_.get_header_value(k).empty()) h += k + ": " + v + "\r\n";
    for (const auto& [k, v] : res_.headers) h += k + ": " + v + "\r\n";
    std::string_view body = res_.content();
    h += fmt::format("Content-Length: {}\r\n", body.size());
    if (closeAfter_) {
      h += "Connection: close\r\n";
    } else if (http10_) {
      h += "Connection: keep-alive\r\n";
    }
    h += "\r\n";
    if (headOnly_) body = {};
    stream_.expires_never();  // no limit on reading the answer
    std::array<asio::const_buffer, 2> bufs{asio::buffer(out_), asio::buffer(body.data(), body.size())};
    asio::async_write(stream_, bufs,
                      [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                        if (self->phase_ != Phase::Writing) return;
                        if (ec) return self->Close();
                        self->afterAnswer();
                      });
  }

  void afterAnswer() {
    body_.reset();
    head_.reset();
    out_.clear();
    res_ = Response{};
    if (closeAfter_) return linger();
    if (buf_.size() == 0 && buf_.capacity() > kIdleBufferBytes) buf_.shrink_to_fit();
    becomeIdle();
    readIdle();
  }

  // Ends the sending side, then reads and drops what the peer still sends
  // until it closes, for a bounded time and amount.
  void linger() {
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    phase_ = Phase::Lingering;
    srv_.listReading(this);
    buf_.clear();
    buf_.shrink_to_fit();
    lingered_ = 0;
    stream_.expires_after(kLingerTime);
    drain();
  }

  void drain() {
    stream_.async_read_some(buf_.prepare(4096),
                            [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
                              if (self->phase_ != Phase::Lingering) return;
                              self->lingered_ += n;
                              if (ec || self->lingered_ >= kLingerBytes) return self->Close();
                              self->drain();
                            });
  }

  HTTPServer::Impl& srv_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::empty_body>> head_;
  std::optional<bhttp::request_parser<bhttp::string_body>> body_;
  Phase phase_ = Phase::Idle;
  Clock::time_point first_;  // the current request's first byte
  size_t served_ = 0;        // requests on this connection
  size_t headBytes_ = 0;     // of the current request's head, parsed so far
  bool parsed_ = false;      // req_ holds the current request's head
  bool http10_ = false;
  bool headOnly_ = false;
  bool unread_ = false;  // bytes of the current request may still be on the connection
  bool closeAfter_ = false;
  bool watching_ = false;
  size_t lingered_ = 0;
  // The current request. While a worker runs its handler, only the worker
  // touches req_ and res_; ctx_ and cancel_ are set before it starts.
  Request req_;
  Response res_;
  core::Context ctx_;
  core::CancelFunc cancel_;
  std::string out_;  // the answer's head while it is written
};

// ---- Impl ----------------------------------------------------------------------

void HTTPServer::Impl::forget(Session* s) {
  unlist(s);
  open_.erase(s);
}

void HTTPServer::Impl::closed(Session* s) {
  forget(s);
  maybeDrained();
}

void HTTPServer::Impl::listIdle(Session* s) {
  unlist(s);
  s->pos = idle_.insert(idle_.end(), s);
  s->list = &idle_;
}

void HTTPServer::Impl::listReading(Session* s) {
  unlist(s);
  s->pos = reading_.insert(reading_.end(), s);
  s->list = &reading_;
}

void HTTPServer::Impl::unlist(Session* s) {
  if (!s->list) return;
  s->list->erase(s->pos);
  s->list = nullptr;
}

void HTTPServer::Impl::refused(std::string line) {
  handler_.Refusals().Write(line);
  armFlush();
}

void HTTPServer::Impl::armFlush() {
  if (flushArmed_ || !handler_.Refusals().Pending()) return;
  flushArmed_ = true;
  flush_.expires_after(RefusalLog::kWindow);
  flush_.async_wait([this](const boost::system::error_code& ec) {
    flushArmed_ = false;
    if (ec) return;
    handler_.Refusals().Flush();
    armFlush();
  });
}

void HTTPServer::Impl::route(Call& call) {
  try {
    handler_.Route(call);
  } catch (const std::exception& e) {
    core::Logf(logf_, "ui: {} {} failed: {}", EscapeRequestText(call.req.method),
               EscapeRequestText(call.req.path), e.what());
    call.res = Response{};
    call.res.status = 500;
    call.res.set_content(plainBody(500), "text/plain; charset=utf-8");
  }
}

core::Error HTTPServer::Impl::listen(std::string_view address) {
  auto l = net::TcpListener::Listen(address);
  if (!l) return l.error();
  return adopt(std::move(*l));
}

core::Error HTTPServer::Impl::adopt(std::unique_ptr<net::TcpListener> l) {
  auto fd = l->Release();
  if (core::Error err = adopt(static_cast<int>(fd))) {
    net::CloseNative(fd);
    return err;
  }
  return {};
}

core::Error HTTPServer::Impl::adopt(int fd) {
  // The family comes from the socket itself: taken as IPv4 first, as IPv6
  // when its own address says so.
  boost::system::error_code ec;
  acceptor_.assign(tcp::v4(), fd, ec);
  if (ec) return core::New("listen: " + ec.message());
  tcp::endpoint local = acceptor_.local_endpoint(ec);
  if (!ec && local.protocol() != tcp::v4()) {
    (void)acceptor_.release(ec);
    acceptor_.assign(tcp::v6(), fd, ec);
    if (!ec) local = acceptor_.local_endpoint(ec);
  }
  if (ec) {
    (void)acceptor_.release(ec);
    return core::New("listen: " + ec.message());
  }
  port_ = local.port();
  std::lock_guard lk(mu_);
  listening_ = true;
  return {};
}

core::Error HTTPServer::Impl::serve() {
  {
    std::lock_guard lk(mu_);
    if (!listening_) return core::New("serve: not listening");
    if (stopping_.load() || started_) return {};
    started_ = true;
  }
  // Named for ps and perf.
  platform::NameThisThread("setup-page-io");
  doAccept();
  for (;;) {
    try {
      io_.run();
      break;
    } catch (const std::exception& e) {
      // Handlers do not throw; should one, the rest keep being served.
      core::Logf(logf_, "ui: setup page I/O: {}", e.what());
    }
  }
  served_.Fire();
  return acceptErr_;
}

void HTTPServer::Impl::doAccept() {
  acceptor_.async_accept(
      [this](const boost::system::error_code& ec, tcp::socket s) { onAccept(ec, std::move(s)); });
}

void HTTPServer::Impl::onAccept(const boost::system::error_code& ec, tcp::socket s) {
  if (stopping_.load() || ec == asio::error::operation_aborted) return;
  if (ec) {
    if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) return doAccept();
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory || ec.value() == ENFILE) {
      // Out of descriptors or memory for a while: try again shortly
      // instead of spinning on the ready listener.
      refused("ui: refused a connection: " + ec.message());
      acceptRetry_.expires_after(kAcceptRetry);
      acceptRetry_.async_wait([this](const boost::system::error_code& e) {
        if (!e && !stopping_.load()) doAccept();
      });
      return;
    }
    acceptErr_ = core::New("setup page: accept: " + ec.message());
    io_.stop();
    return;
  }
  if (open_.size() >= limits_.MaxConnections && !evictOne()) {
    boost::system::error_code ignored;
    s.close(ignored);
    // The first refusal is logged, repeats every hundredth time.
    if (refusedConns_++ % 100 == 0) refused("ui: refused a connection: too many connections");
    return doAccept();
  }
  std::make_shared<Session>(*this, std::move(s))->Start();
  doAccept();
}

// Closes the connection that has waited idle the longest, else the one that
// has been sending its request the longest; false when every connection has
// a request in hand.
bool HTTPServer::Impl::evictOne() {
  Session* victim = !idle_.empty() ? idle_.front() : !reading_.empty() ? reading_.front() : nullptr;
  if (!victim) return false;
  victim->Close();
  return true;
}

void HTTPServer::Impl::beginStop() {
  boost::system::error_code ec;
  acceptor_.close(ec);
  acceptRetry_.cancel();
  // Connections between requests, and those whose request has not come
  // whole yet, end now; running requests end after their answer.
  std::vector<Session*> ending(idle_.begin(), idle_.end());
  for (Session* s : reading_)
    if (s->phase() != Session::Phase::Body) ending.push_back(s);
  for (Session* s : ending) s->Close();
  maybeDrained();
}

void HTTPServer::Impl::maybeDrained() {
  if (!stopping_.load() || !open_.empty()) return;
  boost::system::error_code ec;
  acceptor_.close(ec);
  flush_.cancel();
  handler_.Refusals().Flush();
  drained_.Fire();
  io_.stop();
}

core::Error HTTPServer::Impl::shutdown(std::chrono::milliseconds limit) {
  {
    std::lock_guard lk(mu_);
    stopping_.store(true);
    if (!started_) return {};
  }
  asio::post(io_, [this] { beginStop(); });
  if (drained_.WaitFor(core::Context::Background(), limit) || served_.Fired()) return {};
  return core::New("setup page: requests still running after the shutdown limit");
}

void HTTPServer::Impl::close() {
  {
    std::lock_guard lk(mu_);
    stopping_.store(true);
    if (!started_) {
      boost::system::error_code ec;
      acceptor_.close(ec);
      return;
    }
  }
  asio::post(io_, [this] {
    beginStop();
    std::vector<Session*> all(open_.begin(), open_.end());
    for (Session* s : all) s->Close(core::New("the setup page closed"));
    io_.stop();
  });
  served_.Wait(core::Context::Background());
}

// ---- HTTPServer ------------------------------------------------------------------

HTTPServer::HTTPServer(Server& handler, HTTPLimits limits, core::LogFunc logf)
    : impl_(std::make_unique<Impl>(handler, limits, std::move(logf))) {}

HTTPServer::~HTTPServer() = default;

core::Error HTTPServer::Listen(std::string_view address) { return impl_->listen(address); }
core::Error HTTPServer::Adopt(int fd) { return impl_->adopt(fd); }
core::Error HTTPServer::Adopt(std::unique_ptr<net::TcpListener> l) { return impl_->adopt(std::move(l)); }
int HTTPServer::Port() const { return impl_->port(); }
core::Error HTTPServer::Serve() { return impl_->serve(); }
core::Error HTTPServer::Shutdown(std::chrono::milliseconds limit) { return impl_->shutdown(limit); }
void HTTPServer::Close() { impl_->close(); }

}  // namespace ui
