#include "tools/escpos-printer-sim/escpos_sim.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

namespace escpos {

namespace {

constexpr uint8_t ESC = 0x1B, GS = 0x1D, FS = 0x1C, DLE = 0x10;
constexpr char kCutLine[] = "----- cut -----";
// A line at the default spacing (1/6 inch), and the dots of a mm at 203 dpi.
constexpr double kLineMm = 4.23, kDotsPerMm = 8;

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

// Walks ticket bytes, skipping commands with their parameters, and adds up
// the paper they take.
class Renderer {
 public:
  explicit Renderer(std::string_view raw, size_t from = 0) : b_(raw), i_(std::min(from, raw.size())) {}

  std::string Run() {
    while (i_ < b_.size()) Step();
    return out_;
  }

  size_t Pos() const { return i_; }
  double Mm() const { return mm_; }
  void ClearMm() { mm_ = 0; }
  // The last step's command ran past the end of the bytes.
  bool Short() const { return short_; }

  // One byte or one command.
  void Step() {
    short_ = false;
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
        mm_ += kLineMm;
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

 private:
  uint8_t at(size_t k) const { return k < b_.size() ? static_cast<uint8_t>(b_[k]) : 0; }
  size_t word(size_t k) const { return at(k) | (size_t{at(k + 1)} << 8); }
  void skip(size_t n) {
    short_ = i_ + n > b_.size();
    i_ = std::min(b_.size(), i_ + n);
  }
  // Skips up to and including the next NUL.
  void skipToNul(size_t from) {
    size_t z = b_.find('\0', std::min(from, b_.size()));
    short_ = z == std::string_view::npos;
    i_ = short_ ? b_.size() : z + 1;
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
        mm_ += static_cast<double>(n) * kLineMm;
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
        if (f == 'J') mm_ += at(i_ + 2) / kDotsPerMm;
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
        if (m >= 'A') mm_ += at(i_ + 3) / kDotsPerMm;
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
        mm_ += static_cast<double>(word(i_ + 6)) / kDotsPerMm;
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
  double mm_ = 0;
  bool short_ = false;
};

void writeFile(const std::filesystem::path& p, std::string_view data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

}  // namespace

std::string RenderText(std::string_view raw) { return Renderer(raw).Run(); }

double PaperMm(std::string_view raw) {
  Renderer r(raw);
  r.Run();
  return r.Mm();
}

namespace {

// Received bytes split into ticket data and requests, in the order they came.
struct Piece {
  enum class Kind { Data, Status, Info, Transmit, ProcessID, OtherH } kind = Kind::Data;
  std::string bytes;  // Data: the bytes; ProcessID: the ID
  int n = 0;          // Status, Info, Transmit: n; OtherH: fn
};

// Takes the requests and the data between them out of carry; bytes that may
// start a request but end the chunk stay in carry for the next one.
std::vector<Piece> splitPieces(std::string& carry) {
  using Kind = Piece::Kind;
  std::vector<Piece> out;
  std::string data;
  auto request = [&](Kind k, int n, std::string bytes = {}) {
    if (!data.empty()) out.push_back({Kind::Data, std::move(data), 0});
    data.clear();
    out.push_back({k, std::move(bytes), n});
  };
  size_t i = 0;
  while (i < carry.size()) {
    auto at = [&](size_t k) { return static_cast<uint8_t>(carry[k]); };
    const uint8_t c = at(i);
    if (c == DLE || c == GS) {
      if (i + 1 >= carry.size()) break;
      const uint8_t next = at(i + 1);
      const bool three = (c == DLE && next == 0x04) || (c == GS && (next == 'I' || next == 'r'));
      if (three) {
        if (i + 2 >= carry.size()) break;
        request(c == DLE ? Kind::Status : next == 'I' ? Kind::Info : Kind::Transmit, at(i + 2));
        i += 3;
        continue;
      }
      if (c == GS && next == '(') {
        if (i + 2 >= carry.size()) break;
        if (at(i + 2) == 'H') {
          if (i + 4 >= carry.size()) break;
          const size_t p = at(i + 3) | (size_t{at(i + 4)} << 8);
          if (i + 5 + p > carry.size()) break;
          std::string_view params = std::string_view(carry).substr(i + 5, p);
          if (p == 6 && params[0] == '0' && params[1] == '0') {
            request(Kind::ProcessID, 0, std::string(params.substr(2)));
          } else {
            request(Kind::OtherH, p > 0 ? static_cast<uint8_t>(params[0]) : 0);
          }
          i += 5 + p;
          continue;
        }
      }
    }
    data.push_back(carry[i]);
    ++i;
  }
  if (!data.empty()) out.push_back({Kind::Data, std::move(data), 0});
  carry.erase(0, i);
  return out;
}

}  // namespace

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
  if (!(opts.MmPerSecond >= 0)) return core::Fail(core::New("paper speed must be 0 or more mm per second"));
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
  s->printer_ = std::thread([p = s.get()] { p->printLoop(); });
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
  if (printer_.joinable()) printer_.join();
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

void Simulator::SetPaperOut(bool out) {
  {
    std::lock_guard hold(mu_);
    if (paperOut_ && !out) {
      paperLeft_.reset();
      headAt_ = std::chrono::steady_clock::now();  // printing starts again now
    }
    paperOut_ = out;
    advance(std::chrono::steady_clock::now());
  }
  cv_.notify_all();
  flushOutbox();
}

void Simulator::SetPaperEndAfter(std::optional<double> mm) {
  {
    std::lock_guard hold(mu_);
    paperLeft_ = mm;
    if (mm && *mm <= 0) {
      paperOut_ = true;
      paperLeft_.reset();
    }
  }
  cv_.notify_all();
}

void Simulator::SetPaperNearEnd(bool nearEnd) {
  std::lock_guard hold(mu_);
  nearEnd_ = nearEnd;
}

bool Simulator::PaperOut() const {
  std::lock_guard hold(mu_);
  return paperOut_;
}

void Simulator::PowerCycle() {
  {
    std::lock_guard hold(mu_);
    advance(std::chrono::steady_clock::now());  // what was due is on paper
    ++powerCycles_;
    std::vector<std::shared_ptr<Link>> touched;
    for (Item& it : queue_) {
      if (it.kind == Item::Kind::Data) it.link->t.Lost += it.bytes;
      it.link->t.PowerCut = true;
      --it.link->queued;
      touched.push_back(it.link);
    }
    queue_.clear();
    outbox_.clear();  // replies not sent yet never will be
    for (auto& [id, l] : links_) {
      l->t.Lost += l->pending;
      l->pending.clear();
      l->parsed = 0;
      l->t.PowerCut = true;
      if (!l->ended) l->cut = true;
    }
    stuck_ = false;  // a hung printer comes back
    for (auto& l : touched) settle(*l);
  }
  cv_.notify_all();
}

int Simulator::PowerCycles() const {
  std::lock_guard hold(mu_);
  return powerCycles_;
}

bool Simulator::waitUnstuck(const Link& link) {
  std::unique_lock hold(mu_);
  while (stuck_ && !stopped_ && !link.cut) cv_.wait_for(hold, std::chrono::milliseconds(50));
  return !stopped_ && !link.cut;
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
    auto link = std::make_shared<Link>();
    link->id = ++connections_;
    link->conn = std::move(*c);
    links_[link->id] = link;
    ++active_;
    maxActive_ = std::max(maxActive_, active_);
    std::erase_if(workers_, [](Worker& w) {
      if (!w.done->load()) return false;
      w.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(Worker{std::thread([this, link, done] {
                                serve(link);
                                done->store(true);
                              }),
                              done});
  }
}

void Simulator::send(Link& link, std::string_view bytes) {
  std::lock_guard hold(link.writeMu);
  if (!link.open) return;
  link.conn->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  (void)link.conn->Write(bytes);
}

std::optional<uint8_t> Simulator::statusByte(int n) const {
  auto it = statusReplies_.find(n);
  if (it == statusReplies_.end()) return std::nullopt;
  uint8_t b = it->second;
  if (n == 1 && paperOut_) b |= 0x08;  // offline
  if (n == 2 && paperOut_) b |= 0x20;  // stopped at paper end
  if (n == 4) {
    if (paperOut_) b |= 0x60;
    if (nearEnd_) b |= 0x0C;
  }
  return b;
}

void Simulator::serve(const std::shared_ptr<Link>& link) {
  using Kind = Piece::Kind;
  net::TcpConn& conn = *link->conn;
  if (opts_.ReceiveBuffer > 0) (void)conn.SetReceiveBuffer(opts_.ReceiveBuffer);
  core::Hook hook = conn.ShutdownOn(ctx_);
  if (!opts_.Greeting.empty()) send(*link, opts_.Greeting);
  auto cut = [&] {
    std::lock_guard hold(mu_);
    return link->cut;
  };
  auto log = [&](std::string what) {
    std::lock_guard hold(mu_);
    requests_.push_back(std::move(what));
  };

  std::string carry;
  size_t total = 0;
  bool reset = false;
  uint8_t buf[4096];
  for (;;) {
    if (!waitUnstuck(*link)) break;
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
      // Stuck: keep the connection without reading until the peer resets it,
      // the power goes or the simulator stops.
      while (!ctx_.Done() && !conn.PeerClosed() && !cut()) ctx_.WaitFor(std::chrono::milliseconds(50));
      break;
    }
    if (stopAfter) want = std::min(want, *stopAfter - total);
    if (resetAfter) want = std::min(want, *resetAfter - total);
    // A while at a time, so a power cycle or being stuck is seen.
    if (!conn.WaitReadable(std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) continue;
    net::IOResult r = conn.Read(std::span<uint8_t>(buf, want));
    total += r.n;
    {
      std::lock_guard hold(mu_);
      bytes_ += r.n;
    }
    carry.append(reinterpret_cast<const char*>(buf), r.n);
    const auto now = std::chrono::steady_clock::now();
    for (Piece& q : splitPieces(carry)) {
      switch (q.kind) {
        case Kind::Status:
        case Kind::Info: {
          log(fmt::format("{} {}", q.kind == Kind::Status ? "status" : "info", q.n));
          if (opts_.Silent) break;
          if (q.kind == Kind::Status) {
            std::optional<uint8_t> b;
            {
              std::lock_guard hold(mu_);
              b = statusByte(q.n);
            }
            if (b) send(*link, std::string(1, static_cast<char>(*b)));
          } else if (opts_.InfoRaw) {
            send(*link, *opts_.InfoRaw);
          } else if (auto it = opts_.InfoReplies.find(q.n); it != opts_.InfoReplies.end()) {
            send(*link, "_" + it->second + std::string(1, '\0'));
          }
          break;
        }
        case Kind::Transmit: {
          log(fmt::format("transmit {}", q.n));
          const int n = q.n >= '0' ? q.n - '0' : q.n;
          if (opts_.Silent || !opts_.TransmitStatus || (n != 1 && n != 2)) break;
          std::lock_guard hold(mu_);
          if (link->cut) break;
          queueData(link, true);
          push(Item{link, Item::Kind::Transmit, {}, 0, n});
          break;
        }
        case Kind::ProcessID: {
          log("processid " + q.bytes);
          std::lock_guard hold(mu_);
          if (link->cut) break;
          if (!opts_.ProcessID) {
            // Not a command here: the printer prints what it can of it.
            link->pending += "H00" + q.bytes;
            link->t.LastByteAt = now;
            break;
          }
          if (opts_.Silent) break;
          queueData(link, true);
          push(Item{link, Item::Kind::ProcessID, q.bytes, 0, 0});
          break;
        }
        case Kind::OtherH:
          log(fmt::format("processid fn {}", q.n));
          break;
        case Kind::Data: {
          std::lock_guard hold(mu_);
          if (link->cut) break;
          link->pending += q.bytes;
          link->t.LastByteAt = now;
          break;
        }
      }
    }
    {
      std::lock_guard hold(mu_);
      if (!link->cut) queueData(link, false);
      advance(now);
    }
    flushOutbox();
    if (r.n == 0) break;
  }
  hook.Release();
  bool wasCut;
  {
    std::lock_guard hold(mu_);
    wasCut = link->cut;
    if (!wasCut) {
      if (!carry.empty()) {
        link->pending += carry;
        link->t.LastByteAt = std::chrono::steady_clock::now();
      }
      queueData(link, true);
    }
  }
  {
    std::lock_guard hold(link->writeMu);
    link->open = false;
    (void)(reset || wasCut ? link->conn->Abort() : link->conn->Close());
  }
  {
    std::lock_guard hold(mu_);
    const auto now = std::chrono::steady_clock::now();
    link->ended = true;
    link->t.EndedAt = now;
    link->t.Reset = reset;
    advance(now);
    settle(*link);
    --active_;
    ++closed_;
  }
  cv_.notify_all();
  flushOutbox();
}

void Simulator::push(Item it) {
  if (queue_.empty()) headAt_ = std::chrono::steady_clock::now();
  ++it.link->queued;
  queue_.push_back(std::move(it));
  cv_.notify_all();
}

void Simulator::queueData(const std::shared_ptr<Link>& lp, bool flush) {
  Link& link = *lp;
  Renderer r(link.pending, link.parsed);
  size_t from = 0;  // start of the bytes not queued yet
  size_t stop = link.pending.size();
  while (r.Pos() < link.pending.size()) {
    const size_t before = r.Pos();
    r.Step();
    if (r.Short() && !flush) {
      stop = before;  // the rest of the command is still to come
      break;
    }
    if (r.Mm() > 0) {
      push(Item{lp, Item::Kind::Data, link.pending.substr(from, r.Pos() - from), r.Mm(), 0});
      r.ClearMm();
      from = r.Pos();
    }
  }
  if (flush && from < link.pending.size()) {
    push(Item{lp, Item::Kind::Data, link.pending.substr(from), r.Mm(), 0});
    from = link.pending.size();
    stop = from;
  }
  link.pending.erase(0, from);
  link.parsed = std::min(stop, r.Pos()) - from;
}

void Simulator::advance(std::chrono::steady_clock::time_point now) {
  while (!queue_.empty() && !paperOut_) {
    Item& it = queue_.front();
    if (it.kind == Item::Kind::Data) {
      if (paperLeft_ && it.mm > *paperLeft_) {
        // The roll ends inside this line: it stays in the buffer.
        paperOut_ = true;
        paperLeft_.reset();
        cv_.notify_all();
        break;
      }
      auto done = headAt_;
      if (opts_.MmPerSecond > 0) {
        done += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(it.mm / opts_.MmPerSecond));
        if (done > now) break;  // still printing
      }
      headAt_ = done;
      if (paperLeft_) *paperLeft_ -= it.mm;
      it.link->t.Raw += it.bytes;
      it.link->t.PrintedAt = opts_.MmPerSecond > 0 ? done : now;
    } else if (it.kind == Item::Kind::Transmit) {
      uint8_t b = 0;
      if (it.n == 1) b = (nearEnd_ ? 0x03 : 0) | (paperOut_ ? 0x0C : 0);
      outbox_.emplace_back(it.link, std::string(1, static_cast<char>(b)));
    } else {
      // Only the latest process ID waiting is answered.
      const bool later = std::any_of(queue_.begin() + 1, queue_.end(),
                                     [](const Item& o) { return o.kind == Item::Kind::ProcessID; });
      if (!later) outbox_.emplace_back(it.link, std::string("\x37\x22", 2) + it.bytes + std::string(1, '\0'));
    }
    std::shared_ptr<Link> link = std::move(it.link);
    queue_.pop_front();
    --link->queued;
    settle(*link);
  }
}

void Simulator::flushOutbox() {
  std::unique_lock hold(mu_);
  if (writing_) return;  // the thread writing takes these too, in order
  writing_ = true;
  while (!outbox_.empty()) {
    auto [link, bytes] = std::move(outbox_.front());
    outbox_.pop_front();
    hold.unlock();
    send(*link, bytes);
    hold.lock();
  }
  writing_ = false;
}

void Simulator::settle(Link& link) {
  if (!link.ended || link.queued > 0 || link.done) return;
  link.done = true;
  Ticket t = std::move(link.t);
  links_.erase(link.id);  // may free link: nothing below touches it
  if (!t.Raw.empty() || !t.Lost.empty()) {
    t.Text = RenderText(t.Raw);
    tickets_.push_back(t);
    if (!opts_.TicketDir.empty()) {
      auto base = std::filesystem::path(opts_.TicketDir) / fmt::format("ticket-{:04}", tickets_.size());
      writeFile(base.string() + ".bin", t.Raw);
      writeFile(base.string() + ".txt", t.Text);
    }
  }
  cv_.notify_all();
}

void Simulator::printLoop() {
  std::unique_lock hold(mu_);
  while (!stopped_) {
    advance(std::chrono::steady_clock::now());
    if (!outbox_.empty()) {
      hold.unlock();
      flushOutbox();
      hold.lock();
      continue;
    }
    if (!queue_.empty() && !paperOut_ && opts_.MmPerSecond > 0 && queue_.front().kind == Item::Kind::Data) {
      cv_.wait_until(hold,
                     headAt_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(queue_.front().mm / opts_.MmPerSecond)));
    } else {
      cv_.wait_for(hold, std::chrono::milliseconds(100));
    }
  }
}

std::vector<Ticket> Simulator::Tickets() const {
  std::lock_guard hold(mu_);
  return tickets_;
}

bool Simulator::WaitTickets(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock hold(mu_);
  return cv_.wait_for(hold, timeout, [&] { return tickets_.size() >= n; });
}

bool Simulator::WaitSettled(std::chrono::milliseconds timeout) const {
  std::unique_lock hold(mu_);
  return cv_.wait_for(hold, timeout, [&] { return links_.empty(); });
}

size_t Simulator::Buffered() const {
  std::lock_guard hold(mu_);
  size_t n = 0;
  for (const Item& it : queue_) n += it.bytes.size() * (it.kind == Item::Kind::Data);
  for (const auto& [id, l] : links_) n += l->pending.size();
  return n;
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
