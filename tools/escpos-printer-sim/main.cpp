// escpos-printer-sim: an ESC/POS network printer on the command line.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "tools/common/stop_signal.h"
#include "tools/escpos-printer-sim/escpos_sim.h"

namespace {

// Turns command-line flags into the simulator's start options, starts it in-process and keeps it
// running until a stop signal. Flags are read in one left-to-right pass, and the first bad one
// ends the program before anything listens. Some faults depend on time: these are held back from
// the options, or undone later, by a short schedule that main works through on its own thread
// while the simulator serves. Standard output carries just the help text or the listening line;
// errors and progress notes go to standard error.
const char kUsage[] = R"(usage: escpos-printer-sim [flags]

An ESC/POS network receipt printer for tests and demos. Prints
"listening HOST:PORT" as its first line and runs until SIGTERM or SIGINT.

  --listen HOST:PORT        address to listen on (default 127.0.0.1:0; port 0 picks one)
  --tickets DIR             write each ticket as DIR/ticket-NNNN.bin and .txt
  --status1 BYTE|none       reply to DLE EOT 1, printer status (default 0x12)
  --status2 BYTE|none       reply to DLE EOT 2, offline cause (default 0x12)
  --status4 BYTE|none       reply to DLE EOT 4, paper sensor (default 0x12; 0x72 = paper end)
  --manufacturer TEXT|none  reply to GS I 66 (default EPSON)
  --model TEXT|none         reply to GS I 67 (default TM-T20III)
  --serial TEXT|none        reply to GS I 68 (default X5E1234567)
  --info-raw HEX            send these bytes for every GS I request instead
  --greeting HEX            send these bytes as soon as a connection opens
  --silent                  answer no request at all
  --transmit-status on|off  answer GS r 1 in order (default on; off drops it)
  --process-id on|off       answer GS ( H once the data before it is on paper
                            (default on; off prints "H00" and the ID as text)
  --mm-per-second N         paper speed (default 0: a ticket prints at once)
  --paper-near-end          the paper is near its end (DLE EOT 4 0x0C, GS r 0x03)
  --busy-ms N               refuse connections for the first N ms (a busy printer)
  --stop-reading-after N    stop reading a connection after N bytes (a stuck printer)
  --reset-after N           reset (RST) a connection after N bytes, requests included
  --close-after N           the same as --reset-after
  --no-accept               accept no connection: they wait in the kernel's backlog
  --faults-after-ms N       behave well for the first N ms, then start the three
                            faults above (so a client first sees a printer that answers)
  --rcvbuf N                receive buffer of each connection in bytes
  --help                    show this text
BYTE is decimal or 0x-prefixed hexadecimal.
)";

// Accepts a whole non-negative number and nothing after it: "0x12" gives 18, while "12mm" fails
// because parsing stops before the end. The prefix is stripped by hand since from_chars does not
// take "0x" in base 16. A bare "0x", a negative number or one too big for long long is refused
// too.
bool parseNumber(std::string_view s, long long& out) {
  int base = 10;
  if (s.starts_with("0x") || s.starts_with("0X")) {
    base = 16;
    s.remove_prefix(2);
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size() && out >= 0;
}

// Reads two digits per byte, so "1B40" becomes 0x1B 0x40. An odd length is refused, and so is a
// pair such as "1G", where parsing stops after one digit. An empty string succeeds with no bytes.
// After a failure out may hold the bytes read so far.
bool parseHex(std::string_view s, std::string& out) {
  if (s.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data() + i, s.data() + i + 2, v, 16);
    if (ec != std::errc() || p != s.data() + i + 2) return false;
    out.push_back(static_cast<char>(v));
  }
  return true;
}

// Exit status 2 marks a bad command line, apart from the 1 main returns when the simulator cannot
// start or listen again.
int usageError(const std::string& msg) {
  std::cerr << "escpos-printer-sim: " << msg << "\n\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  escpos::SimOptions opts;
  long long busyMs = 0, faultsMs = 0;
  bool nearEnd = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (flag == "--silent") {
      opts.Silent = true;
      continue;
    }
    if (flag == "--no-accept") {
      opts.StartNotAccepting = true;
      continue;
    }
    if (flag == "--paper-near-end") {
      nearEnd = true;
      continue;
    }
    // Flags without a value must be handled above this point, because from here on the next
    // argument is consumed as the value.
    if (i + 1 >= argc) return usageError("flag " + std::string(flag) + " needs a value");
    std::string value = argv[++i];
    long long n = 0;
    if (flag == "--listen") {
      opts.Listen = value;
    } else if (flag == "--tickets") {
      opts.TicketDir = value;
    } else if (flag == "--status1" || flag == "--status2" || flag == "--status4") {
      // The digit that ends the flag is the n of the request: "--status4" gives 4.
      int which = flag.back() - '0';
      if (value == "none") {
        opts.StatusReplies.erase(which);
      } else if (parseNumber(value, n) && n <= 255) {
        opts.StatusReplies[which] = static_cast<uint8_t>(n);
      } else {
        return usageError("invalid byte for " + std::string(flag) + ": " + value);
      }
    } else if (flag == "--manufacturer" || flag == "--model" || flag == "--serial") {
      int which = flag == "--manufacturer" ? 0x42 : flag == "--model" ? 0x43 : 0x44;
      if (value == "none") {
        opts.InfoReplies.erase(which);
      } else {
        opts.InfoReplies[which] = value;
      }
    } else if (flag == "--transmit-status" || flag == "--process-id") {
      if (value != "on" && value != "off")
        return usageError(std::string(flag) + " takes on or off: " + value);
      (flag == "--transmit-status" ? opts.TransmitStatus : opts.ProcessID) = value == "on";
    } else if (flag == "--mm-per-second") {
      // Whole numbers only, as parseNumber stops at a decimal point.
      if (!parseNumber(value, n) || n > 10000)
        return usageError("invalid speed for --mm-per-second: " + value);
      opts.MmPerSecond = static_cast<double>(n);
    } else if (flag == "--info-raw" || flag == "--greeting") {
      std::string bytes;
      if (!parseHex(value, bytes)) return usageError("invalid hex for " + std::string(flag));
      if (flag == "--info-raw") {
        opts.InfoRaw = bytes;
      } else {
        opts.Greeting = bytes;
      }
    } else if (flag == "--busy-ms" || flag == "--stop-reading-after" || flag == "--close-after" ||
               flag == "--reset-after" || flag == "--faults-after-ms" || flag == "--rcvbuf") {
      // The limit of 2^40 ms is about 1.1e18 ns, so adding it to a start time still fits a 64-bit
      // nanosecond count.
      if (!parseNumber(value, n) || n > (1LL << 40)) {
        return usageError("invalid number for " + std::string(flag) + ": " + value);
      }
      if (flag == "--busy-ms") busyMs = n;
      if (flag == "--faults-after-ms") faultsMs = n;
      // A 0 here still sets the optional, which differs from leaving the flag out.
      if (flag == "--stop-reading-after") opts.StopReadingAfter = static_cast<size_t>(n);
      if (flag == "--close-after" || flag == "--reset-after") opts.CloseAfter = static_cast<size_t>(n);
      // Clamped before the cast, since the 2^40 accepted above does not fit a 32-bit int.
      if (flag == "--rcvbuf") opts.ReceiveBuffer = static_cast<int>(std::min(n, 1LL << 30));
    } else {
      return usageError("unknown flag " + std::string(flag));
    }
  }
  opts.StartRefusing = busyMs > 0;
  // Delayed faults start switched off.
  const auto stopReadingAfter = opts.StopReadingAfter;
  const auto resetAfter = opts.CloseAfter;
  const bool noAccept = opts.StartNotAccepting;
  // The copies above must be taken before this block clears the options; the schedule below hands
  // them back to the simulator.
  if (faultsMs > 0) {
    opts.StopReadingAfter.reset();
    opts.CloseAfter.reset();
    opts.StartNotAccepting = false;
  }

