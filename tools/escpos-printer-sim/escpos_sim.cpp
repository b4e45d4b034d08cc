#include "tools/escpos-printer-sim/escpos_sim.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

namespace escpos {

namespace {

constexpr uint8_t ESC = 0x1B, GS = 0x1D, FS = 0x1C, DLE = 0x10;
constexpr char kCutLine[] = "----- cut -----";

// Spanish letters and a few signs of code page 850.
const char* cp850(uint8_t b) {
  switch (b) {
    case 0x80:
      return "Ç";
    case 0x81:
      return "ü";
    case 0x82:
      return "é";
    case 0x85:
      return "à";
    case 0x87:
      return "ç";
    case 0x8A:
      return "è";
    case 0x90:
      return "É";
    case 0x9A:
      return "Ü";
    case 0xA0:
      return "á";
    case 0xA1:
      return "í";
    case 0xA2:
      return "ó";
    case 0xA3:
      return "ú";
    case 0xA4:
      return "ñ";
    case 0xA5:
      return "Ñ";
    case 0xA6:
      return "ª";
    case 0xA7:
      return "º";
    case 0xA8:
      return "¿";
    case 0xAD:
      return "¡";
    case 0xB5:
      return "Á";
    case 0xD6:
      return "Í";
    case 0xE0:
      return "Ó";
    case 0xE9:
      return "Ú";
    case 0xF8:
      return "°";
    default:
      return "?";
  }
}

// Walks ticket bytes, skipping commands with their parameters.
class Renderer {
 public:
  explicit Renderer(std::string_view raw) : b_(raw) {}

  std::string Run() {
    while (i_ < b_.size()) {
      uint8_t c = at(i_);
      if (c == ESC) {
        esc();
      } else if (c == GS) {
        gs();
      } else if (c == FS) {
        fs();
      } else if (c == DLE) {
        dle();
      } else {
        ++i_;
        if (c == '\n' || c == 0x0C) {
          out_ += '\n';
        } else if (c == '\t') {
          out_ += "    ";
        } else if (c >= 0x20 && c < 0x7F) {
          out_ += static_cast<char>(c);
        } else if (c >= 0x80) {
          out_ += cp850(c);
        }
        // Other control bytes (CR, NUL, …) print nothing.
      }
    }
    return out_;
  }

 private:
  uint8_t at(size_t k) const { return k < b_.size() ? static_cast<uint8_t>(b_[k]) : 0; }
  size_t word(size_t k) const { return at(k) | (size_t{at(k + 1)} << 8); }
  void skip(size_t n) { i_ = std::min(b_.size(), i_ + n); }
  // Skips up to and including the next NUL.
  void skipToNul(size_t from) {
    size_t z = b_.find('\0', std::min(from, b_.size()));
    i_ = z == std::string_view::npos ? b_.size() : z + 1;
  }
  void cut() {
    if (!out_.empty() && out_.back() != '\n') out_ += '\n';
    out_ += kCutLine;
    out_ += '\n';
  }

  void esc() {
    uint8_t f = at(i_ + 1);
    switch (f) {
      case '@':
      case '2':
      case '<':
      case 'L':
      case 'S':
      case 'i':
      case 'm':
        if (f == 'i' || f == 'm') cut();
        skip(2);
        return;
      case 'd':
      case 'e': {  // print and feed n lines
        size_t n = at(i_ + 2);
        out_.append(std::min<size_t>(n, 20), '\n');
        skip(3);
        return;
      }
      case '!':
      case '-':
      case 'E':
      case 'G':
      case 'M':
      case 'a':
      case 't':
      case 'R':
      case '3':
      case 'J':
      case '{':
      case 'V':
      case 'r':
      case ' ':
      case '=':
      case '%':
      case '?':
      case 'T':
      case 'U':
      case 'K':
      case 'c':
        skip(f == 'c' ? 4 : 3);
        return;
      case 'p':  // drawer kick m t1 t2
        skip(5);
        return;
      case '$':
      case '\\':
        skip(4);
        return;
      case 'B':
        skip(4);
        return;
      case 'W':
        skip(10);
        return;
      case 'D':  // tab positions, NUL-terminated
        skipToNul(i_ + 2);
        return;
      case '*': {  // bit image: m nL nH data
        size_t m = at(i_ + 2), n = word(i_ + 3);
        skip(5 + n * (m == 0 || m == 1 ? 1 : 3));
        return;
      }
      case '(': {  // ESC ( fn pL pH data
        skip(5 + word(i_ + 3));
        return;
      }
      default:
        skip(2);
        return;
    }
  }

