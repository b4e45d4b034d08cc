#include "src/ui/http_server.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "src/core/sync.h"
#include "src/platform/sys_error.h"

namespace ui {

size_t MaxHeaderBytes() { return CPPHTTPLIB_HEADER_MAX_LENGTH; }

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How often an idle keep-alive connection looks whether another connection
// waits for a worker or the server is stopping.
constexpr auto kIdleSlice = 250ms;

int msUntil(Clock::time_point t) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return d < 0 ? 0 : int(std::min<int64_t>(d, 1'000'000));
}

// One accepted connection.
struct Conn {
  explicit Conn(int fd) : fd(fd) {}
  const int fd;
  Clock::time_point start;  // first byte of the current request
  std::atomic<int64_t> readDeadlineNs{0};
  bool readFailed = false;  // a read timed out or failed: the connection is done
  bool closeAfter = false;  // the request's body was not read whole
  core::Context ctx;        // the current request's
  core::CancelFunc cancel;
};

thread_local Conn* tlConn = nullptr;
// Set while the pool runs a task it has no room for.
thread_local bool tlReject = false;

// The library's view of one connection: reads within the request's read
// deadline, writes without limit.
class ConnStream final : public httplib::Stream {
 public:
  explicit ConnStream(Conn& c) : c_(c) {}

  bool is_readable() const override { return off_ < len_ || waitReadable(); }
  bool is_writable() const override { return true; }

  ssize_t read(char* ptr, size_t size) override {
    if (off_ < len_) return copyOut(ptr, size);
    // Most reads find their bytes already there: wait only when none are.
    ssize_t n;
    do {
      n = ::recv(c_.fd, buf_, sizeof buf_, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitReadable()) {
        c_.readFailed = true;
        return -1;
      }
      do {
        n = ::recv(c_.fd, buf_, sizeof buf_, 0);
      } while (n < 0 && errno == EINTR);
    }
    if (n <= 0) {
      c_.readFailed = true;
      return n;
    }
    off_ = 0;
    len_ = size_t(n);
    return copyOut(ptr, size);
  }

  ssize_t write(const char* ptr, size_t size) override {
    ssize_t n;
    do {
      n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  // Asked for every request; the answers stay for the connection's life.
  void get_remote_ip_and_port(std::string& ip, int& port) const override { cached(false, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { cached(true, ip, port); }
  int socket() const override { return c_.fd; }

  bool buffered() const { return off_ < len_; }

 private:
  ssize_t copyOut(char* ptr, size_t size) {
    size_t n = std::min(size, len_ - off_);
    std::memcpy(ptr, buf_ + off_, n);
    off_ += n;
    return ssize_t(n);
  }

  bool waitReadable() const {
    auto deadline = Clock::time_point(Clock::duration(c_.readDeadlineNs.load()));
    pollfd p{c_.fd, POLLIN, 0};
    for (;;) {
      int r = ::poll(&p, 1, msUntil(deadline));
      if (r > 0) return true;
      if (r == 0 || errno != EINTR) return false;
    }
  }

  struct Endpoint {
    bool known = false;
    std::string ip;
    int port = 0;
  };
  void cached(bool local, std::string& ip, int& port) const {
    Endpoint& e = local ? local_ : remote_;
    if (!e.known) {
      name(local, e.ip, e.port);
      e.known = true;
    }
    ip = e.ip;
    port = e.port;
  }

  void name(bool local, std::string& ip, int& port) const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int r = local ? ::getsockname(c_.fd, (sockaddr*)&ss, &len) : ::getpeername(c_.fd, (sockaddr*)&ss, &len);
    if (r != 0) return;
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    if (::getnameinfo((sockaddr*)&ss, len, host, sizeof host, serv, sizeof serv,
                      NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
      ip = host;
      port = std::atoi(serv);
    }
  }

  Conn& c_;
  char buf_[4096];
  size_t off_ = 0, len_ = 0;
  mutable Endpoint local_, remote_;
};

// Workers started on demand up to a bound, over a bounded queue. A task
// that finds the queue full runs at once on the accepting thread with
// tlReject set, so that the connection is closed instead of served.
class Pool final : public httplib::TaskQueue {
 public:
  Pool(size_t maxWorkers, size_t maxQueued) : maxWorkers_(maxWorkers), maxQueued_(maxQueued) {}
  ~Pool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    {
      std::unique_lock lk(mu_);
      if (!stopping_ && jobs_.size() < maxQueued_) {
        jobs_.push_back(std::move(fn));
        queued_.store(jobs_.size());
        // A woken worker still counts as idle until it takes its job.
        if (jobs_.size() > idle_ && threads_.size() < maxWorkers_) threads_.emplace_back([this] { work(); });
        cv_.notify_one();
        return;
      }
    }
    tlReject = true;
    fn();
    tlReject = false;
  }

  void shutdown() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
  }

  // A connection is waiting and no worker can take it: every worker is busy
  // and no further one may start. Only then should an idle keep-alive
  // connection give its worker up; closing one while a free worker is about
  // to pick the newcomer up would fail a request the browser is sending.
  bool starved() {
    if (queued_.load() == 0) return false;
    std::lock_guard lk(mu_);
    return jobs_.size() > idle_ && threads_.size() >= maxWorkers_;
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lk(mu_);
        idle_++;
        cv_.wait(lk, [&] { return !jobs_.empty() || stopping_; });
        idle_--;
        if (jobs_.empty()) return;
        fn = std::move(jobs_.front());
        jobs_.pop_front();
        queued_.store(jobs_.size());
      }
      fn();
    }
  }