  tools::StopSignal stop;

  auto sim = escpos::Simulator::Start(opts);
  if (!sim) {
    std::cerr << "escpos-printer-sim: " << sim.error().Text() << "\n";
    return 1;
  }
  (*sim)->SetPaperNearEnd(nearEnd);
  // endl flushes, so a parent process reading through a pipe gets the line at once, with the real
  // port when 0 was asked for.
  std::cout << "listening " << (*sim)->Address() << std::endl;

  // The timed changes in order; a stop signal ends the wait for them.
  const auto started = std::chrono::steady_clock::now();
  // False means a stop signal came first. Deadlines count from one common start: with changes at
  // 500 and 2000 ms, the second wait lasts about 1500 ms.
  auto waitUntilMs = [&](long long ms) { return !stop.Wait(started + std::chrono::milliseconds(ms)); };
  struct Change {
    long long atMs;
    // True ends the refusing of connections; false switches on the delayed faults.
    bool busyEnds;
  };
  std::vector<Change> changes;
  if (busyMs > 0) changes.push_back({busyMs, true});
  if (faultsMs > 0) changes.push_back({faultsMs, false});
  // With busy 3000 and faults 1000, the faults entry was pushed second but must run first, or it
  // would start 2000 ms late.
  std::sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.atMs < b.atMs; });
  for (const Change& c : changes) {
    if (!waitUntilMs(c.atMs)) {
      (*sim)->Stop();
      return 0;
    }
    // Faults not asked for were saved as none, so setting them here leaves them off.
    if (!c.busyEnds) {
      (*sim)->SetStopReadingAfter(stopReadingAfter);
      (*sim)->SetResetAfter(resetAfter);
      (*sim)->SetAccepting(!noAccept);
      std::cerr << "escpos-printer-sim: faults on\n";
    } else if (auto err = (*sim)->SetRefusing(false)) {
      // Reopening the port fails if another program has taken it meanwhile.
      std::cerr << "escpos-printer-sim: " << err.Text() << "\n";
      (*sim)->Stop();
      return 1;
    }
  }
  stop.Wait();
  (*sim)->Stop();
  // Read after Stop has joined the threads, so the counts no longer change.
  std::cerr << "escpos-printer-sim: stopped after " << (*sim)->Connections() << " connections, "
            << (*sim)->Tickets().size() << " tickets\n";
  return 0;
}
