#include "src/printer/link.h"
#include "src/core/text.h"

#include <cerrno>

#include <fmt/format.h>

namespace printer {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDrainReads = 16;
constexpr size_t kDrainChunk = 512;
constexpr size_t kInfoChunk = 64;

}  // namespace

Dialer DefaultDialer() { return net::DefaultDialer(); }

lanLink::lanLink(net::Conn c, LinkOptions opts, const core::Context& ctx)
    : conn(std::move(c)), opts_(std::move(opts)), ctx_(ctx) {
  if (conn) stopHook_ = conn->ShutdownOn(ctx_);
}

lanLink::~lanLink() { (void)Close(); }  // no one to tell in a destructor

core::Error lanLink::Close() {
  if (!conn || conn->fd() < 0) return {};
  if (!ctx_.Done()) DrainInput();
  stopHook_.Release();
  return conn->Close();
}

core::Error lanLink::Abort() {
  if (!conn) return {};
  stopHook_.Release();
  return conn->Abort();
}

size_t lanLink::Unsent() const { return conn ? conn->Unsent() : 0; }

void lanLink::Detach() {
  detached_ = true;
  stopHook_.Release();
}

void lanLink::DrainInput() {
  uint8_t buf[kDrainChunk];
  for (int i = 0; i < kDrainReads; ++i) {
    conn->SetReadDeadline(Clock::now() + opts_.drainWait);
    net::IOResult r = conn->Read(buf);
    if (r.n == 0 || r.err) break;
  }
  conn->SetReadDeadline(std::nullopt);
}

std::string lanLink::Read(size_t max, Millis timeout) {
  if (max == 0) return {};
  if (timeout < Millis(1)) timeout = Millis(1);
  std::string out(max, '\0');
  conn->SetReadDeadline(Clock::now() + timeout);
  net::IOResult r = conn->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
  conn->SetReadDeadline(std::nullopt);
  broken_ = r.err && !core::Is(r.err, net::ErrDeadline);
  out.resize(r.n);
  return out;
}

core::Error lanLink::Settle() {
  // Every byte is out: the pause runs whole even when the run ends, so an
  // orderly stop does not leave a sent ticket in doubt.
  if (detached_) {
    core::Context::Background().WaitFor(opts_.settlePause);
  } else {
    ctx_.WaitFor(opts_.settlePause);
  }
  return EndData();
}

core::Error lanLink::EndData() {
  // A printer that reset the connection within the pause took only part of
  // the ticket, although every byte went into the socket: a failed print,
  // never a printed one. The reset shows as a socket error, or, once a read
  // has taken that error, as a half-close that fails on a dead connection.
  // A printer that closed politely before acknowledging every byte lost the
  // rest the same way.
  core::Error dead = conn->Check();
  if (core::Is(dead, net::ErrEOF) && conn->Unsent() == 0) dead = {};
  if (!dead) dead = conn->CloseWrite();
  if (dead) return MakeIOError(CodeUnreachable, std::string(MsgConnectionLost), dead);
  return {};
}

core::Error lanLink::Write(std::string_view bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    size_t piece = std::min(kWritePiece, bytes.size() - sent);
    if (opts_.onPiece) opts_.onPiece(piece);
    // A deadline per piece: a stalled printer fails the write while a long
    // ticket that keeps moving never does.
    conn->SetWriteDeadline(Clock::now() + opts_.noProgress);
    net::IOResult r = conn->Write(bytes.substr(sent, piece));
    sent += r.n;
    sent_ += r.n;
    if (r.err) {
      conn->SetWriteDeadline(std::nullopt);
      if (core::Is(r.err, net::ErrDeadline)) {
        return MakeIOError(CodeOffline, std::string(MsgStoppedTaking), r.err);
      }
      return MakeIOError(CodeUnreachable, std::string(MsgConnectionLost), r.err);
    }
  }
  conn->SetWriteDeadline(std::nullopt);
  return {};
}

bool isNoRoute(const core::Error& err) {
  int e = net::ErrnoOf(err);
  return e == EHOSTUNREACH || e == ENETUNREACH;
}

core::Error connectError(const core::Error& err) {
  if (net::IsTimeout(err) || net::ErrnoOf(err) == ETIMEDOUT) {
    return MakeIOError(CodeTimeout, std::string(MsgNoAnswer), err);
  }
  return MakeIOError(CodeUnreachable, std::string(isNoRoute(err) ? MsgNotOnNetwork : MsgCannotConnect), err);
}