  void gs() {
    uint8_t f = at(i_ + 1);
    switch (f) {
      case 'V': {  // cut: m, or m n for the feed-and-cut forms
        uint8_t m = at(i_ + 2);
        cut();
        skip(m >= 'A' ? 4 : 3);
        return;
      }
      case '!':
      case 'B':
      case 'H':
      case 'f':
      case 'h':
      case 'w':
      case 'b':
      case 'a':
      case 'r':
      case 'I':
      case '/':
      case 'T':
      case 'E':
        skip(3);
        return;
      case 'L':
      case 'W':
      case '$':
      case '\\':
      case 'P':
        skip(4);
        return;
      case '^':
        skip(5);
        return;
      case 'k': {  // bar code
        uint8_t m = at(i_ + 2);
        if (m <= 6) {
          skipToNul(i_ + 3);
        } else {
          skip(4 + at(i_ + 3));
        }
        return;
      }
      case 'v': {  // raster image: 0 m xL xH yL yH data
        skip(8 + word(i_ + 4) * word(i_ + 6));
        return;
      }
      case '(': {  // GS ( fn pL pH data
        skip(5 + word(i_ + 3));
        return;
      }
      case '8': {  // GS 8 L p1..p4 data, 32-bit length
        size_t n = word(i_ + 3) | (word(i_ + 5) << 16);
        skip(7 + n);
        return;
      }
      case '*': {  // downloaded bit image x y data
        skip(4 + size_t{at(i_ + 2)} * at(i_ + 3) * 8);
        return;
      }
      default:
        skip(2);
        return;
    }
  }

  void fs() {
    uint8_t f = at(i_ + 1);
    switch (f) {
      case '!':
      case '-':
      case 'C':
      case 'W':
        skip(3);
        return;
      case 'S':
      case 'p':
        skip(4);
        return;
      case '(':
        skip(5 + word(i_ + 3));
        return;
      default:
        skip(2);
        return;
    }
  }

  void dle() {
    uint8_t f = at(i_ + 1);
    if (f == 0x04 || f == 0x05) {
      skip(3);
    } else if (f == 0x14) {
      skip(5);
    } else {
      skip(1);
    }
  }

