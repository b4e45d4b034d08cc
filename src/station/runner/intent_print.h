// Sending one claimed job with its intent mark, so that no duplicate ticket
// comes out silently.
//
// Just before the first byte of an attempt goes to the printer, the store
// saves its intent mark; the printed mark removes it. A job that still has a
// mark when it is printed again (the station died between the bytes and the
// printed mark, or a send broke off after some bytes went out) is uncertain:
// it may already be on paper, so it prints with the duplicate banner above
// the service's bytes. What is reported to the service does not change.
#pragma once

#include <functional>
#include <string_view>

#include "src/core/clock.h"
#include "src/printer/lan_printer.h"
#include "src/station/client/messages.h"
#include "src/station/state/store.h"

namespace station {

// One print call of the job (PrintRetryingBusy with the batch's budget) on
// the printer and bytes it is given.
using PrintCall = std::function<printer::Attempt(printer::Printer&, std::string_view bytes)>;

// Prints the job's ticket bytes through print with the intent mark around
// it. The mark is saved when the printer asks, just before sending, whether
// the job may still start (the second question of Printer::Print), so an
// attempt that never got past connecting or the precheck leaves none. When
// the mark cannot be saved the job is not sent ("not_started").
printer::Attempt PrintWithIntent(Store& store, printer::Printer& printer, const ClaimJob& job,
                                 std::string_view ticket, int64_t atMs, const core::LogFunc& logf,
                                 const PrintCall& print);

}  // namespace station
