// An ESC/POS network receipt printer for tests and demos.
//
// Listens on a loopback (or any) address, answers the real-time status
// request DLE EOT n (10 04 n) and the information request GS I n (1D 49 n)
// with configured bytes or silence, and keeps everything else a connection
// sends as one ticket: raw, and rendered as readable text with a marker line
// at each paper cut. It can play a busy printer (connections refused), a
// stuck one (stops reading), one that resets the connection mid-ticket, one
// that accepts nothing (connections wait in the kernel's backlog), and one
// that sends junk. Every fault can be switched on and off while it runs. Tests run it in-process; the escpos-printer-sim tool
// runs the same class from the command line.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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
};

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

  std::vector<Ticket> Tickets() const;
  // Waits until at least n tickets are complete (their connection ended).
  bool WaitTickets(size_t n, std::chrono::milliseconds timeout) const;
  // Connections accepted so far.
  int Connections() const;
  // Waits until at least n connections have ended.
  bool WaitClosed(int n, std::chrono::milliseconds timeout) const;
  // Most connections open at the same time.
  int MaxConcurrent() const;
  // Requests seen, in order: "status 4", "info 67".
  std::vector<std::string> Requests() const;
  // Bytes received in all, requests included.
  size_t BytesReceived() const;

 private:
  explicit Simulator(SimOptions opts);
  void acceptLoop();
  core::Result<std::unique_ptr<net::TcpListener>> listen() const;
  void serve(net::Conn conn, int id);
  void finish(std::string raw, std::chrono::steady_clock::time_point lastByteAt, bool reset);
  // Waits while stuck; false once the simulator stops.
  bool waitUnstuck();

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
  std::map<int, uint8_t> statusReplies_;  // starts as opts_.StatusReplies
  bool stopped_ = false;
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
};

}  // namespace escpos
