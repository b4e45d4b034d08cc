// One print station on this machine, whole: the fake ordering service and two
// ESC/POS printer simulators in this process, and the station itself as a
// child process (the program's "run", or runner-harness on a saved state
// file) that can be killed and started again. The soak, the latency and idle
// figures and the demo's checks all drive stations through this.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tools/escpos-printer-sim/escpos_sim.h"
#include "tools/fake-ordering-service/fake_service.h"

namespace lab {

using Clock = std::chrono::steady_clock;

struct LabOptions {
  // The program (run with "run"); empty runs runner-harness instead.
  std::string Program;
  std::string Harness;
  // Folder for the state file, logs and keys of this station (made here).
  std::string Dir;
  // Loopback network of the two printers: 127.<Net>.<n>.<1|2>.
  int Net = 3;
  int Index = 0;
  double LeaseSeconds = 60;
  int64_t NextPollMs = 5000;
  // Extra environment for the child ("NAME=value").
  std::vector<std::string> Env;
  // The child's wall clock can be moved (JumpClock) through libfaketime;
  // its monotonic clock is left alone, as when a PC's time is changed.
  bool MovableClock = false;
  // How far both printers confirm a ticket, and their paper speed (0: at
  // once).
  enum class Level { Printed, Processed, Realtime, None };
  Level PrinterLevel = Level::Printed;
  double PrinterMmPerSecond = 0;
};

// "printed", "processed", "realtime", "none".
const char* LevelName(LabOptions::Level l);
// The simulator settings of a receipt printer that confirms this far.
escpos::SimOptions PrinterOptions(LabOptions::Level l, double mmPerSecond);

// Whether a station's clock can be moved here: libfaketime is installed and
// this build has no sanitizer runtime, which must come first in a process
// and so cannot follow a preloaded library.
bool ClockCanMove();

// Which simulator is the station's printer now.
enum class Where { A, B };

class Station {
 public:
  explicit Station(LabOptions opts);
  ~Station();
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  // Starts the service and both printers and the station process, and pairs
  // it (through the setup page's API for the program, through a saved state
  // file for the harness). Returns an empty text or why it failed.
  std::string Start();
  // SIGKILL and reap; the time of the kill is kept.
  void Kill();
  // Starts the station process again on the same state.
  std::string Restart();
  // SIGTERM and wait; false when it had to be killed.
  bool Stop(std::chrono::seconds patience = std::chrono::seconds(25));
  bool Running() const { return pid_ > 0; }
  // Starts a second copy on the same state file beside the running one and
  // waits for it to end. Empty when it refused to run ("already running")
  // without touching anything; otherwise what it did.
  std::string SecondInstance(std::chrono::seconds patience = std::chrono::seconds(20));
  // Moves the station's wall clock to this far from the real one (0: back),
  // a jump it sees within a second. Needs MovableClock.
  std::string JumpClock(std::chrono::seconds offset);
  pid_t Pid() const { return pid_; }

  // Moves the printer to the other simulator: the old one refuses
  // connections, and the service's record of the station's printer names
  // the new address, as when someone picks it in the ordering app.
  std::string MovePrinter();
  escpos::Simulator& Printer() { return where_ == Where::A ? *a_ : *b_; }
  escpos::Simulator& OtherPrinter() { return where_ == Where::A ? *b_ : *a_; }
  // The receipt printers' tickets (not the office printer's).
  std::vector<escpos::Ticket> AllTickets() const;

  // An office printer takes the printer's address (as a DHCP change does)
  // while the printer moves to the other address as MovePrinter moves it.
  // The office printer answers GS I as an HP LaserJet and DLE EOT too
  // (kind 0), GS I only (kind 1), or nothing at all (kind 2).
  std::string OfficeTakesAddress(int kind);
  // The office printer leaves the address (it stays dark).
  void OfficeLeaves();
  bool OfficePresent() const { return office_ != nullptr; }
  // Everything the office printer printed, here now or before.
  std::vector<escpos::Ticket> OfficeTickets() const;

  fake::Service& Service() { return *svc_; }
  const std::string& StationID() const { return stationID_; }
  const std::vector<Clock::time_point>& Kills() const { return kills_; }
  std::string LogPath() const { return opts_.Dir + "/station.log"; }
  // The state file, in a folder of its own so that folder can fail alone.
  std::string StatePath() const { return opts_.Dir + "/state/config.json"; }
  // Swaps the state folder for a plain file (every save fails) and back.
  // The station must not be restarted meanwhile: it could not read its state.
  std::string SetStateWritable(bool writable);
  std::string SetupURL() const { return "http://127.0.0.1:" + std::to_string(listenPort_); }

 private:
  std::string spawn();
  // The station's command in a child writing to log; -1 when fork failed.
  pid_t startChild(const std::string& log) const;
  std::string clockFile() const { return opts_.Dir + "/clock-offset"; }
  std::string pairThroughPage();
  std::string seedState();

  LabOptions opts_;
  std::unique_ptr<fake::Service> svc_;
  std::unique_ptr<escpos::Simulator> a_, b_, office_;
  std::vector<escpos::Ticket> officeTickets_;  // of office printers gone
  Where where_ = Where::A;
  std::string stationID_;
  int listenPort_ = 0;
  pid_t pid_ = -1;
  std::vector<Clock::time_point> kills_;
};

// CPU time (user + system) of a process in milliseconds, and its context
// switches summed over its threads (each one a wakeup).
struct ProcessUse {
  double CpuMs = 0;
  long Switches = 0;
  long RssKb = 0;
  long HwmKb = 0;
};
ProcessUse Use(pid_t pid);

// A port nobody listens on right now, on 127.0.0.1.
int FreePort();

// Percentile (0-100) of a list of values, nearest rank; 0 for an empty list.
double Percentile(std::vector<double> v, double p);

}  // namespace lab
