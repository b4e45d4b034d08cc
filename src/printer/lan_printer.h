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
#include "src/printer/link.h"
#include "src/printer/locks.h"
#include "src/printer/records.h"

namespace printer {

// Whether the job may still start; none means always.
using MayStart = std::function<bool()>;

class Printer {
 public:
  virtual ~Printer() = default;
  // Prints bytes; never fails with an error, everything is in the Attempt.
  // precheck reads the paper and cover sensors first and does not send when
  // they report a problem.
  virtual Attempt Print(const core::Context& ctx, const Profile& profile, std::string_view bytes,
                        bool precheck, const MayStart& mayStart) = 0;
  // A connection test, or with askStatus the full real-time status. Never
  // fails: a failure is a status with Online false and a code.
  virtual printer::Status Status(const core::Context& ctx, const Profile& profile, bool askStatus) = 0;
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

  Attempt Print(const core::Context& ctx, const Profile& profile, std::string_view bytes, bool precheck,
                const MayStart& mayStart) override;
  printer::Status Status(const core::Context& ctx, const Profile& profile, bool askStatus) override;

  // Whether the printer at address has answered a real-time status request
  // through this printer (a status check, a precheck or a print).
  bool AnsweredStatus(std::string_view address) const;

 private:
  core::WallTime now() const;
  void noteAnswered(std::string_view address);

  // Addresses (AddressKey) of printers that answered a status request. Shared
  // by copies, so a copy knows what the original learnt.
  struct answered {
    mutable std::mutex mu;  // guards keys
    std::set<std::string> keys;
  };
  std::shared_ptr<answered> answered_ = std::make_shared<answered>();
};

// The Spanish message of a code; "No se pudo imprimir" for unknown ones.
std::string MessageFor(std::string_view code);

// err itself when it is, or wraps, an IOError; otherwise "unknown",
// "No se pudo imprimir", with err underneath.
IOError AsIOError(const core::Error& err);

// Time left of the caller's budget.
using Budget = std::function<Millis()>;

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
                          const core::SleepFunc& sleep = {});

// True when d passed, false when ctx ended first. d <= 0 returns at once.
bool SleepContext(const core::Context& ctx, Millis d);

}  // namespace printer
