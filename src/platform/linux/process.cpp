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

core::Result<ProcessResult> RunProcess(const core::Context& ctx, const std::vector<std::string>& argv,
                                       const ProcessOptions& opts) {
  if (argv.empty() || argv[0].empty()) return core::Fail(core::New("start: no program"));
  const std::string& program = argv[0];
  std::string exe = FindProgram(program);
  if (exe.empty()) return core::Fail(core::Wrap("start " + program, ErrnoOf(ENOENT, "find", program)));

  int out[2] = {-1, -1};
  FileActions fa;
  using Stdio = ProcessOptions::Stdio;
  const bool capture = opts.Streams == Stdio::Capture || opts.Streams == Stdio::CaptureOut ||
                       opts.Streams == Stdio::CaptureErr;
  if (capture) {
    if (pipe2(out, O_CLOEXEC) != 0) return core::Fail(core::Wrap("start " + program, Errno("pipe")));
    if (opts.Streams != Stdio::CaptureErr) {
      posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_adddup2(&fa.fa, out[1], 1);
    }
    if (opts.Streams == Stdio::CaptureOut) {
      posix_spawn_file_actions_addopen(&fa.fa, 2, "/dev/null", O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_adddup2(&fa.fa, out[1], 2);
    }
  } else if (opts.Streams == ProcessOptions::Stdio::Discard) {
    posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa.fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa.fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // Nothing of ours (sockets, the state file) leaks into the child.
  posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3);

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
  const bool group = opts.KillTree && opts.Streams != Stdio::Inherit;
  if (group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> args(argv);
  args[0] = exe;
  auto argp = pointers(args);
  auto env = ChildEnvironment(opts.Env);
  auto envp = pointers(env);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe.c_str(), &fa.fa, &attr, argp.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (capture) close(out[1]);
  if (rc != 0) {
    if (capture) close(out[0]);
    return core::Fail(core::Wrap("start " + program, ErrnoOf(rc, "spawn", exe)));
  }

  // Only while the child is not reaped, so its pid (and group) cannot have
  // been reused.
  auto killChild = [&] {
    if (group) kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
  };
  ProcessResult res;
  bool killed = false;
  if (capture) {
    char buf[4096];
    for (;;) {
      if (ctx.Done()) {
        killChild();
        killed = true;
        break;
      }
      pollfd p{out[0], POLLIN, 0};
      int n = poll(&p, 1, 100);  // short, so that the end of ctx is seen promptly
      if (n < 0 && errno != EINTR) break;
      if (n <= 0) continue;
      ssize_t r = read(out[0], buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r <= 0) break;
      size_t room = opts.MaxOutput > res.Output.size() ? opts.MaxOutput - res.Output.size() : 0;
      res.Output.append(buf, std::min(room, static_cast<size_t>(r)));
    }
    close(out[0]);
  }
  if (!killed) {
    // The output ended (or is not captured): wait for the exit, still
    // bounded by ctx.
    for (;;) {
      int status = 0;
      pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        res.ExitCode = exitCodeOf(status);
        return res;
      }
      if (w < 0 && errno != EINTR) return core::Fail(core::Wrap(program, Errno("wait")));
      if (ctx.WaitFor(std::chrono::milliseconds(50))) {
        killChild();
        killed = true;
        break;
      }
    }
  }
  waitChild(pid);
  return core::Fail(core::Wrap(program, ctx.Err()));
}

}  // namespace platform
