// Runs the built printer-diag and escpos-printer-sim binaries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include "src/core/json.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "src/printer/records.h"
#include "tests/support/temp_dir.h"
#include "tools/escpos-printer-sim/escpos_sim.h"

namespace {

// Our own output, read back with the JSON library.
std::optional<core::Json> jsonOf(std::string_view text) {
  // The false turns off exceptions. Malformed text then comes back as a discarded value and ends
  // up as nullopt, which lets a test fail with the output printed.
  auto j = core::Json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

namespace fs = std::filesystem;

// QR_BIN_DIR has to be a string literal naming the directory that holds both built binaries.
const std::string kDiag = std::string(QR_BIN_DIR) + "/printer-diag";
const std::string kSim = std::string(QR_BIN_DIR) + "/escpos-printer-sim";

struct Outcome {
  // Stays -1 unless the program ended by exiting, so it cannot be mistaken for a real exit code.
  int exit = -1;
  std::string out, err;
};

// Reads in binary so that ticket bytes come back unchanged. A file that cannot be opened reads as
// an empty string, with no error raised.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

using testsupport::TempDir;

// Runs printer-diag with args (none of which hold a quote).
Outcome diag(const std::vector<std::string>& args) {
  TempDir tmp;
  // Each word is put in single quotes so that the shell keeps spaces and special characters as
  // they are. Both output streams go to files in the temporary directory, which must exist until
  // they have been read.
  std::string cmd = "'" + kDiag + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " >'" + (tmp.path / "out").string() + "' 2>'" + (tmp.path / "err").string() + "'";
  // Blocks until the command has ended, so both files are complete when they are read. The value
  // is a wait status, not an exit code, and needs the macros below.
  int status = std::system(cmd.c_str());
  Outcome r;
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = slurp(tmp.path / "out");
  r.err = slurp(tmp.path / "err");
  return r;
}

// Runs the simulator inside the test process, so its tickets can be inspected directly. Listen is
// overwritten whatever the caller set, and port 0 picks a free port.
std::unique_ptr<escpos::Simulator> startSim(escpos::SimOptions opts = {}) {
  opts.Listen = "127.0.0.3:0";
  auto s = escpos::Simulator::Start(std::move(opts));
  EXPECT_TRUE(s) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

class PrinterDiag : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so a binary that was not built
  // gives one clear message instead of a string of odd exit codes.
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kDiag)) << kDiag << " is not built (cmake --build … --target printer-diag)";
  }
};

TEST_F(PrinterDiag, Status) {
  escpos::SimOptions o;
  // Changes only the paper reply and leaves the other defaults in place, so the printer counts as
  // supported but out of paper.
  o.StatusReplies[4] = 0x72;
  auto sim = startSim(o);
  Outcome r = diag({"status", sim->Address()});
  EXPECT_EQ(r.exit, 0) << r.err;
  // The output must be a single line, ended by its newline.
  ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  auto s = printer::DecodeStatus(r.out);
  ASSERT_TRUE(s) << r.out;
  EXPECT_TRUE(s->Online);
  EXPECT_TRUE(s->StatusSupported);
  EXPECT_EQ(s->Error, "paper_out");

  r = diag({"status", sim->Address(), "--connect-only"});
  EXPECT_EQ(r.exit, 0);
  s = printer::DecodeStatus(r.out);
  ASSERT_TRUE(s) << r.out;
  EXPECT_TRUE(s->Online);
  // The same simulator would still report paper end, but with --connect-only it is not asked.
  // Support is therefore false and the paper state empty, not false.
  EXPECT_FALSE(s->StatusSupported);
  EXPECT_FALSE(s->PaperOut.has_value());
}

TEST_F(PrinterDiag, Identity) {
  escpos::SimOptions o;
  // Replaces the whole map, so 0x44 has no answer and the serial comes out as an empty string
  // instead of being left out.
  o.InfoReplies = {{0x42, "STAR"}, {0x43, "TSP143"}};
  auto sim = startSim(o);
  Outcome r = diag({"identity", sim->Address()});
  EXPECT_EQ(r.exit, 0) << r.err;
  // Compared as raw text, which also pins the key order, the lack of spaces and the final newline.
  EXPECT_EQ(r.out, "{\"manufacturer\":\"STAR\",\"model\":\"TSP143\",\"serial\":\"\"}\n");

  r = diag({"identity", "printer.local"});
  // A host name is refused because an IP address is needed. That counts as a failed operation,
  // exit 1, and leaves stdout empty.
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.out, "");
}

// The simulator tool as a child process, stopped with SIGTERM.
struct SimProcess {
  // -1 means there is no child to stop, either because none was started or because it has already
  // been collected.
  pid_t pid = -1;
  FILE* out = nullptr;
  std::string addr;

