// Asking a printer, after a ticket, whether it took it, and reading the
// answer on the same connection before the end of data is signalled.
//
// The request follows the ticket in the byte stream, so its answer says
// something of the bytes before it: a process ID (GS ( H) comes back once they
// are on paper, a transmit status (GS r 1) once they are processed, and a
// real-time status (DLE EOT) once the printer has read them. While waiting,
// the offline cause (DLE EOT 2) is asked about once a second: real-time
// requests are answered at once, so paper end, an open cover or an error
// during the wait end it early.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/context.h"
#include "src/printer/confirm.h"
#include "src/printer/link.h"

namespace printer {

// GS ( H fn 48: "1D 28 48 06 00 30 30" and the four ID bytes.
std::string ProcessIDRequest(std::string_view id);
// GS r 1, transmit printer status.
inline constexpr std::string_view kTransmitStatusRequest{"\x1d\x72\x01", 3};

// A fresh four-byte process ID. Its bytes lie in 0x20-0x7E and none of them
// looks like a real-time status byte, so the two kinds of reply, which share
// the connection, are never mistaken for one another.
std::string NewProcessID();

// How long a ticket's confirmation is waited for: 5 s and 2 s per KiB.
Millis ConfirmWait(size_t ticketBytes);

// A transmit status reply has bits 4 and 7 clear (a real-time status byte
// has bit 4 set).
inline bool IsTransmitStatus(uint8_t b) { return (b & 0x90) == 0; }

struct Confirmation {
  enum class Kind {
    Confirmed,  // the reply came
    NoReply,    // nothing within the wait
    Problem,    // the printer reported paper end, an open cover or an error
    Broken,     // the connection broke or closed
  };
  Kind What = Kind::NoReply;
  ErrorCode Code;  // Problem: "paper_out", "cover_open" or "offline"
  // A real-time request asked during the wait was answered with no problem:
  // the printer is up and reading, and simply did not confirm.
  bool SaidFine = false;
  // From a transmit status reply: paper near its end.
  bool PaperNearEnd = false;
};

// The paper a ticket takes, estimated from its bytes: a line (1/6 inch) per
// line feed or form feed, ESC d and ESC e n as n lines, ESC J n and the feed of
// GS V A/B n as n dots, raster images by their rows, at 8 dots per mm.
double EstimatePaperMm(std::string_view ticket);
// A speed slow receipt printers reach, for the time a ticket takes to print.
inline constexpr double kAssumedMmPerSecond = 150;

struct ConfirmOptions {
  Millis Wait{5000};
  // Realtime: once the printer has read the ticket, it is watched this long
  // (about its printing time) for a broken connection or paper end: a power
  // cycle in that time loses the ticket from the printer's buffer.
  Millis Watch{0};
  // How often the offline cause is asked while waiting.
  Millis PollEvery{1000};
  // Once ctx ends, the wait goes on at most this long.
  Millis StopGrace{5000};
};

// Sends the request of level (Printed: a process ID, Processed: GS r 1,
// Realtime: DLE EOT 1) and waits for its reply. id is the process ID for
// Printed. Levels below Realtime have nothing to ask: NoReply at once.
Confirmation AwaitConfirmation(Link& link, Confirms level, std::string_view id, const core::Context& ctx,
                               const ConfirmOptions& opts);

}  // namespace printer
