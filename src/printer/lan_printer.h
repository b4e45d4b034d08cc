// Printing a ticket on a LAN receipt printer and checking its condition.
//
// Every access to one printer runs under its per-address lock (Locks), so a
// print, a status check and a discovery probe of the same printer never
// overlap, while different printers proceed in parallel. A print asks the
// caller whether it may still start before connecting and again just before
// sending, and reports whether any byte was sent (Written): an attempt that
// wrote is never repeated, so a ticket is not printed twice.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "src/core/clock.h"
#include "src/core/context.h"
#include "src/printer/confirm.h"
#include "src/printer/confirmation.h"
#include "src/printer/link.h"
#include "src/printer/locks.h"
#include "src/printer/records.h"

namespace printer {

// Whether the job may still start; none means always.
using MayStart = std::function<bool()>;

// Time left of the caller's budget.
using Budget = std::function<Millis()>;

// What a print may do beyond sending the ticket.
struct PrintExtras {
  // A ticket of ours that a person watches (a test print): the printer may be
  // asked for a process ID, which a printer without it prints as text.
  bool TestPrint = false;
  // The longest the printer's confirmation may be waited for, so the job's
  // outcome still reaches the service within its lease; none: no cap.
  Budget ConfirmBudget;
};

class Printer {
 public:
  virtual ~Printer() = default;
  // Prints bytes; never fails with an error, everything is in the Attempt.
  // precheck reads the paper and cover sensors first and does not send when
  // they report a problem.
  virtual Attempt Print(const core::Context& ctx, const Profile& profile, std::string_view bytes,
                        bool precheck, const MayStart& mayStart, const PrintExtras& extras = {}) = 0;
  // A connection test, or with askStatus the full real-time status. Never
  // fails: a failure is a status with Online false and a code.
  virtual printer::Status Status(const core::Context& ctx, const Profile& profile, bool askStatus) = 0;
  // What was learnt of how the printer at address confirms a ticket.
  virtual Learned LearnedAt(std::string_view address) const {
    return Learned{.Address = std::string(address)};
  }
  // A person chose the printer at address: whatever answers there is learnt anew.
  virtual void Relearn(std::string_view /*address*/) {}
};

// The Printer over raw TCP. Uses only the profile's Address.
class LanPrinter : public Printer {
 public:
  // Every access holds the printer's lock, so the Locks (shared with
  // discovery) are part of the printer: a null one stops the program here,
  // as the programming error it is, never an unlocked print later.
  explicit LanPrinter(std::shared_ptr<printer::Locks> locks);

  const std::shared_ptr<printer::Locks> Locks;
  Dialer Dial;          // DefaultDialer() in the program
  core::WallClock Now;  // system clock when empty
  Millis ConnectTimeout{3000};
  LinkOptions LinkOpts;  // no-progress limit and settle pause
  // What each printer has shown it answers; the application keeps it in the
  // state file. Shared by copies, so a copy knows what the original learnt.
  std::shared_ptr<ConfirmBook> Book = std::make_shared<ConfirmBook>();
  // Waits of the confirmation (the default: once a second, 5 s after a stop).
  ConfirmOptions Confirm;
  core::LogFunc Logf;

  Attempt Print(const core::Context& ctx, const Profile& profile, std::string_view bytes, bool precheck,
                const MayStart& mayStart, const PrintExtras& extras = {}) override;
  printer::Status Status(const core::Context& ctx, const Profile& profile, bool askStatus) override;
  Learned LearnedAt(std::string_view address) const override { return Book->Get(address); }
  void Relearn(std::string_view address) override;

  // Whether the printer at address has shown that it answers real-time
  // status requests (remembered across runs through the Book).
  bool AnsweredStatus(std::string_view address) const;

 private:
  core::WallTime now() const;
  // What a status check that got answers learns: whether GS r 1 is answered
  // (tried once per run) and the printer's identity.
  void learn(Link& link, std::string_view address);
  Attempt confirm(Link& link, const core::Context& ctx, const Profile& profile, std::string_view bytes,
                  Confirms level, bool tryingProcessID, const PrintExtras& extras);

  // Addresses whose GS r 1 or GS ( H was tried in this run and got no answer.
  struct tried {
    mutable std::mutex mu;  // guards both sets
    std::set<std::string> transmitStatus;
    std::set<std::string> processID;
  };
  std::shared_ptr<tried> tried_ = std::make_shared<tried>();
};

// The Spanish message of a code; "No se pudo imprimir" for unknown ones.
std::string MessageFor(std::string_view code);

// err itself when it is, or wraps, an IOError; otherwise "unknown",
// "No se pudo imprimir", with err underneath.
IOError AsIOError(const core::Error& err);

// Pauses between attempts of PrintRetryingBusy.
inline constexpr Millis kBusyPauses[] = {Millis(1000), Millis(2000), Millis(3000), Millis(4000),
                                         Millis(5000)};

// Prints, retrying connection failures ("unreachable", "timeout") of
// attempts that wrote nothing while the budget covers the next pause
// (1, 2, 3, 4, 5 s). A negative budget stops the job before it starts. The
// sleep defaults to a wait that cancellation cuts short; cancellation during
// a pause returns the last attempt. An absent budget allows one attempt.
Attempt PrintRetryingBusy(const core::Context& ctx, Printer& p, const Profile& profile,
                          std::string_view bytes, bool precheck, const Budget& budget,
                          const core::SleepFunc& sleep = {}, const PrintExtras& extras = {});

// True when d passed, false when ctx ended first. d <= 0 returns at once.
bool SleepContext(const core::Context& ctx, Millis d);

}  // namespace printer
