#include "src/printer/lan_printer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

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
      if (q && q->StatusSupported) {
        learn(**link, profile.Address);
      } else if (q) {
        Book->Silent(profile.Address);
        // Silence from a printer that answered before is a problem (stuck,
        // off its head, or another device at the address), not "fine".
        if (Book->Get(profile.Address).Level >= Confirms::Realtime) s.Error = std::string(CodeOffline);
      }
    } else {
      s.Online = true;
      s.CheckedAt = t;
    }
    (void)(*link)->Close();  // the status is read; closing adds nothing to it
    return s;
  });
}

void LanPrinter::learn(Link& link, std::string_view address) {
  const Learned known = Book->Get(address);
  Confirms level = std::max(known.Level, Confirms::Realtime);
  if (level < Confirms::Processed) {
    bool tryIt;
    {
      std::lock_guard hold(tried_->mu);
      tryIt = tried_->transmitStatus.insert(AddressKey(address)).second;
    }
    if (tryIt) {
      // A printer without GS r drops the request silently; one with it
      // answers at once when idle.
      link.DrainInput();
      if (!link.Write(kTransmitStatusRequest)) {
        std::string b = link.Read(1, kStatusReplyTimeout);
        if (!b.empty() && IsTransmitStatus(static_cast<uint8_t>(b[0]))) level = Confirms::Processed;
      }
    }
  }
  LinkIdentity id;
  if (known.Manufacturer.empty() && known.Model.empty()) id = QueryIdentity(link);
  if (level != known.Level || !id.Manufacturer.empty() || !id.Model.empty()) {
    Book->Learn(address, level, id.Manufacturer, id.Model);
  }
}

void LanPrinter::Relearn(std::string_view address) {
  Book->Forget(address);
  std::lock_guard hold(tried_->mu);
  tried_->transmitStatus.erase(AddressKey(address));
  tried_->processID.erase(AddressKey(address));
}

bool LanPrinter::AnsweredStatus(std::string_view address) const {
  return Book->Get(address).Level >= Confirms::Realtime;
}

namespace {

const char kMsgStoppedAnswering[] =
    "La impresora dejó de responder: revisá que esté prendida, con papel y conectada.";
const char kMsgUnconfirmed[] = "La impresora no confirmó el último ticket: se va a reimprimir marcado";

Attempt unconfirmed(std::string code, std::string message, core::WallTime t) {
  Attempt a;
  a.Result.Code = code;
  a.Result.Message = std::move(message);
  a.Status = offlineStatus(std::move(code), t);
  a.Written = true;
  a.Unconfirmed = true;
  return a;
}

}  // namespace

Attempt LanPrinter::confirm(Link& link, const core::Context& ctx, const Profile& profile,
                            std::string_view bytes, Confirms level, bool tryingProcessID,
                            const PrintExtras& extras) {
  const core::WallTime t = now();
  ConfirmOptions opts = Confirm;
  opts.Wait = ConfirmWait(bytes.size());
  if (extras.ConfirmBudget) opts.Wait = std::min(opts.Wait, std::max(extras.ConfirmBudget(), Millis(1000)));
  if (level == Confirms::Realtime) {
    // Such a printer cannot say when the ticket is on paper: it is watched
    // about as long as the ticket takes to print.
    opts.Watch = std::min(opts.Wait,
                          Millis(static_cast<int64_t>(EstimatePaperMm(bytes) / kAssumedMmPerSecond * 1000)));
  }
  const std::string id = level == Confirms::Printed ? NewProcessID() : std::string();
  const Confirmation c = AwaitConfirmation(link, level, id, ctx, opts);

  if (c.What == Confirmation::Kind::Confirmed) {
    Book->Confirmed(profile.Address);
    if (tryingProcessID) {
      core::Logf(Logf, "printer {} confirms each ticket on paper", profile.Address);
      Book->Learn(profile.Address, Confirms::Printed);
    }
    Attempt ok;
    ok.Written = true;
    ok.Status = printer::Status{.Online = true, .CheckedAt = t};
    if (level == Confirms::Processed) ok.Status->PaperNearEnd = c.PaperNearEnd;
    // The reply was the confirmation: the end of data needs no pause now.
    if (auto err = link.EndData()) return failed(err, t, true);
    return ok;
  }
  if (tryingProcessID && c.What == Confirmation::Kind::NoReply && c.SaidFine) {
    // No process ID on this printer: it printed the request as text on this
    // test ticket, which a person watches. The ticket itself went through.
    core::Logf(Logf, "printer {} does not answer a process ID request", profile.Address);
    Attempt ok;
    ok.Written = true;
    ok.Status = printer::Status{.Online = true, .CheckedAt = t};
    if (auto err = link.EndData()) return failed(err, t, true);
    return ok;
  }
  switch (c.What) {
    case Confirmation::Kind::Problem:
      return unconfirmed(
          c.Code, fmt::format("{}: el último ticket se va a reimprimir marcado", MessageFor(c.Code)), t);
    case Confirmation::Kind::Broken:
      return unconfirmed(std::string(CodeUnreachable), std::string(MsgConnectionLost), t);
    default:
      break;
  }
  if (c.SaidFine) {
    if (std::optional<Confirms> to = Book->Missed(profile.Address)) {
      core::Logf(
          Logf, "printer {} stopped confirming tickets while saying it is fine; asking it for {} from now on",
          profile.Address, ConfirmName(*to));
    }
  }
  return unconfirmed(std::string(CodeOffline), kMsgUnconfirmed, t);
}

