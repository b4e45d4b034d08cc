// The real program as a child process: started with arguments and extra
// environment, its standard output and error collected in files, waited for
// with generous bounds, killed when the test ends. On Windows the child is
// QuorvelRudovovov.exe in a process group of its own on this process's
// console, so that an interrupt reaches it alone as Ctrl+Break.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/raw_http.h"

#ifdef _WIN32
#include "src/platform/windows/spawn.h"
#include "src/platform/windows/utf16.h"
#else
extern char** environ;
#endif

namespace apptest {

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A port on 127.0.0.1 that was free a moment ago (the program refuses port 0).
inline int freePort() {
  int port = 0;
  int fd = testsupport::ListenLoopback(port);
  if (fd >= 0) testsupport::CloseSocket(fd);
  return port;
}

// Holds a listening socket on 127.0.0.1:port, as another copy of the
// program would; closed when destroyed.
class PortHolder {
 public:
  explicit PortHolder(int port) {
    fd_ = int(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
  }
  ~PortHolder() { Release(); }
  bool ok() const { return ok_; }
  void Release() {
    if (fd_ >= 0) testsupport::CloseSocket(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

class Program {
 public:
  Program(std::filesystem::path dir, std::string name)
      : out_(dir / (name + ".out")), err_(dir / (name + ".err")) {}
  ~Program() {
    if (started() && !exited_) {
      kill();
      Wait(std::chrono::seconds(30));
    }
  }

  // Starts exe with args; env entries ("NAME=value") replace or join this
  // process's environment.
  bool Start(const std::string& exe, const std::vector<std::string>& args,
             const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      bool replaced = false;
      for (const auto& x : env)
        replaced = replaced || kv.substr(0, kv.find('=') + 1) == x.substr(0, x.find('=') + 1);
      if (!replaced) envs.push_back(kv);
    }
    envs.insert(envs.end(), env.begin(), env.end());
    return spawn(exe, argv, envs);
  }

  std::string Out() const { return readFile(out_); }
  std::string Err() const { return readFile(err_); }

  // Waits until standard output holds text; false when the program ended
  // or the time ran out first.
  bool WaitOut(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Out().find(text) != std::string::npos) return true;
      if (exited_ || poll()) return Out().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // The exit code, or -1 when it did not end within limit.
  int Wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!exited_ && std::chrono::steady_clock::now() < end) {
      if (poll()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return exited_ ? code_ : -1;
  }

#ifdef _WIN32
  // An interrupt, as Ctrl+C or Ctrl+Break at the program's console: the
  // console's Ctrl+Break to the child's own process group (Ctrl+C cannot be
  // sent to a group); false when it could not be sent.
  bool Interrupt() { return GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid_); }

 private:
  bool started() const { return bool(process_); }
  void kill() { TerminateProcess(process_.get(), 1); }
  bool poll() {
    if (WaitForSingleObject(process_.get(), 0) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    GetExitCodeProcess(process_.get(), &code);
    exited_ = true;
    code_ = int(code);
    return true;
  }
  // A file the child writes its output to, inherited by it alone.
  static platform::win::Handle outputFile(const std::filesystem::path& p) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return platform::win::Handle(CreateFileW(p.c_str(), GENERIC_WRITE,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  }
  bool spawn(const std::string& exe, const std::vector<std::string>& argv,
             const std::vector<std::string>& envs) {
    // A console the child can share, made once for this process: a test
    // run has none.
    static const bool console = GetConsoleCP() != 0 || AllocConsole();
    (void)console;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    platform::win::Handle in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                         OPEN_EXISTING, 0, nullptr));
    platform::win::Handle out = outputFile(out_), err = outputFile(err_);
    if (!in || !out || !err) return false;
    HANDLE inherited[] = {in.get(), out.get(), err.get()};
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> attrs(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return false;
    bool ok = UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                        sizeof inherited, nullptr, nullptr);
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in.get();
    si.StartupInfo.hStdOutput = out.get();
    si.StartupInfo.hStdError = err.get();
    si.lpAttributeList = list;
    std::wstring block;
    for (const auto& e : envs) block += platform::win::Widen(e) + L'\0';
    block += L'\0';
    std::wstring wexe = platform::win::Widen(exe);
    std::wstring line = platform::win::CommandLine(argv);
    PROCESS_INFORMATION pi{};
    ok = ok &&
         CreateProcessW(wexe.c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                        block.data(), nullptr, &si.StartupInfo, &pi);
    DeleteProcThreadAttributeList(list);
    if (!ok) return false;
    CloseHandle(pi.hThread);
    process_ = platform::win::Handle(pi.hProcess);
    pid_ = pi.dwProcessId;
    return true;
  }

  platform::win::Handle process_;
  DWORD pid_ = 0;
#else
  // An interrupt, as Ctrl+C at the program's terminal; false when it could
  // not be sent.
  bool Interrupt() { return ::kill(pid_, SIGINT) == 0; }
  void Signal(int sig) { ::kill(pid_, sig); }
  pid_t Pid() const { return pid_; }

 private:
  bool started() const { return pid_ > 0; }
  void kill() { ::kill(pid_, SIGKILL); }
  bool poll() {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    exited_ = true;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }
  bool spawn(const std::string& exe, std::vector<std::string>& argv, std::vector<std::string>& envs) {
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : envs) e.push_back(s.data());
    e.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0;
  }

  pid_t pid_ = -1;
#endif

  std::filesystem::path out_, err_;
  bool exited_ = false;
  int code_ = -1;
};

inline std::string programPath() {
#ifdef _WIN32
  return std::string(QR_BIN_DIR) + "/QuorvelRudovovov.exe";
#else
  return std::string(QR_BIN_DIR) + "/QuorvelRudovovov";
#endif
}

}  // namespace apptest