  std::string_view b_;
  size_t i_ = 0;
  std::string out_;
};

// Splits received bytes into requests and ticket data. Bytes that may start a
// request but end the chunk stay in carry.
struct Request {
  bool status;  // DLE EOT n, else GS I n
  int n;
};

std::vector<Request> splitRequests(std::string& carry, std::string& raw) {
  std::vector<Request> reqs;
  size_t i = 0;
  while (i < carry.size()) {
    auto c = static_cast<uint8_t>(carry[i]);
    if (c == DLE || c == GS) {
      if (i + 1 >= carry.size()) break;
      auto next = static_cast<uint8_t>(carry[i + 1]);
      if ((c == DLE && next == 0x04) || (c == GS && next == 0x49)) {
        if (i + 2 >= carry.size()) break;
        reqs.push_back({c == DLE, static_cast<uint8_t>(carry[i + 2])});
        i += 3;
        continue;
      }
    }
    raw.push_back(carry[i]);
    ++i;
  }
  carry.erase(0, i);
  return reqs;
}

void writeFile(const std::filesystem::path& p, std::string_view data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

}  // namespace

std::string RenderText(std::string_view raw) { return Renderer(raw).Run(); }

Simulator::Simulator(SimOptions opts)
    : opts_(std::move(opts)),
      accepting_(!opts_.StartNotAccepting),
      stopReadingAfter_(opts_.StopReadingAfter),
      resetAfter_(opts_.CloseAfter),
      statusReplies_(opts_.StatusReplies) {
  std::tie(ctx_, cancel_) = core::WithCancel(core::Context::Background());
}

core::Result<std::unique_ptr<net::TcpListener>> Simulator::listen() const {
  auto l = net::TcpListener::Listen(address_.empty() ? opts_.Listen : address_);
  // Connections inherit the listener's receive buffer, also the ones that
  // wait in the backlog and are never accepted.
  if (l && opts_.ReceiveBuffer > 0) (void)(*l)->SetReceiveBuffer(opts_.ReceiveBuffer);
  return l;
}

core::Result<std::unique_ptr<Simulator>> Simulator::Start(SimOptions opts) {
  std::unique_ptr<Simulator> s(new Simulator(std::move(opts)));
  auto l = s->listen();
  if (!l) return core::Fail(l.error());
  if (const std::string& dir = s->opts_.TicketDir; !dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return core::Fail(core::New(fmt::format("create ticket folder {}: {}", dir, ec.message())));
  }
  s->address_ = (*l)->Addr();
  s->listener_ = std::move(*l);
  if (s->opts_.StartRefusing) {
    (void)s->listener_->Close();  // dropped just below: nothing to report
    s->listener_.reset();
    s->refusing_ = true;
  }
  s->acceptor_ = std::thread([p = s.get()] { p->acceptLoop(); });
  return s;
}

Simulator::~Simulator() { Stop(); }

void Simulator::Stop() {
  {
    std::lock_guard hold(mu_);
    if (stopped_) return;
    stopped_ = true;
    if (listener_) listener_->Shutdown();
  }
  cancel_();
  cv_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  // The acceptor has ended, so nobody adds workers any more.
  std::vector<Worker> workers;
  {
    std::lock_guard hold(mu_);
    workers.swap(workers_);
    listener_.reset();
  }
  for (auto& w : workers) w.thread.join();
}

core::Error Simulator::SetRefusing(bool refusing) {
  std::unique_lock hold(mu_);
  if (stopped_ || refusing_ == refusing) return {};
  if (refusing) {
    refusing_ = true;
    if (listener_) listener_->Shutdown();
    // Return only once the port is really closed.
    cv_.wait(hold, [&] { return !listener_ || stopped_; });
    return {};
  }
  // The port is taken back here, once: another program may have bound it
  // while it was closed, and that is an error now, not a wait forever.
  auto l = listen();
  if (!l) return core::Wrap(fmt::format("listen again on {}", address_), l.error());
  listener_ = std::move(*l);
  refusing_ = false;
  cv_.notify_all();
  return {};
}

void Simulator::SetStopReadingAfter(std::optional<size_t> n) {
  std::lock_guard hold(mu_);
  stopReadingAfter_ = n;
}

void Simulator::SetResetAfter(std::optional<size_t> n) {
  std::lock_guard hold(mu_);
  resetAfter_ = n;
}

void Simulator::SetAccepting(bool accepting) {
  {
    std::lock_guard hold(mu_);
    accepting_ = accepting;
  }
  cv_.notify_all();
}

void Simulator::SetStatusReply(int n, std::optional<uint8_t> reply) {
  std::lock_guard hold(mu_);
  if (reply) {
    statusReplies_[n] = *reply;
  } else {
    statusReplies_.erase(n);
  }
}

void Simulator::SetStuck(bool stuck) {
  {
    std::lock_guard hold(mu_);
    stuck_ = stuck;
  }
  cv_.notify_all();
}

bool Simulator::waitUnstuck() {
  std::unique_lock hold(mu_);
  while (stuck_ && !stopped_) cv_.wait_for(hold, std::chrono::milliseconds(50));
  return !stopped_;
}

void Simulator::acceptLoop() {
  for (;;) {
    net::TcpListener* l = nullptr;
    {
      std::unique_lock hold(mu_);
      cv_.wait(hold, [&] { return stopped_ || (refusing_ ? listener_ != nullptr : accepting_); });
      if (stopped_) return;
      if (refusing_) {
        listener_.reset();
        cv_.notify_all();
        continue;
      }
      if (!listener_) {
        auto nl = listen();
        if (!nl) {
          hold.unlock();
          ctx_.WaitFor(std::chrono::milliseconds(20));
          continue;
        }
        listener_ = std::move(*nl);
        cv_.notify_all();
      }
      l = listener_.get();
    }
    // Wait for a connection, looking at the state again every 10 ms; a
    // connection is taken only while accepting, so one that comes while not
    // accepting stays in the backlog.
    const bool ready = l->WaitAcceptable(std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
    {
      std::lock_guard hold(mu_);
      if (stopped_) return;
      if (refusing_ || !accepting_ || !ready) continue;
    }
    auto c = l->Accept(ctx_);
    if (!c) {
      std::lock_guard hold(mu_);
      if (stopped_) return;
      if (!refusing_) ctx_.WaitFor(std::chrono::milliseconds(5));
      continue;
    }
    std::lock_guard hold(mu_);
    if (stopped_) return;
    int id = ++connections_;
    ++active_;
    maxActive_ = std::max(maxActive_, active_);
    std::erase_if(workers_, [](Worker& w) {
      if (!w.done->load()) return false;
      w.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(Worker{std::thread([this, conn = std::move(*c), id, done]() mutable {
                                serve(std::move(conn), id);
                                done->store(true);
                              }),
                              done});
  }
}

void Simulator::serve(net::Conn conn, int /*id*/) {
  if (opts_.ReceiveBuffer > 0) (void)conn->SetReceiveBuffer(opts_.ReceiveBuffer);
  core::Hook hook = conn->ShutdownOn(ctx_);
  auto reply = [&](std::string_view bytes) {
    conn->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    (void)conn->Write(bytes);
  };
  if (!opts_.Greeting.empty()) reply(opts_.Greeting);

  std::string raw, carry;
  size_t total = 0;
  bool reset = false;
  std::chrono::steady_clock::time_point lastByteAt{};
  uint8_t buf[4096];
  for (;;) {
    if (!waitUnstuck()) break;
    std::optional<size_t> stopAfter, resetAfter;
    {
      std::lock_guard hold(mu_);
      stopAfter = stopReadingAfter_;
      resetAfter = resetAfter_;
    }
    if (resetAfter && total >= *resetAfter) {
      // Reset rather than a polite close, as a printer that drops the line.
      reset = true;
      break;
    }
    size_t want = sizeof buf;
    if (stopAfter && total >= *stopAfter) {
      // Stuck: keep the connection without reading until the peer resets it
      // or the simulator stops.
      while (!ctx_.Done() && !conn->PeerClosed()) ctx_.WaitFor(std::chrono::milliseconds(50));
      break;
    }
    if (stopAfter) want = std::min(want, *stopAfter - total);
    if (resetAfter) want = std::min(want, *resetAfter - total);
    net::IOResult r = conn->Read(std::span<uint8_t>(buf, want));
    total += r.n;
    {
      std::lock_guard hold(mu_);
      bytes_ += r.n;
    }
    carry.append(reinterpret_cast<const char*>(buf), r.n);
    const size_t before = raw.size();
    auto requests = splitRequests(carry, raw);
    if (raw.size() > before) lastByteAt = std::chrono::steady_clock::now();
    for (const Request& q : requests) {
      {
        std::lock_guard hold(mu_);
        requests_.push_back(fmt::format("{} {}", q.status ? "status" : "info", q.n));
      }
      if (opts_.Silent) continue;
      if (q.status) {
        std::optional<char> b;
        {
          std::lock_guard hold(mu_);
          if (auto it = statusReplies_.find(q.n); it != statusReplies_.end()) b = static_cast<char>(it->second);
        }
        if (b) reply(std::string_view(&*b, 1));
      } else if (opts_.InfoRaw) {
        reply(*opts_.InfoRaw);
      } else if (auto it = opts_.InfoReplies.find(q.n); it != opts_.InfoReplies.end()) {
        reply("_" + it->second + std::string(1, '\0'));
      }
    }
    if (r.n == 0) break;
  }
  if (!carry.empty()) lastByteAt = std::chrono::steady_clock::now();
  raw += carry;
  hook.Release();
  (void)(reset ? conn->Abort() : conn->Close());
  finish(std::move(raw), lastByteAt, reset);
}

void Simulator::finish(std::string raw, std::chrono::steady_clock::time_point lastByteAt, bool reset) {
  std::lock_guard hold(mu_);
  if (!raw.empty()) {
    Ticket t{raw, RenderText(raw), lastByteAt, std::chrono::steady_clock::now(), reset};
    tickets_.push_back(t);
    if (!opts_.TicketDir.empty()) {
      auto base = std::filesystem::path(opts_.TicketDir) / fmt::format("ticket-{:04}", tickets_.size());
      writeFile(base.string() + ".bin", t.Raw);
      writeFile(base.string() + ".txt", t.Text);
    }
  }
  --active_;
  ++closed_;
  cv_.notify_all();
}

std::vector<Ticket> Simulator::Tickets() const {
  std::lock_guard hold(mu_);
  return tickets_;
}

bool Simulator::WaitTickets(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock hold(mu_);
  return cv_.wait_for(hold, timeout, [&] { return tickets_.size() >= n; });
}

int Simulator::Connections() const {
  std::lock_guard hold(mu_);
  return connections_;
}

bool Simulator::WaitClosed(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock hold(mu_);
  return cv_.wait_for(hold, timeout, [&] { return closed_ >= n; });
}

int Simulator::MaxConcurrent() const {
  std::lock_guard hold(mu_);
  return maxActive_;
}

std::vector<std::string> Simulator::Requests() const {
  std::lock_guard hold(mu_);
  return requests_;
}

size_t Simulator::BytesReceived() const {
  std::lock_guard hold(mu_);
  return bytes_;
}

}  // namespace escpos
