#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "src/platform/process.h"
#include "src/platform/sys_error.h"

extern char** environ;

namespace platform {

namespace {

// What systemd gives its service alone: a child carrying them would take
// itself for the service (and run its start-up steps) or write to our
// notify socket.
constexpr std::string_view kServiceOnly[] = {"INVOCATION_ID=", "NOTIFY_SOCKET="};

}  // namespace

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto name = kv.substr(0, kv.find('=') + 1);
    bool replaced = false;
    for (auto own : kServiceOnly) replaced = replaced || name == own;
    for (auto& x : extra) replaced = replaced || std::string_view(x).starts_with(name);
    if (!replaced) env.emplace_back(kv);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

namespace {

std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int waitChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return exitCodeOf(status);
}

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

}  // namespace

std::string FindProgram(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : std::string();
  const char* path = std::getenv("PATH");
  std::string_view dirs =
      path && *path ? path : "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    std::string full = dir + "/" + name;
    struct stat st;
    if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(full.c_str(), X_OK) == 0) return full;
  }
  return {};
}

core::Result<std::string> ExecutablePath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return core::Fail(Errno("readlink", "/proc/self/exe"));
  std::string p(buf, static_cast<size_t>(n));
  // A program file replaced while running still names its old path.
  constexpr std::string_view kDeleted = " (deleted)";
  if (p.ends_with(kDeleted)) p.resize(p.size() - kDeleted.size());
  return p;
}

namespace {

// A started child. Its pid (and group) are only signalled while it is not
// reaped, so that they cannot have been reused.
struct Child {
  pid_t pid = -1;
  bool group = false;  // leads a process group of its own
  int out = -1;        // read end of its captured output, or -1
};

void killChild(const Child& c) {
  if (c.group) kill(-c.pid, SIGKILL);
  kill(c.pid, SIGKILL);
}

bool captures(ProcessOptions::Stdio s) {
  using Stdio = ProcessOptions::Stdio;
  return s == Stdio::Capture || s == Stdio::CaptureOut || s == Stdio::CaptureErr;
}

// Where the child's standard streams go; the write end of a capture is
// outWrite.
void routeStreams(FileActions& fa, ProcessOptions::Stdio streams, int outWrite) {
  using Stdio = ProcessOptions::Stdio;
  if (captures(streams)) {
    if (streams != Stdio::CaptureErr) {
      posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_adddup2(&fa.fa, outWrite, 1);
    }
    if (streams == Stdio::CaptureOut) {
      posix_spawn_file_actions_addopen(&fa.fa, 2, "/dev/null", O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_adddup2(&fa.fa, outWrite, 2);
    }
  } else if (streams == Stdio::Discard) {
    posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa.fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa.fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // Nothing of ours (sockets, the state file) leaks into the child.
  posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3);
}

// Starts exe with argv (argv[0] replaced by exe), its signals at their
// defaults and none blocked.
core::Result<Child> spawnChild(const std::string& exe, const std::vector<std::string>& argv,
                               const ProcessOptions& opts) {
  const std::string& program = argv[0];
  Child c;
  int out[2] = {-1, -1};
  const bool capture = captures(opts.Streams);
  if (capture && pipe2(out, O_CLOEXEC) != 0) return core::Fail(core::Wrap("start " + program, Errno("pipe")));
  FileActions fa;
  routeStreams(fa, opts.Streams, out[1]);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, deflt;
  sigemptyset(&none);
  sigemptyset(&deflt);
  sigaddset(&deflt, SIGTERM);
  sigaddset(&deflt, SIGINT);
  sigaddset(&deflt, SIGPIPE);
  sigaddset(&deflt, SIGHUP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &deflt);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  c.group = opts.KillTree && opts.Streams != ProcessOptions::Stdio::Inherit;
  if (c.group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> args(argv);
  args[0] = exe;
  auto argp = pointers(args);
  auto env = ChildEnvironment(opts.Env);
  auto envp = pointers(env);
  int rc = posix_spawn(&c.pid, exe.c_str(), &fa.fa, &attr, argp.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (capture) close(out[1]);
  if (rc != 0) {
    if (capture) close(out[0]);
    return core::Fail(core::Wrap("start " + program, ErrnoOf(rc, "spawn", exe)));
  }
  c.out = out[0];
  return c;
}

// Reads the child's output up to its end, keeping at most max bytes, and
// closes it; false when ctx ended first (the child is killed then).
bool drainOutput(const core::Context& ctx, Child& c, size_t max, std::string& output) {
  char buf[4096];
  bool ended = true;
  for (;;) {
    if (ctx.Done()) {
      killChild(c);
      ended = false;
      break;
    }
    pollfd p{c.out, POLLIN, 0};
    int n = poll(&p, 1, 100);  // short, so that the end of ctx is seen promptly
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    ssize_t r = read(c.out, buf, sizeof buf);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) break;
    size_t room = max > output.size() ? max - output.size() : 0;
    output.append(buf, std::min(room, static_cast<size_t>(r)));
  }
  close(c.out);
  c.out = -1;
  return ended;
}

// Waits for the child's exit, bounded by ctx: its exit code, or empty when
// ctx ended first (the child is killed then, and left to be reaped).
core::Result<std::optional<int>> waitExit(const core::Context& ctx, const Child& c,
                                          const std::string& program) {
  for (;;) {
    int status = 0;
    pid_t w = waitpid(c.pid, &status, WNOHANG);
    if (w == c.pid) return std::optional<int>(exitCodeOf(status));
    if (w < 0 && errno != EINTR) return core::Fail(core::Wrap(program, Errno("wait")));
    if (ctx.WaitFor(std::chrono::milliseconds(50))) {
      killChild(c);
      return std::optional<int>();
    }
  }
}

}  // namespace

core::Result<ProcessResult> RunProcess(const core::Context& ctx, const std::vector<std::string>& argv,
                                       const ProcessOptions& opts) {
  if (argv.empty() || argv[0].empty()) return core::Fail(core::New("start: no program"));
  const std::string& program = argv[0];
  std::string exe = FindProgram(program);
  if (exe.empty()) return core::Fail(core::Wrap("start " + program, ErrnoOf(ENOENT, "find", program)));

  auto child = spawnChild(exe, argv, opts);
  if (!child) return core::Fail(child.error());
  ProcessResult res;
  if (child->out < 0 || drainOutput(ctx, *child, opts.MaxOutput, res.Output)) {
    // The output ended (or is not captured): wait for the exit.
    auto code = waitExit(ctx, *child, program);
    if (!code) return core::Fail(code.error());
    if (*code) {
      res.ExitCode = **code;
      return res;
    }
  }
  waitChild(child->pid);
  return core::Fail(core::Wrap(program, ctx.Err()));
}

}  // namespace platform