  const size_t maxWorkers_, maxQueued_;
  std::mutex mu_;  // guards jobs_, threads_, idle_, stopping_
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::atomic<size_t> queued_{0};
};

}  // namespace

class HTTPServer::Impl final : public httplib::Server {
 public:
  Impl(ui::Server& handler, HTTPLimits limits, core::LogFunc logf)
      : handler_(&handler), limits_(limits), logf_(std::move(logf)) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    httplib::Headers headers;
    for (const auto& [k, v] : SecurityHeaders()) headers.emplace(k, v);
    set_default_headers(headers);
    set_keep_alive_max_count(limits_.MaxRequestsPerConnection);
    set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits_.IdleKeepAlive).count());
    new_task_queue = [this] {
      auto* p = new Pool(limits_.MaxWorkers, limits_.MaxQueued);
      pool_.store(p);
      return p;
    };
    set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      // The head has been read; the body may take the rest of the request's time.
      if (tlConn)
        tlConn->readDeadlineNs.store((tlConn->start + limits_.ReadRequest).time_since_epoch().count());
      if (!handler_->Guard(req, res)) return HandlerResponse::Unhandled;
      // A refused request's body stays unread on the connection, where it
      // would be taken for the next request's head.
      if (tlConn && (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")))
        tlConn->closeAfter = true;
      return HandlerResponse::Handled;
    });
    Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Call call{req, res, requestContext(), {}, true};
      route(call);
    });
    Post(".*",
         [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
           Call call{req, res, requestContext(), {}, true};
           bool tooLarge = false;
           bool read = reader([&](const char* data, size_t n) {
             if (call.body.size() + n > kMaxBody) {
               tooLarge = true;
               return false;
             }
             call.body.append(data, n);
             return true;
           });
           if (!read || tooLarge) {
             call.bodyOK = false;
             // The rest of the body is still on the connection.
             if (tlConn) tlConn->closeAfter = true;
           }
           route(call);
         });
    watcher_ = std::thread([this] { watch(); });
  }

  ~Impl() override {
    {
      std::lock_guard lk(mu_);
      quit_ = true;
    }
    wake();
    watcher_.join();
    if (listenFd_ >= 0 && !handedOver_) ::close(listenFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }

  core::Error listen(std::string_view address) {
    std::string a(address);
    size_t colon = a.rfind(':');
    if (colon == std::string::npos) return core::New("listen on " + a + ": missing port");
    std::string host = a.substr(0, colon), port = a.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
      return core::New("listen on " + a + ": " + ::gai_strerror(rc));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
    int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return core::Wrap("listen on " + a, platform::Errno("socket"));
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
      core::Error err = platform::Errno("bind");
      ::close(fd);
      return core::Wrap("listen on " + a, err);
    }
    if (core::Error err = adopt(fd)) {
      ::close(fd);
      return err;
    }
    return {};
  }

  core::Error adopt(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, (sockaddr*)&ss, &len) != 0) return platform::Errno("getsockname");
    port_ = ntohs(ss.ss_family == AF_INET6 ? ((sockaddr_in6*)&ss)->sin6_port : ((sockaddr_in*)&ss)->sin_port);
    listenFd_ = fd;
    return {};
  }

  int port() const { return port_; }

  core::Error serve() {
    if (listenFd_ < 0) return core::New("serve: not listening");
    serveStarted_.store(true);
    if (stopping_.load()) {
      served_.Fire();
      return {};
    }
    // From here the library owns the listening socket and closes it.
    handedOver_ = true;
    svr_sock_ = listenFd_;
    bool ok = listen_after_bind();
    served_.Fire();
    if (!ok && !stopping_.load()) return core::New("serve: accepting connections failed");
    return {};
  }

  core::Error shutdown(std::chrono::milliseconds limit) {
    beginStop();
    if (!serveStarted_.load()) return {};
    if (served_.WaitFor(core::Context::Background(), limit)) return {};
    return core::New("setup page: connections still open after the shutdown limit");
  }

  void close() {
    beginStop();
    {
      std::lock_guard lk(mu_);
      for (Conn* c : conns_) {
        ::shutdown(c->fd, SHUT_RDWR);
        c->cancel();
      }
    }
    if (!serveStarted_.load()) return;
    served_.Wait(core::Context::Background());
  }

 private:
  void beginStop() {
    if (stopping_.exchange(true)) return;
    if (is_running()) {
      stop();
    } else if (listenFd_ >= 0) {
      // Not accepting yet: make the first accept fail.
      ::shutdown(listenFd_, SHUT_RDWR);
    }
  }

  core::Context requestContext() { return tlConn ? tlConn->ctx : handler_->Lifetime(); }

  void route(Call& call) {
    // Only a change can run long (a test print, a pairing); reads answer from
    // memory at once, so the page's polling never wakes the watcher.
    Conn* c = call.req.method == "POST" ? tlConn : nullptr;
    if (c) watchStart(c);
    handler_->Route(call);
    if (c) watchEnd(c);
  }

  bool process_and_close_socket(int sock) override {
    if (tlReject || stopping_.load()) {
      ::close(sock);
      // The first refusal is logged, repeats only every hundredth time.
      if (tlReject && rejected_.fetch_add(1) % 100 == 0)
        core::Logf(logf_, "ui: too many connections; closed a new one at once");
      return false;
    }
    // An answer goes out as head and body in separate writes; with Nagle's
    // algorithm the body would wait for the browser's delayed ACK (40 ms).
    int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Reads are bounded by the request deadlines below, writes not at all.
    timeval zero{};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &zero, sizeof zero);
    ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &zero, sizeof zero);
    Conn conn(sock);
    {
      std::lock_guard lk(mu_);
      conns_.insert(&conn);
    }
    ConnStream strm(conn);
    bool ret = false;
    for (size_t n = 0; n < limits_.MaxRequestsPerConnection; n++) {
      if (!strm.buffered() && !waitForRequest(conn)) break;
      conn.start = Clock::now();
      conn.readDeadlineNs.store((conn.start + limits_.ReadHeader).time_since_epoch().count());
      {
        std::lock_guard lk(mu_);
        auto [ctx, cancel] = core::WithCancel(handler_->Lifetime());
        conn.ctx = ctx;
        conn.cancel = cancel;
      }
      bool closing = n + 1 == limits_.MaxRequestsPerConnection || stopping_.load();
      bool connectionClosed = false;
      tlConn = &conn;
      ret = process_request(strm, closing, connectionClosed, nullptr);
      tlConn = nullptr;
      {
        std::lock_guard lk(mu_);
        conn.cancel();
        conn.cancel = {};
      }
      if (!ret || connectionClosed || closing || conn.readFailed || conn.closeAfter) break;
    }
    {
      std::lock_guard lk(mu_);
      conns_.erase(&conn);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ret;
  }

  // Waits for the first byte of the next request; false when the connection
  // should end (idle too long, peer gone, server stopping, or another
  // connection waits for this worker).
  bool waitForRequest(Conn& c) {
    auto idleEnd = Clock::now() + limits_.IdleKeepAlive;
    pollfd p{c.fd, POLLIN, 0};
    for (int wait = 0;; wait = msUntil(std::min(idleEnd, Clock::now() + kIdleSlice))) {
      int r = ::poll(&p, 1, wait);
      if (r > 0) {
        if (p.revents & (POLLERR | POLLNVAL)) return false;
        // POLLHUP with data still readable: serve what came.
        char b;
        return ::recv(c.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
      }
      if (r < 0 && errno != EINTR) return false;
      if (stopping_.load() || Clock::now() >= idleEnd) return false;
      Pool* pool = pool_.load();
      if (pool && pool->starved()) return false;
    }
  }

  // ---- The browser-gone watcher: while a handler runs, a peer that closes
  // its end cancels the request's context.
  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
  }
  void watchStart(Conn* c) {
    {
      std::lock_guard lk(mu_);
      watched_.insert(c);
    }
    wake();
  }
  void watchEnd(Conn* c) {
    std::lock_guard lk(mu_);
    watched_.erase(c);
    // The watcher never touches a Conn outside mu_, so c may go right after.
  }
  void watch() {
    std::vector<pollfd> fds;
    std::vector<Conn*> which;
    for (;;) {
      fds.assign(1, pollfd{wakeFd_, POLLIN, 0});
      which.assign(1, nullptr);
      {
        std::lock_guard lk(mu_);
        if (quit_) return;
        for (Conn* c : watched_) {
          fds.push_back(pollfd{c->fd, POLLRDHUP, 0});
          which.push_back(c);
        }
      }
      int r = ::poll(fds.data(), fds.size(), -1);
      if (r < 0 && errno != EINTR) return;
      if (fds[0].revents) {
        uint64_t v;
        [[maybe_unused]] auto n = ::read(wakeFd_, &v, sizeof v);
      }
      std::lock_guard lk(mu_);
      for (size_t i = 1; i < fds.size(); i++) {
        if (!(fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;
        Conn* c = which[i];
        if (watched_.erase(c)) c->cancel(core::New("the browser closed the connection"));
      }
    }
  }

  ui::Server* const handler_;
  const HTTPLimits limits_;
  core::LogFunc logf_;
  int listenFd_ = -1;
  int port_ = 0;
  int wakeFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> serveStarted_{false};
  std::atomic<uint64_t> rejected_{0};
  bool handedOver_ = false;  // svr_sock_ holds listenFd_
  std::atomic<Pool*> pool_{nullptr};
  core::Signal served_;
  std::thread watcher_;

  std::mutex mu_;  // guards conns_, watched_, quit_, and each Conn's ctx/cancel
  std::set<Conn*> conns_;
  std::set<Conn*> watched_;
  bool quit_ = false;
};

HTTPServer::HTTPServer(Server& handler, HTTPLimits limits, core::LogFunc logf)
    : impl_(std::make_unique<Impl>(handler, limits, std::move(logf))) {}

HTTPServer::~HTTPServer() { impl_->close(); }

core::Error HTTPServer::Listen(std::string_view address) { return impl_->listen(address); }
core::Error HTTPServer::Adopt(int fd) { return impl_->adopt(fd); }
int HTTPServer::Port() const { return impl_->port(); }
core::Error HTTPServer::Serve() { return impl_->serve(); }
core::Error HTTPServer::Shutdown(std::chrono::milliseconds limit) { return impl_->shutdown(limit); }
void HTTPServer::Close() { impl_->close(); }

}  // namespace ui