  // Returns once the tool has printed its first line or closed its output. A non-empty addr
  // therefore means that it is listening, and an empty one that it did not start properly.
  explicit SimProcess(std::vector<std::string> args) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return;
    // By convention the first argument is the program's own path.
    args.insert(args.begin(), kSim);
    pid = fork();
    if (pid == 0) {
      dup2(pipefd[1], 1);
      close(pipefd[0]);
      if (FILE* null = fopen("/dev/null", "w")) dup2(fileno(null), 2);
      std::vector<char*> argv;
      // The pointers lead into the strings of args, which must stay unchanged until execv. The
      // null pointer added after them marks the end of the list.
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(kSim.c_str(), argv.data());
      // Reached only if execv fails. _exit skips the exit handlers and the buffered output copied
      // from the test process, which would otherwise run or be written twice.
      _exit(127);
    }
    // The parent has to drop its copy of the write end. Otherwise fgets would not see end of file
    // when the tool exits without printing, and the test would hang.
    close(pipefd[1]);
    out = fdopen(pipefd[0], "r");
    char line[256] = {};
    if (fgets(line, sizeof line, out)) {
      std::string first(line);
      if (first.starts_with("listening ")) addr = first.substr(10, first.find('\n') - 10);
    }
  }
  // Exit status after SIGTERM (or of an early exit).
  int Stop() {
    int status = 0;
    if (pid > 0) {
      // A child that has already exited remains until waitpid collects it. The signal then has no
      // effect and the status is that of its own exit.
      kill(pid, SIGTERM);
      waitpid(pid, &status, 0);
      // Makes a second call harmless, such as the destructor's after an explicit Stop: without
      // this it could signal or wait for a process that is gone.
      pid = -1;
    }
    if (out) fclose(out);
    out = nullptr;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Covers the tests that leave early through a failed ASSERT, so no simulator is left running.
  ~SimProcess() { Stop(); }
};

TEST_F(PrinterDiag, PrintsOnTheSimulatorTool) {
  ASSERT_TRUE(fs::exists(kSim)) << kSim << " is not built";
  TempDir tickets;
  SimProcess sim({"--listen", "127.0.0.4:0", "--tickets", tickets.path.string()});
  ASSERT_TRUE(sim.addr.starts_with("127.0.0.4:")) << sim.addr;

  // The literal is split after \x08 because a hex escape takes in every hex digit that follows,
  // and the 1 of "1x" would become part of it.
  const std::string ticket =
      "\x1b@\x1b\x61\x01Pedido 42\n\x1b!\x08"
      "1x Empanada\n\x1dV\x41\x03";
  TempDir tmp;
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // printer-diag opens the file.
  std::ofstream(tmp.path / "t.bin", std::ios::binary) << ticket;
  Outcome r = diag({"print", sim.addr, (tmp.path / "t.bin").string()});
  EXPECT_EQ(r.exit, 0) << r.err;
  auto j = jsonOf(r.out);
  ASSERT_TRUE(j) << r.out;
  EXPECT_EQ((*j)["code"], "");
  EXPECT_EQ((*j)["written"], true);
  EXPECT_EQ((*j)["status"]["statusSupported"], true);

  // Stopping comes before the files are read: once the process has ended, it can write nothing
  // more to them.
  EXPECT_EQ(sim.Stop(), 0);
  EXPECT_EQ(slurp(tickets.path / "ticket-0001.bin"), ticket);
  // The text version drops the formatting commands and shows the cut as a line of its own.
  EXPECT_EQ(slurp(tickets.path / "ticket-0001.txt"), "Pedido 42\n1x Empanada\n----- cut -----\n");
}

TEST_F(PrinterDiag, SimulatorToolFlags) {
  ASSERT_TRUE(fs::exists(kSim)) << kSim << " is not built";
  // The word none for --model gives an empty model in the identity below, while the maker keeps
  // its default.
  SimProcess sim({"--listen", "127.0.0.4:0", "--status4", "0x72", "--model", "none", "--serial", "S-1"});
  ASSERT_FALSE(sim.addr.empty());
  Outcome r = diag({"status", sim.addr});
  auto s = printer::DecodeStatus(r.out);
  ASSERT_TRUE(s) << r.out;
  EXPECT_EQ(s->Error, "paper_out");
  r = diag({"identity", sim.addr});
  EXPECT_EQ(r.out, "{\"manufacturer\":\"EPSON\",\"model\":\"\",\"serial\":\"S-1\"}\n");
  EXPECT_EQ(sim.Stop(), 0);

  // A value that is not a byte ends the tool before it listens. The constructor then sees end of
  // file, and Stop returns the tool's own exit code, 2.
  SimProcess bad({"--status4", "paper"});
  EXPECT_TRUE(bad.addr.empty());
  EXPECT_EQ(bad.Stop(), 2);
}

// A stop that comes while the tool waits for a timed change (here the end of
// a ten-minute busy window) ends it then, with a clean exit.
TEST_F(PrinterDiag, SimulatorToolStopsDuringATimedWait) {
  ASSERT_TRUE(fs::exists(kSim)) << kSim << " is not built";
  SimProcess sim({"--listen", "127.0.0.4:0", "--busy-ms", "600000"});
  ASSERT_TRUE(sim.addr.starts_with("127.0.0.4:")) << sim.addr;
  // Stop waits without a limit, so a tool that slept through the signal would hold this test until
  // the busy window ended.
  EXPECT_EQ(sim.Stop(), 0);
}