core::Result<std::unique_ptr<Link>> OpenLan(const core::Context& ctx, const Dialer& dial,
                                            std::string_view address, Millis connectTimeout,
                                            LinkOptions opts) {
  auto hp = ParseHostPort(address, kDefaultPort);
  if (!hp) return core::Fail(MakeIOError(CodeUnknown, std::string(MsgBadAddress)));
  // Dial the normalised host: "192.168.001.020" as written is refused by
  // strict parsers and read as octal (192.168.1.16) by lenient ones.
  auto conn = dial(ctx, fmt::format("{}:{}", FormatIPv4(*ParseIPv4(hp->Host)), hp->Port), connectTimeout);
  if (!conn) return core::Fail(connectError(conn.error()));
  return std::make_unique<lanLink>(std::move(*conn), std::move(opts), ctx);
}

core::Result<std::optional<uint8_t>> StatusByte(Link& link, int n, Millis timeout) {
  link.DrainInput();
  const char req[] = {0x10, 0x04, static_cast<char>(n)};
  if (auto err = link.Write(std::string_view(req, sizeof req))) return core::Fail(err);
  std::string b = link.Read(1, timeout);
  if (b.empty()) return std::optional<uint8_t>();
  return std::optional<uint8_t>(static_cast<uint8_t>(b[0]));
}

Status InterpretStatus(std::optional<uint8_t> printerStatus, std::optional<uint8_t> offlineCause,
                       std::optional<uint8_t> paperSensor, core::WallTime checkedAt) {
  // -1 stands for "no valid byte".
  auto valid = [](std::optional<uint8_t> b) { return b && ValidStatusByte(*b) ? int{*b} : -1; };
  const int st = valid(printerStatus), cause = valid(offlineCause), paper = valid(paperSensor);

  Status s;
  s.Online = true;
  s.CheckedAt = checkedAt;
  if (st < 0) return s;
  s.StatusSupported = true;
  if ((paper >= 0 && (paper & 0x60)) || (cause >= 0 && (cause & 0x20))) {
    s.PaperOut = true;
  } else if (paper >= 0) {
    s.PaperOut = false;
  }
  if (paper >= 0) s.PaperNearEnd = (paper & 0x0C) != 0;
  if (cause >= 0) s.CoverOpen = (cause & 0x04) != 0;
  if (s.PaperOut.value_or(false)) {
    s.Error = std::string(CodePaperOut);
  } else if (s.CoverOpen.value_or(false)) {
    s.Error = std::string(CodeCoverOpen);
  } else if ((st & 0x08) || (cause >= 0 && (cause & 0x40))) {
    s.Error = std::string(CodeOffline);
  }
  return s;
}

core::Result<Status> QueryStatus(Link& link, core::WallTime checkedAt) {
  auto first = StatusByte(link, 1, kStatusReplyTimeout);
  if (!first) return core::Fail(first.error());
  if (!*first || !ValidStatusByte(**first)) {
    return InterpretStatus(std::nullopt, std::nullopt, std::nullopt, checkedAt);
  }
  auto cause = StatusByte(link, 2, kStatusReplyTimeout);
  if (!cause) return core::Fail(cause.error());
  auto paper = StatusByte(link, 4, kStatusReplyTimeout);
  if (!paper) return core::Fail(paper.error());
  return InterpretStatus(*first, *cause, *paper, checkedAt);
}

bool IsInfoReplyComplete(std::string_view bytes) {
  size_t u = bytes.find('_');
  return u != std::string_view::npos && bytes.find('\0', u + 1) != std::string_view::npos;
}

std::string ParseInfoReply(std::string_view bytes) {
  if (bytes.empty()) return {};
  size_t u = bytes.find('_');
  if (u != std::string_view::npos) bytes.remove_prefix(u + 1);
  std::string kept;
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (c == 0) break;
    if (c >= 0x20 && c <= 0x7E) {
      kept.push_back(ch);
    } else if (!kept.empty()) {
      break;
    }
  }
  return std::string(core::TrimSpace(kept));
}

std::string QueryInfo(Link& link, int n, Millis timeout) {
  link.DrainInput();
  const char req[] = {0x1D, 0x49, static_cast<char>(n)};
  if (link.Write(std::string_view(req, sizeof req))) return {};
  const auto deadline = Clock::now() + timeout;
  std::string got;
  while (true) {
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    if (left <= Millis(0)) break;
    std::string part = link.Read(kInfoChunk, left);
    if (part.empty()) break;
    got += part;
    if (IsInfoReplyComplete(got) || got.size() > kInfoReplyLimit) break;
  }
  return ParseInfoReply(got);
}

LinkIdentity QueryIdentity(Link& link) {
  LinkIdentity id;
  id.Manufacturer = QueryInfo(link, kInfoManufacturer, kInfoReplyTimeout);
  id.Model = QueryInfo(link, kInfoModel, kInfoReplyTimeout);
  if (!id.Manufacturer.empty() || !id.Model.empty()) {
    id.Serial = QueryInfo(link, kInfoSerial, kInfoReplyTimeout);
  }
  return id;
}

}  // namespace printer
