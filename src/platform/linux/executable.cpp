// Linux program files: ELF, no suffix, posix_spawn.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "src/platform/executable.h"
#include "src/platform/process.h"
#include "src/platform/sys_error.h"

extern char** environ;

namespace platform {

std::string_view ExeSuffix() { return ""; }

std::pair<std::string, std::string> SplitExeName(const std::string& name) { return {name, ""}; }

std::string_view PlatformName() { return "Linux"; }

size_t ProgramMagicSize() { return 4; }

bool LooksLikeProgram(std::string_view head) {
  return head.size() >= 4 && head.substr(0, 4) ==
                                 "\x7f"
                                 "ELF";
}

core::Error MakeExecutable(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return Errno("stat", path);
  if (chmod(path.c_str(), (st.st_mode & 07777) | 0755) != 0) return Errno("chmod", path);
  return {};
}

core::Error FileOps::Rename(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return Errno("rename " + from, to);
  return {};
}

core::Error FileOps::Remove(const std::string& path) {
  if (unlink(path.c_str()) != 0) return Errno("remove", path);
  return {};
}

bool FileOps::Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

FileOps& RealFiles() {
  static FileOps ops;
  return ops;
}

namespace {

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct Attr {
  posix_spawnattr_t a;
  Attr() { posix_spawnattr_init(&a); }
  ~Attr() { posix_spawnattr_destroy(&a); }
};

}  // namespace

core::Result<int> RunProgram(const core::Context& ctx, const std::string& path,
                             const std::vector<std::string>& args,
                             const std::function<void(std::string_view)>& out) {
  if (ctx.Done()) return core::Fail(core::Wrap("run " + path, ctx.Err()));
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return core::Fail(Errno("pipe"));
  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa.fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa.fa, 2, "/dev/null", O_WRONLY, 0);
  // A group of its own, so a cancelled run also ends what the program started.
  Attr attr;
  posix_spawnattr_setflags(&attr.a, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr.a, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr.a, &none);
  posix_spawnattr_setsigdefault(&attr.a, &all);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Never the service's own variables: the program tried must not take
  // itself for the service.
  std::vector<std::string> env = ChildEnvironment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int rc = posix_spawn(&pid, path.c_str(), &fa.fa, &attr.a, argv.data(), envp.data());
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return core::Fail(ErrnoOf(rc, "run", path));
  }

  // The child is killed only while it is not reaped, so its pid cannot have
  // been reused by then.
  std::mutex mu;  // guards reaped
  bool reaped = false;
  core::Hook hook = ctx.OnDone([&] {
    std::lock_guard lk(mu);
    if (!reaped) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
    }
  });

  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out) out(std::string_view(buf, static_cast<size_t>(n)));
  }
  close(fds[0]);

  // Wait for the exit without reaping, mark it, then reap.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard lk(mu);
    reaped = true;
  }
  hook.Release();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace platform