Attempt LanPrinter::Print(const core::Context& ctx, const Profile& profile, std::string_view bytes,
                          bool withPrecheck, const MayStart& mayStart, const PrintExtras& extras) {
  return underLock(Locks, profile.Address, [&]() -> Attempt {
    if (mayStart && !mayStart()) return notStarted();

    const core::WallTime t = now();
    auto opened = OpenLan(ctx, Dial ? Dial : DefaultDialer(), profile.Address, ConnectTimeout, LinkOpts);
    if (!opened) return failed(opened.error(), t, false);
    std::unique_ptr<printer::Link> link = std::move(*opened);

    // What the printer showed before this print, not what the precheck adds.
    const Learned known = Book->Get(profile.Address);
    bool answeredNow = false;
    std::optional<printer::Status> checked;
    if (withPrecheck) {
      auto pc = precheck(*link, t);
      if (!pc) return ctx.Done() ? cancelled(false) : failed(pc.error(), t, false);
      checked = *pc;
      answeredNow = checked.has_value();
      // A printer known to answer that answers nothing now is stuck, off, or
      // not the printer any more: a ticket sent now could vanish unseen.
      if (!answeredNow && known.Level >= Confirms::Realtime) {
        Attempt a{.Result = {std::string(CodeOffline), kMsgStoppedAnswering}};
        a.Status = offlineStatus(std::string(CodeOffline), t);
        a.NotAnswering = true;
        return a;
      }
      if (answeredNow && !known.Model.empty()) {
        // Another device at the address (an address the network handed to
        // another machine) never gets the ticket.
        const std::string model = QueryInfo(*link, kInfoModel, kInfoReplyTimeout);
        if (!model.empty() && model != known.Model) {
          const std::string maker = QueryInfo(*link, kInfoManufacturer, kInfoReplyTimeout);
          Attempt a;
          a.OtherDevice = IdentityText(maker, model);
          a.Result = {std::string(CodeOffline),
                      fmt::format("En esa dirección ahora hay una {}, no la impresora elegida ({}).",
                                  a.OtherDevice, IdentityText(known.Manufacturer, known.Model))};
          a.Status = offlineStatus(std::string(CodeOffline), t);
          return a;
        }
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
    auto failedWriting = [&](const core::Error& err, bool written) {
      (void)link->Abort();  // the write's own error is the one to report
      return ctx.Done() ? cancelled(written) : failed(err, t, written);
    };
    const size_t sentBefore = link->Sent();
    if (auto err = link->Write(bytes)) return failedWriting(err, link->Sent() > sentBefore);
    // The ticket is out: from here a stop waits a bounded while for the
    // printer instead of cutting the connection and leaving it in doubt.
    link->Detach();

    // How this print is confirmed: the most the printer has shown it answers
    // (one that answered the precheck at least reads real-time requests). A
    // process ID is tried only on a test print, once per run.
    Confirms level = Confirms::None;
    bool tryingProcessID = false;
    if (withPrecheck && answeredNow) {
      level = std::max(known.Level, Confirms::Realtime);
      if (extras.TestPrint && level < Confirms::Printed) {
        std::lock_guard hold(tried_->mu);
        tryingProcessID = tried_->processID.insert(AddressKey(profile.Address)).second;
        if (tryingProcessID) level = Confirms::Printed;
      }
    }
    Attempt a;
    if (level >= Confirms::Realtime) {
      // Any reply stands behind the ticket in the byte stream: once one came,
      // the printer has read every byte of the ticket.
      a = confirm(*link, ctx, profile, bytes, level, tryingProcessID, extras);
      if (!a.Result.OK()) (void)link->Abort();
    } else {
      if (auto err = link->Settle()) return failedWriting(err, true);
      a.Written = true;
    }
    if (a.Result.OK()) {
      if (checked) {
        const bool nearEnd = a.Status && a.Status->PaperNearEnd.value_or(false);
        a.Status = checked;
        if (nearEnd) a.Status->PaperNearEnd = true;
      } else if (!a.Status) {
        a.Status = printer::Status{.Online = true, .CheckedAt = t};
      }
    }
    return a;
  });
}

bool SleepContext(const core::Context& ctx, Millis d) {
  if (d <= Millis(0)) return !ctx.Done();
  return !ctx.WaitFor(d);
}

Attempt PrintRetryingBusy(const core::Context& ctx, Printer& p, const Profile& profile,
                          std::string_view bytes, bool precheck, const Budget& budget,
                          const core::SleepFunc& sleep, const PrintExtras& extras) {
  MayStart mayStart;
  if (budget) mayStart = [&budget] { return budget() >= Millis(0); };
  for (size_t i = 1;; ++i) {
    Attempt a = p.Print(ctx, profile, bytes, precheck, mayStart, extras);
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