TEST_F(PrinterDiag, PrintFailures) {
  TempDir tmp;
  std::ofstream(tmp.path / "t.bin", std::ios::binary) << "hola\n";
  const std::string file = (tmp.path / "t.bin").string();

  escpos::SimOptions o;
  o.StatusReplies[4] = 0x72;
  auto sim = startSim(o);
  Outcome r = diag({"print", sim->Address(), file});
  EXPECT_EQ(r.exit, 1);
  auto j = jsonOf(r.out);
  ASSERT_TRUE(j) << r.out;
  EXPECT_EQ((*j)["code"], "paper_out");
  EXPECT_EQ((*j)["message"], "La impresora no tiene papel");
  // False tells the caller that nothing was sent, so printing again cannot give a duplicate.
  EXPECT_EQ((*j)["written"], false);
  EXPECT_EQ((*j)["status"]["paperOut"], true);

  // Without the precheck the same printer is sent the ticket.
  r = diag({"print", sim->Address(), file, "--no-precheck"});
  EXPECT_EQ(r.exit, 0) << r.out;
  ASSERT_TRUE(sim->WaitTickets(1, std::chrono::seconds(10)));
  EXPECT_EQ(sim->Tickets()[0].Raw, "hola\n");

  // A refused connection with a budget too short for the 1 s pause: one
  // attempt, no waiting.
  o = {};
  o.StartRefusing = true;
  auto busy = startSim(o);
  r = diag({"print", busy->Address(), file, "--budget-ms", "500"});
  EXPECT_EQ(r.exit, 1);
  j = jsonOf(r.out);
  ASSERT_TRUE(j) << r.out;
  EXPECT_EQ((*j)["code"], "unreachable");
  EXPECT_EQ((*j)["written"], false);

  r = diag({"print", "10.0.0.1", (tmp.path / "missing.bin").string()});
  EXPECT_EQ(r.exit, 1);
  // An unreadable file is reported on stderr with exit 1, not as a usage error, because the
  // command line itself was well formed.
  EXPECT_THAT(r.err, ::testing::HasSubstr("cannot read")) << r.err;
}

// probe keeps to --timeout-ms: a silent printer, given no time, is never
// waited on for a status reply.
TEST_F(PrinterDiag, ProbeHonoursTimeout) {
  escpos::SimOptions o;
  o.Silent = true;
  auto sim = startSim(o);
  // Points the other three checks at port 1, where no service is expected, so the outcome depends
  // on the status query alone.
  const std::vector<std::string> closed = {"--ipp-port", "1", "--web-port", "1", "--snmp-port", "1"};
  std::vector<std::string> args = {"probe", sim->Address()};
  args.insert(args.end(), closed.begin(), closed.end());
  Outcome waited = diag(args);
  ASSERT_EQ(waited.exit, 0) << waited.err;
  EXPECT_THAT(waited.out, ::testing::HasSubstr("Sin respuesta de estado")) << waited.out;

  args.insert(args.end(), {"--timeout-ms", "1"});
  Outcome boxed = diag(args);
  // With 1 ms the time may run out before or after the connection is made, depending on the
  // machine. Both endings are accepted, but not the text of a status wait that ran its course.
  const bool stoppedBeforeConnecting = boxed.exit == 1 && boxed.err.starts_with("unreachable: ");
  const bool stoppedBeforeAsking =
      boxed.exit == 0 && boxed.out.find("Sin tiempo para identificarla") != std::string::npos;
  EXPECT_TRUE(stoppedBeforeConnecting || stoppedBeforeAsking) << boxed.exit << " " << boxed.out << boxed.err;
}

TEST_F(PrinterDiag, BadUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"status"},
      {"status", "10.0.0.1", "10.0.0.2"},
      {"status", "10.0.0.1", "--verbose"},
      {"identity"},
      {"print", "10.0.0.1"},
      {"print", "10.0.0.1", "t.bin", "--budget-ms"},
      {"print", "10.0.0.1", "t.bin", "--budget-ms", "soon"},
      {"print", "10.0.0.1", "t.bin", "--budget-ms", "-5"},
  };
  for (const auto& args : cases) {
    Outcome r = diag(args);
    // Adds the argument count because many rows share a command: the row ending in "soon" shows as
    // "print …5".
    std::string name = args.empty() ? "(none)" : args[0] + " …" + std::to_string(args.size());
    // Exit 2 is kept for a wrong command line, apart from 1 for an operation that failed. Usage
    // goes to stderr, so a caller that parses stdout gets nothing.
    EXPECT_EQ(r.exit, 2) << name;
    EXPECT_EQ(r.out, "") << name;
    EXPECT_THAT(r.err, ::testing::HasSubstr("usage:")) << name;
    EXPECT_THAT(r.err, ::testing::HasSubstr("printer-diag print ADDRESS FILE")) << name;
  }
  Outcome help = diag({"--help"});
  // Help that was asked for is a success, so it goes to stdout with exit 0.
  EXPECT_EQ(help.exit, 0);
  EXPECT_THAT(help.out, ::testing::HasSubstr("printer-diag status ADDRESS"));
}

}  // namespace
