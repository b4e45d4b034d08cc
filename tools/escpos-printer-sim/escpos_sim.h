// An ESC/POS network receipt printer for tests and demos.
//
// Listens on a loopback (or any) address, answers the real-time status
// request DLE EOT n (10 04 n) and the information request GS I n (1D 49 n)
// at once, with configured bytes or silence, answers the transmit status
// GS r n (1D 72 n) and the process ID GS ( H (1D 28 48 ...) in order once the
// data before them is on paper (or, per printer, not at all), and keeps
// everything else a connection sends as one ticket: raw, and rendered as
// readable text with a marker line at each paper cut.
//
// What a connection sends goes into one print buffer shared by every
// connection, as in a real printer, and leaves it at a set paper speed (or at
// once). At paper end the buffer is held, and finished after a refill; a power
// cycle loses it and resets every connection. It can also play a busy printer
// (connections refused), a stuck one (stops reading), one that resets the
// connection mid-ticket, one that accepts nothing (connections wait in the
// kernel's backlog), and one that sends junk. Every fault can be switched on
// and off while it runs. Tests run it in-process; the escpos-printer-sim tool
// runs the same class from the command line.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "src/core/context.h"
#include "src/core/error.h"
#include "src/net/conn.h"

namespace escpos {

struct SimOptions {
  // "host:port"; port 0 picks a free one.
  std::string Listen = "127.0.0.1:0";
  // Reply byte of DLE EOT n, by n; a missing n is not answered.
  std::map<int, uint8_t> StatusReplies{{1, 0x12}, {2, 0x12}, {4, 0x12}};
  // Text of GS I n, sent as "_" text NUL, by n; a missing n is not answered.
  std::map<int, std::string> InfoReplies{{0x42, "EPSON"}, {0x43, "TM-T20III"}, {0x44, "X5E1234567"}};
  // When set, sent verbatim for every GS I request instead of the above.
  std::optional<std::string> InfoRaw;
  // Sent as soon as a connection is accepted: input nobody asked for.
  std::string Greeting;
  // Answer no request at all.
  bool Silent = false;
  // Answers GS r 1 (paper sensor) and GS r 2 (drawer), in order; without it
  // the request and its byte are dropped silently.
  bool TransmitStatus = true;
  // Answers GS ( H fn 48 with its ID once the data before it is on paper;
  // without it the printer prints "H00" and the ID as text.
  bool ProcessID = true;
  // Paper speed; 0 prints at once (a ticket is on paper when its connection
  // ends). The paper length of bytes is estimated by PaperMm.
  double MmPerSecond = 0;
  // Stop reading once a connection brought this many bytes (a stuck
  // printer); see SetStopReadingAfter.
  std::optional<size_t> StopReadingAfter;
  // Reset (RST) a connection once it brought this many bytes, requests
  // included; see SetResetAfter.
  std::optional<size_t> CloseAfter;
  // Start accepting nothing; see SetAccepting.
  bool StartNotAccepting = false;
  // Start with connections refused (a busy printer), see SetRefusing.
  bool StartRefusing = false;
  // Folder for ticket-NNNN.bin and ticket-NNNN.txt; empty keeps them in
  // memory only.
  std::string TicketDir;
  // Receive buffer of connections in bytes, also while they wait to be
  // accepted (0: system default). A small one makes a printer that stops
  // reading hold back the sender sooner.
  int ReceiveBuffer = 0;
};

struct Ticket {
  std::string Raw;   // every byte that was not a status or information request
  std::string Text;  // RenderText(Raw)
  // When the last ticket byte came in and when the connection ended (zero
  // for a ticket without bytes), so a soak can line tickets up with events.
  std::chrono::steady_clock::time_point LastByteAt{};
  std::chrono::steady_clock::time_point EndedAt{};
  // The simulator reset the connection (the reset-after fault): whatever
  // came after Raw never reached the paper.
  bool Reset = false;
  // When the last byte of Raw reached the paper (zero when none did). At
  // speed 0 that is when it came in, or the refill after a paper end.
  std::chrono::steady_clock::time_point PrintedAt{};
  // Ticket bytes the printer had taken in and lost to a power cycle, in
  // order after Raw; Raw + Lost is all it took in. Bytes still waiting in
  // the socket when the power went are in neither.
  std::string Lost;
  // A power cycle came while the printer had some of it unprinted, or its
  // connection open (which it reset).
  bool PowerCut = false;
};

// Paper length of ticket bytes in mm, kept simple: 4.23 mm (1/6 inch) per
// line feed or form feed, ESC d n and ESC e n as n lines, ESC J n and the
// feed of GS V A/B n as n dots, raster images (GS v 0) by their rows, at 8
// dots per mm. Text without a line feed takes no paper until one comes.
double PaperMm(std::string_view raw);

// Readable form of ticket bytes: printable ASCII, common Spanish letters of
// code page 850 as UTF-8, line feeds, and "----- cut -----" at each cut;
// ESC, GS, FS and DLE commands are skipped with their parameters.
std::string RenderText(std::string_view raw);

class Simulator {
 public:
  static core::Result<std::unique_ptr<Simulator>> Start(SimOptions opts);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Stops accepting, ends every connection and joins every thread.
  void Stop();

