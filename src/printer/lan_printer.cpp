#include "src/printer/lan_printer.h"

#include <cstdio>
#include <cstdlib>

namespace printer {

namespace {

const char kMsgNotStarted[] = "La impresora estuvo ocupada demasiado tiempo";
const char kMsgCannotPrint[] = "No se pudo imprimir";

Attempt notStarted() { return Attempt{.Result = {std::string(CodeNotStarted), kMsgNotStarted}}; }

// The run ended under the print: says nothing about the printer.
Attempt cancelled(bool written) {
  return Attempt{.Result = {std::string(CodeUnknown), kMsgCannotPrint}, .Written = written};
}

// A status that says the printer could not be used, with the code.
printer::Status offlineStatus(std::string code, core::WallTime t) {
  printer::Status s;
  s.Error = std::move(code);
  s.CheckedAt = t;
  return s;
}

Attempt failed(const core::Error& err, core::WallTime t, bool written) {
  IOError io = AsIOError(err);
  Attempt a;
  a.Result.Code = io.Code;
  a.Result.Message = io.Message.empty() ? MessageFor(io.Code) : io.Message;
  a.Status = offlineStatus(io.Code, t);
  a.Written = written;
  return a;
}

// Reads paper and cover before sending. Nothing when the printer does not
// answer the paper request; an error only when a request cannot be written.
core::Result<std::optional<printer::Status>> precheck(printer::Link& link, core::WallTime t) {
  auto paper = StatusByte(link, 4, kStatusReplyTimeout);
  if (!paper) return core::Fail(paper.error());
  if (!*paper || !ValidStatusByte(**paper)) return std::optional<printer::Status>();
  auto cause = StatusByte(link, 2, kStatusReplyTimeout);
  if (!cause) return core::Fail(cause.error());

  printer::Status s;
  s.Online = true;
  s.StatusSupported = true;
  s.CheckedAt = t;
  s.PaperOut = (**paper & 0x60) != 0;
  s.PaperNearEnd = (**paper & 0x0C) != 0;
  if (*cause && ValidStatusByte(**cause)) s.CoverOpen = (**cause & 0x04) != 0;
  if (*s.PaperOut) {
    s.Error = std::string(CodePaperOut);
  } else if (s.CoverOpen.value_or(false)) {
    s.Error = std::string(CodeCoverOpen);
  }
  return std::optional<printer::Status>(s);
}

template <class F>
auto underLock(const std::shared_ptr<Locks>& locks, std::string_view address, F&& f) {
  return locks->With(address, std::forward<F>(f));
}

}  // namespace

std::string MessageFor(std::string_view code) {
  if (code == CodeOffline) return "La impresora está fuera de línea";
  if (code == CodeTimeout) return "La impresora no respondió";
  if (code == CodePaperOut) return "La impresora no tiene papel";
  if (code == CodeCoverOpen) return "La tapa de la impresora está abierta";
  if (code == CodeNotPaired) return "La impresora no está vinculada";
  if (code == CodeNotStarted) return kMsgNotStarted;
  if (code == CodeUnreachable) return "No se pudo conectar con la impresora";
  if (code == CodePermissionDenied) return "Falta permiso para usar la impresora";
  return kMsgCannotPrint;
}

IOError AsIOError(const core::Error& err) {
  if (const IOError* io = core::As<IOError>(err)) return *io;
  return IOError(std::string(CodeUnknown), kMsgCannotPrint, err);
}

LanPrinter::LanPrinter(std::shared_ptr<printer::Locks> locks) : Locks(std::move(locks)) {
  if (!Locks) {
    std::fputs("printer: a LanPrinter needs its Locks\n", stderr);
    std::abort();
  }
}

core::WallTime LanPrinter::now() const { return Now ? Now() : std::chrono::system_clock::now(); }

printer::Status LanPrinter::Status(const core::Context& ctx, const Profile& profile, bool askStatus) {
  return underLock(Locks, profile.Address, [&]() -> printer::Status {
    const core::WallTime t = now();
    auto link = OpenLan(ctx, Dial ? Dial : DefaultDialer(), profile.Address, ConnectTimeout, LinkOpts);
    if (!link) return offlineStatus(AsIOError(link.error()).Code, t);
    printer::Status s;
    if (askStatus) {
      auto q = QueryStatus(**link, t);
      s = q ? *q : offlineStatus(AsIOError(q.error()).Code, t);
      if (q && q->StatusSupported) noteAnswered(profile.Address);
    } else {
      s.Online = true;
      s.CheckedAt = t;
    }
    (void)(*link)->Close();  // the status is read; closing adds nothing to it
    return s;
  });
}

bool LanPrinter::AnsweredStatus(std::string_view address) const {
  std::lock_guard hold(answered_->mu);
  return answered_->keys.contains(AddressKey(address));
}

void LanPrinter::noteAnswered(std::string_view address) {
  std::lock_guard hold(answered_->mu);
  answered_->keys.insert(AddressKey(address));
}

Attempt LanPrinter::Print(const core::Context& ctx, const Profile& profile, std::string_view bytes,
                          bool withPrecheck, const MayStart& mayStart) {
  return underLock(Locks, profile.Address, [&]() -> Attempt {
    if (mayStart && !mayStart()) return notStarted();

    const core::WallTime t = now();
    auto opened = OpenLan(ctx, Dial ? Dial : DefaultDialer(), profile.Address, ConnectTimeout, LinkOpts);
    if (!opened) return failed(opened.error(), t, false);
    std::unique_ptr<printer::Link> link = std::move(*opened);

    // What the printer showed before this print, not what the precheck adds.
    const bool knownToAnswer = withPrecheck && AnsweredStatus(profile.Address);
    bool answeredNow = false;
    std::optional<printer::Status> checked;
    if (withPrecheck) {
      auto pc = precheck(*link, t);
      if (!pc) return ctx.Done() ? cancelled(false) : failed(pc.error(), t, false);
      checked = *pc;
      if (checked) {
        answeredNow = true;
        noteAnswered(profile.Address);
      }
      if (checked && !checked->Error.empty()) {
        return Attempt{.Result = {checked->Error, MessageFor(checked->Error)}, .Status = checked};
      }
    }
    if (ctx.Done()) return cancelled(false);
    if (mayStart && !mayStart()) return notStarted();

    // Once a byte may have gone out, a failure resets the connection, so the
    // unsent rest of the ticket never reaches a printer that wakes up later
    // and the job can be printed again without a second full copy.
    auto failedWriting = [&](const core::Error& err) {
      (void)link->Abort();  // the write's own error is the one to report
      return ctx.Done() ? cancelled(true) : failed(err, t, true);
    };
    if (auto err = link->Write(bytes)) return failedWriting(err);

    // A printer that took bytes but printed nothing. The rule: the print
    // fails ("offline", the ticket was not taken) when all of these hold:
    //  1. the caller asks for status (precheck) and this printer has answered
    //     a real-time status request before, through this printer object;
    //  2. it answered none in this print: no valid reply to the precheck nor
    //     to a printer-status request (DLE EOT 1) sent after the ticket and
    //     given 800 ms;
    //  3. after that wait the socket still holds bytes the printer has not
    //     acknowledged (SIOCOUTQ): the ticket did not get into the printer.
    // A printer that reads answers status, so 1 and 2 together say it has
    // stopped reading; 3 says the ticket is not in it. A ticket that went
    // whole into the printer's buffer counts as printed, as a stuck printer
    // that recovers prints it. Printers that never answer status
    // (connect-only) and prints without a precheck are not judged by this.
    if (knownToAnswer && !answeredNow) {
      auto after = StatusByte(*link, 1, kStatusReplyTimeout);
      if (!after) return failedWriting(after.error());
      if (*after && ValidStatusByte(**after)) {
        noteAnswered(profile.Address);
      } else if (link->Unsent() > 0) {
        return failedWriting(MakeIOError(CodeOffline, std::string(MsgStoppedTaking)));
      }
    }
    if (auto err = link->Settle()) return failedWriting(err);

    Attempt ok;
    ok.Written = true;
    if (checked) {
      ok.Status = checked;
    } else {
      ok.Status = printer::Status{.Online = true, .CheckedAt = t};
    }
    return ok;
  });
}

bool SleepContext(const core::Context& ctx, Millis d) {
  if (d <= Millis(0)) return !ctx.Done();
  return !ctx.WaitFor(d);
}

Attempt PrintRetryingBusy(const core::Context& ctx, Printer& p, const Profile& profile,
                          std::string_view bytes, bool precheck, const Budget& budget,
                          const core::SleepFunc& sleep) {
  MayStart mayStart;
  if (budget) mayStart = [&budget] { return budget() >= Millis(0); };
  for (size_t i = 1;; ++i) {
    Attempt a = p.Print(ctx, profile, bytes, precheck, mayStart);
    if (!budget) return a;
    const Millis left = budget();
    const bool retry = !a.Result.OK() && !a.Written && IsConnectivity(a.Result.Code) &&
                       i <= std::size(kBusyPauses) && left >= kBusyPauses[i - 1];
    if (!retry) return a;
    const Millis pause = kBusyPauses[i - 1];
    const bool slept = sleep ? !sleep(ctx, pause) : SleepContext(ctx, pause);
    if (!slept) return a;
  }
}

}  // namespace printer