  // "host:port" actually bound.
  std::string Address() const { return address_; }
  // While refusing, the port is closed, so a client's connect is refused.
  // Accepting again fails (and the simulator keeps refusing) when another
  // program took the port in the meantime.
  core::Error SetRefusing(bool refusing);
  // Changes the reply to DLE EOT n from now on; none leaves it unanswered.
  void SetStatusReply(int n, std::optional<uint8_t> reply);
  // While stuck, connections take no further bytes (they wait in the socket)
  // until the printer is unstuck, as a jammed printer that recovers.
  void SetStuck(bool stuck);
  // From now on, every connection stops reading for good once it brought n
  // bytes in all (none: read on); it is kept open until the client ends it.
  void SetStopReadingAfter(std::optional<size_t> n);
  // From now on, every connection is reset (RST, as a printer that drops the
  // line) once it brought n bytes in all, requests included; none: never.
  void SetResetAfter(std::optional<size_t> n);
  // While not accepting, the port stays open but no connection is taken:
  // clients connect into the kernel's backlog, which even takes their bytes
  // up to the receive buffer, and nobody reads or answers. Accepting again
  // serves the connections that waited.
  void SetAccepting(bool accepting);

  // Paper end now (true) or a refill (false). While out, printing stops and
  // the buffer is kept with the replies behind it; DLE EOT 1 says offline
  // (0x08), DLE EOT 2 paper end (0x20), DLE EOT 4 paper end (0x60). A refill
  // prints the rest and ends a pending SetPaperEndAfter.
  void SetPaperOut(bool out);
  // The paper ends once this many more mm are printed (mid-ticket, say);
  // none: the roll lasts.
  void SetPaperEndAfter(std::optional<double> mm);
  // Paper near its end: DLE EOT 4 says 0x0C, GS r 1 says 0x03.
  void SetPaperNearEnd(bool nearEnd);
  bool PaperOut() const;
  // Power off and on: the buffer not yet printed is lost, every connection is
  // reset, pending replies (process IDs among them) are never sent, and a
  // stuck printer reads again. Settings (replies, faults set with
  // SetStopReadingAfter/SetResetAfter, paper) stay.
  void PowerCycle();
  int PowerCycles() const;

  // What reached the paper, a ticket per connection that brought ticket
  // bytes, in the order they were complete: connection ended and every
  // byte printed or lost.
  std::vector<Ticket> Tickets() const;
  // Waits until at least n tickets are complete.
  bool WaitTickets(size_t n, std::chrono::milliseconds timeout) const;
  // Waits until every connection so far has ended and its ticket is
  // complete (false at timeout, or while paper end holds the buffer).
  bool WaitSettled(std::chrono::milliseconds timeout) const;
  // Ticket bytes taken in and not yet printed.
  size_t Buffered() const;
  // Connections accepted so far.
  int Connections() const;
  // Waits until at least n connections have ended.
  bool WaitClosed(int n, std::chrono::milliseconds timeout) const;
  // Most connections open at the same time.
  int MaxConcurrent() const;
  // Requests seen, in order: "status 4", "info 67", "transmit 1",
  // "processid ABCD" (another GS ( H: "processid fn 49").
  std::vector<std::string> Requests() const;
  // Bytes received in all, requests included.
  size_t BytesReceived() const;

 private:
  explicit Simulator(SimOptions opts);
  void acceptLoop();
  core::Result<std::unique_ptr<net::TcpListener>> listen() const;
  // One connection and the ticket it brings.
  struct Link {
    int id = 0;
    net::Conn conn;
    std::mutex writeMu;  // guards open and the conn's writes
    bool open = true;
    // Guarded by the simulator's mu_:
    bool cut = false;    // a power cycle ended it
    bool ended = false;  // the connection is over
    bool reset = false;
    std::string pending;  // taken in, not yet a whole line in the buffer
    size_t parsed = 0;    // bytes of pending already walked
    double parsedMm = 0;  // their paper
    size_t queued = 0;    // items of this link in the buffer
    bool done = false;    // the ticket is recorded
    Ticket t;
  };
  // An entry of the print buffer: ticket bytes, or a reply once they are out.
  struct Item {
    std::shared_ptr<Link> link;
    enum class Kind { Data, Transmit, ProcessID } kind = Kind::Data;
    std::string bytes;  // Data: the bytes; ProcessID: the ID
    double mm = 0;
    int n = 0;  // Transmit: the n of GS r n
  };
  void serve(const std::shared_ptr<Link>& link);
  // Sends a reply unless the connection has ended.
  void send(Link& link, std::string_view bytes);
  // Reply byte of DLE EOT n under the paper state; none when not answered.
  std::optional<uint8_t> statusByte(int n) const;
  // Queues the link's whole lines (all of its bytes when flush).
  void queueData(const std::shared_ptr<Link>& link, bool flush);
  // Adds to the print buffer.
  void push(Item it);
  // Prints what is due by now and queues the replies it releases.
  void advance(std::chrono::steady_clock::time_point now);
  // Writes queued replies in order, from one thread at a time.
  void flushOutbox();
  // Records the link's ticket once it is complete.
  void settle(Link& link);
  void printLoop();
  // Waits while stuck; false once the simulator stops or the link is cut.
  bool waitUnstuck(const Link& link);

  SimOptions opts_;
  std::string address_;
  core::Context ctx_;
  core::CancelFunc cancel_;

  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable cv_;
  std::unique_ptr<net::TcpListener> listener_;
  bool refusing_ = false;
  bool stuck_ = false;
  bool accepting_ = true;
  std::optional<size_t> stopReadingAfter_;  // starts as opts_.StopReadingAfter
  std::optional<size_t> resetAfter_;        // starts as opts_.CloseAfter
  std::map<int, uint8_t> statusReplies_;    // starts as opts_.StatusReplies
  bool stopped_ = false;
  bool paperOut_ = false, nearEnd_ = false;
  std::optional<double> paperLeft_;  // mm, from SetPaperEndAfter
  int powerCycles_ = 0;
  std::deque<Item> queue_;  // the print buffer
  // When the front of queue_ started printing.
  std::chrono::steady_clock::time_point headAt_{};
  std::map<int, std::shared_ptr<Link>> links_;  // tickets not yet complete
  std::deque<std::pair<std::shared_ptr<Link>, std::string>> outbox_;
  bool writing_ = false;
  std::vector<Ticket> tickets_;
  std::vector<std::string> requests_;
  int connections_ = 0;
  int closed_ = 0;
  int active_ = 0;
  int maxActive_ = 0;
  size_t bytes_ = 0;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;  // finished ones are joined as new ones start

  std::thread acceptor_;
  std::thread printer_;
};

}  // namespace escpos
