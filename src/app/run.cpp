#include "src/app/run.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "build_settings.h"
#include "src/app/cli.h"
#include "src/app/clients.h"
#include "src/config/file.h"
#include "src/core/text.h"
#include "src/discovery/coordinator.h"
#include "src/discovery/scanner.h"
#include "src/logging/logger.h"
#include "src/net/conn.h"
#include "src/pairing/pairer.h"
#include "src/platform/desktop.h"
#include "src/platform/process.h"
#include "src/platform/sealer.h"
#include "src/platform/sys_error.h"
#include "src/printer/lan_printer.h"
#include "src/printer/link.h"
#include "src/printer/locks.h"
#include "src/station/runner.h"
#include "src/station/station_api.h"
#include "src/station/store.h"
#include "src/ui/http_server.h"
#include "src/ui/server.h"
#include "src/update/manifest.h"

namespace app {

namespace {

constexpr std::chrono::seconds kRescanLimit{10};
constexpr std::string_view kManifestPath = "/downloads/QuorvelRudovovov.json";

std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The setup page's listening socket on "host:port".
core::Result<int> openListener(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return core::Fail(core::New("missing port"));
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return core::Fail(core::New(gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::Fail(platform::Errno("socket"));
  // Lets a restarted service bind again while old connections linger; a
  // live listener still holds the address (EADDRINUSE).
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, res->ai_addr, res->ai_addrlen) != 0) {
    auto err = platform::Errno("bind");
    close(fd);
    return core::Fail(err);
  }
  if (listen(fd, 128) != 0) {
    auto err = platform::Errno("listen");
    close(fd);
    return core::Fail(err);
  }
  return fd;
}

// A logger that goes with Run's end.
struct LogScope {
  std::shared_ptr<logging::Logger> log;
  ~LogScope() {
    if (log) (void)log->Close();
  }
};

// The state file's path: the given one, or the default.
core::Result<std::string> configOrDefault(const std::string& configPath) {
  if (!configPath.empty()) return configPath;
  return config::DefaultPath();
}

logging::Writer consoleWriter(std::FILE* console) {
  if (!console) return nullptr;
  return [console](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), console);
    std::fflush(console);
  };
}

}  // namespace

StateInUseError::StateInUseError(std::string text) : ErrorNode(std::move(text), ErrAlreadyRunning.shared()) {}

namespace {
core::Error stateInUse(const config::LockedError& locked) {
  std::string where = locked.Holder.empty() ? "" : " on " + locked.Holder;
  return core::Make<StateInUseError>(
      fmt::format("{}{} with the state file {}", ErrAlreadyRunning.Text(), where, locked.Path));
}
}  // namespace

bool isAddrInUse(const core::Error& err) {
  if (auto* se = core::As<platform::SysError>(err)) return se->Errno == EADDRINUSE;
  return core::ToLower(err.Text()).find("address already in use") != std::string::npos;
}

core::Result<std::string> programPath() { return platform::ExecutablePath(); }

core::Result<std::unique_ptr<update::Updater>> newUpdater(const std::string& stateDir,
                                                          const core::LogFunc& log, const Options& opts) {
  if (!opts.SelfUpdate) return nullptr;
  if (core::TrimSpace(opts.UpdateKey).empty()) return core::Fail(core::New("this build has no update key"));
  auto key = update::ParsePublicKey(opts.UpdateKey);
  if (!key) return core::Fail(key.error());
  auto exe = programPath();
  if (!exe) return core::Fail(exe.error());
  auto u = std::make_unique<update::Updater>();
  u->Key = *key;
  u->Version = opts.Version;
  u->Exe = *exe;
  u->StateDir = stateDir;
  u->TrialArgs = opts.ServiceArgs;
  u->Logf = log;
  return u;
}

core::Error Run(const core::Context& ctx, Options opts) {
  // 1. Defaults.
  if (opts.APIBaseURL.empty()) opts.APIBaseURL = build::kPublicOrigin;
  if (opts.Listen.empty()) opts.Listen = kDefaultListen;
  auto path = configOrDefault(opts.ConfigPath);
  if (!path) return path.error();
  opts.ConfigPath = *path;
  // 2. The state file and its folder.
  auto file = std::make_shared<config::File>(opts.ConfigPath);
  if (auto err = file->EnsureDir()) return err;
  // One program per state file, held until Run returns: a second copy on
  // another address stops here, before it logs, reads or writes anything.
  auto held = config::StateLock::Acquire(file->Path, opts.Listen);
  if (!held) {
    if (auto* locked = core::As<config::LockedError>(held.error())) return stateInUse(*locked);
    return held.error();
  }
  // 3. The logger.
  auto made = logging::New(file->Dir(), consoleWriter(opts.Console));
  LogScope logScope{made.Log};
  core::LogFunc logf = made.Log->Func();
  if (made.Err) core::Logf(logf, "log file unavailable: {}", made.Err.Text());
  // 4.
  core::Logf(logf, "Quorvel Rudovovov {} starting (config {}, api {})", opts.Version, opts.ConfigPath,
             opts.APIBaseURL);
  if (auto note = file->DirNote(); !note.empty()) core::Logf(logf, "{}", note);
  // Saves killed half-way leave their temporary files; none is in flight now.
  if (auto stale = file->RemoveStaleTemps(); !stale) {
    core::Logf(logf, "stale temporary state files not removed: {}", stale.error().Text());
  } else if (*stale > 0) {
    core::Logf(logf, "removed {} stale temporary state file(s)", *stale);
  }
  // 5. The updater (service only).
  std::unique_ptr<update::Updater> updater;
  if (auto u = newUpdater(file->Dir(), logf, opts); !u) {
    core::Logf(logf, "updates off: {}", u.error().Text());
  } else {
    updater = std::move(*u);
  }
  // 6. The listener, before the state file is read: a second copy stops here.
  auto lfd = openListener(opts.Listen);
  if (!lfd) {
    if (isAddrInUse(lfd.error())) {
      return core::WrapText(fmt::format("{} on {}", ErrAlreadyRunning.Text(), opts.Listen),
                            ErrAlreadyRunning);
    }
    return core::Wrap(fmt::format("listen on {}", opts.Listen), lfd.error());
  }
  struct FdScope {
    int fd;
    ~FdScope() {
      if (fd >= 0) close(fd);
    }
  } listener{*lfd};
  // 7. The store.
  auto opened = station::OpenStore(file, std::make_shared<platform::MachineSealer>(), logf);
  if (!opened) return core::Wrap(fmt::format("open {}", opts.ConfigPath), opened.error());
  std::shared_ptr<station::Store> store = *opened;
  // 8. The printer locks and the LAN printer.
  auto locks = std::make_shared<printer::Locks>();
  auto lan = std::make_shared<printer::LanPrinter>(locks);
  lan->Dial = printer::DefaultDialer();
  lan->Now = core::SystemWall();
  lan->ConnectTimeout = printer::Millis(3000);
  // 9. The station client.
  auto clients = std::make_shared<StationClient>(newStationClient(opts.Version));
  auto runnerAPI = std::make_shared<station::ClientAPI>(*clients->Client);
  // 10. The discovery scanner; it asks the runner (made next) what it prints on.
  auto runnerSlot = std::make_shared<std::atomic<station::Runner*>>(nullptr);
  auto scanner = std::make_shared<discovery::Scanner>();
  scanner->Locks = locks;
  scanner->Station = [runnerSlot]() -> std::optional<discovery::StationPrinter> {
    station::Runner* r = runnerSlot->load();
    if (!r) return std::nullopt;
    station::State s = r->Snapshot();
    if (!s.Running || !s.Station) return std::nullopt;
    return discovery::StationPrinter{s.Station->Printer, s.PrinterStatus && s.PrinterStatus->StatusSupported};
  };
  // 11. The runner. The last printed tickets live in memory only, for the
  // setup page's reprint.
  auto recent = std::make_shared<station::RecentTickets>();
  station::RunnerOptions ro;
  ro.Store = store.get();
  ro.API = runnerAPI.get();
  ro.Printer = lan.get();
  ro.Rescan = [scanner](const core::Context& c, const printer::Profile&) {
    return scanner->Discover(c, kRescanLimit);
  };
  ro.Logf = logf;
  ro.Recent = recent.get();
  std::shared_ptr<station::Runner> runner = station::NewRunner(std::move(ro));
  runnerSlot->store(runner.get());
  // 12. The discovery coordinator.
  auto coordinator = std::make_unique<discovery::Coordinator>(scanner, discovery::kSearchTimeout);
  // 13. The pairer.
  char host[256] = {0};
  std::string hostname = gethostname(host, sizeof host - 1) == 0 ? host : "";
  pairing::ClientAPI pairAPI(*clients->Client);
  pairing::RunnerLoop pairLoop(*runner);
  // Ends once the setup server's grace for open requests is over.
  auto [pairingStop, stopPairing] = core::WithCancel(core::Context::Background());
  pairing::Pairer pairer({.API = &pairAPI,
                          .Printer = lan.get(),
                          .Store = store.get(),
                          .Loop = &pairLoop,
                          .BaseURL = opts.APIBaseURL,
                          .Hostname = hostname,
                          .NewID = nullptr,
                          .Logf = logf,
                          .Sleep = nullptr,
                          .Mono = nullptr,
                          .Stopping = pairingStop});
  // 14. The setup server.
  ui::RunnerLoop uiLoop(*runner);
  ui::ClientStationAPI uiAPI(*clients->Client);
  ui::CoordinatorDiscovery uiDiscovery(*coordinator);
  ui::PairingPairer uiPairer(pairer);
  ui::Options so;
  so.Listen = opts.Listen;
  so.Version = opts.Version;
  so.Store = store.get();
  so.Loop = &uiLoop;
  so.API = &uiAPI;
  so.Printer = lan.get();
  so.Discovery = &uiDiscovery;
  so.Pairer = &uiPairer;
  so.Logf = logf;
  so.Recent = recent.get();
  auto made14 = ui::Server::New(std::move(so));
  if (!made14) return made14.error();
  std::unique_ptr<ui::Server> setup = std::move(*made14);
  // 15. The HTTP server on the listener.
  auto http = std::make_unique<ui::HTTPServer>(*setup, ui::HTTPLimits{}, logf);
  if (auto err = http->Adopt(listener.fd)) return core::Wrap(fmt::format("listen on {}", opts.Listen), err);
  listener.fd = -1;  // the HTTP server owns it now

  // 16. Serve on a task of its own; its result goes to a one-slot queue.
  core::Signal wake;
  std::mutex serveMu;
  bool served = false;
  core::Error serveErr;  // guarded by serveMu
  std::thread serveTask([&] {
    core::Error err = http->Serve();
    {
      std::lock_guard l(serveMu);
      served = true;
      serveErr = err;
    }
    wake.Fire();
  });
  // 17. The print loop, when a station is saved.
  if (store->HasConfig()) runner->Start();
  // 18. The run token.
  auto [runCtx, runCancel] = core::WithCancel(ctx);
  core::Hook wakeOnEnd = runCtx.OnDone([&wake] { wake.Fire(); });
  // A redemption a previous run kept but never saved is finished now, off
  // the start's path; the stop cuts it short (it stays kept).
  auto [resumeCtx, resumeCancel] = core::WithCancel(runCtx);
  std::thread resumeTask([&pairer, resumeCtx = resumeCtx] { pairer.ResumePending(resumeCtx); });
  // 19. The updater's schedule.
  std::thread updateTask;
  if (updater) {
    updater->ManifestURL = [store, base = opts.APIBaseURL] {
      station::LoadResult l = store->Load();
      std::string origin = l.Kind == station::LoadKind::None ? base : l.Config.APIBaseURL;
      if (origin.empty()) origin = base;
      while (!origin.empty() && origin.back() == '/') origin.pop_back();
      return origin + std::string(kManifestPath);
    };
    updateTask = std::thread([&updater, runCtx = runCtx, runCancel = runCancel] {
      updater->Run(runCtx, [runCancel] { runCancel(update::ErrRestarting); });
    });
  }
  // 20.
  std::string address = "http://" + opts.Listen + "/";
  core::Logf(logf, "setup page at {}", address);
  if (opts.Ready) opts.Ready(address);
  // 21. The wait.
  wake.Wait(core::Context::Background());
  {
    std::lock_guard l(serveMu);
    if (served)
      core::Logf(logf, "setup page stopped: {}", serveErr ? serveErr.Text() : std::string("closed"));
  }
  // 22. Shutdown, in order.
  core::Logf(logf, "stopping");
  setup->Close();
  coordinator->Stop();
  if (http->Shutdown(kHTTPShutdown)) http->Close();
  stopPairing();
  resumeCancel();
  resumeTask.join();  // before the loop stops: a finished redemption starts it
  auto loopDone = runner->Stop();
  bool loopStopped = loopDone->WaitFor(core::Context::Background(), kRunnerStop);
  if (!loopStopped) core::Logf(logf, "station loop did not stop within {}s", kRunnerStop.count());
  core::Logf(logf, "stopped");

  core::Error cause = runCtx.Cause();
  bool restarting = core::Is(cause, update::ErrRestarting);
  runCancel();
  wakeOnEnd.Release();
  if (updateTask.joinable()) updateTask.join();
  serveTask.join();
  // A handler past its point of no return (a pairing whose code was
  // redeemed) ends here, after the server's shutdown let it run on; it may
  // have started the loop again, which stops like the first time.
  http.reset();
  if (loopStopped) loopStopped = runner->Stop()->WaitFor(core::Context::Background(), kRunnerStop);
  if (!loopStopped) {
    // The loop still runs past its limit: what it uses stays alive until it
    // ends, on a task of its own, while this run returns.
    std::thread([runner, store, lan, clients, runnerAPI, scanner, loopDone] {
      loopDone->Wait(core::Context::Background());
    }).detach();
  }
  {
    std::lock_guard l(serveMu);
    if (serveErr) return serveErr;
  }
  if (restarting) return cause;
  return {};
}

core::Error BootUpdate(const std::string& configPath, const std::string& version) {
  auto path = configOrDefault(configPath);
  if (!path) return path.error();
  auto exe = programPath();
  if (!exe) return exe.error();
  auto made = logging::New(parentOf(*path));
  LogScope scope{made.Log};
  update::Updater u;
  u.Version = version;
  u.Exe = *exe;
  u.StateDir = parentOf(*path);
  u.Logf = made.Log->Func();
  core::Error err = u.Boot();
  if (err && !core::Is(err, update::ErrRestarting)) made.Log->Line(err.Text());
  return err;
}

core::Error RecoverUpdate(const std::string& configPath, const std::string& version,
                          const std::function<core::Result<bool>()>& stopped,
                          const std::function<core::Error()>& start) {
  auto path = configOrDefault(configPath);
  if (!path) return path.error();
  auto exe = programPath();
  if (!exe) return exe.error();
  auto [installed, previous] = update::InstalledFromPrevious(*exe);
  if (!previous) {
    return core::New(
        fmt::format("{} is not a previous build; only QuorvelRudovovov.old rolls back", baseName(*exe)));
  }
  auto made = logging::New(parentOf(*path));
  LogScope scope{made.Log};
  core::LogFunc logf = made.Log->Func();
  auto st = stopped();
  if (!st) {
    core::Logf(logf, "update: rollback: service state: {}", st.error().Text());
    return st.error();
  }
  if (!*st) {
    core::Logf(logf, "update: rollback: the service is running or starting; nothing to do");
    return {};
  }
  update::Updater u;
  u.Version = version;
  u.Exe = installed;
  u.StateDir = parentOf(*path);
  u.Logf = logf;
  auto rolled = u.Recover();
  if (!rolled) {
    made.Log->Line(rolled.error().Text());
    return rolled.error();
  }
  if (*rolled) {
    if (auto err = start()) {
      core::Logf(logf, "update: rollback: could not start the service: {}", err.Text());
      return err;
    }
  }
  return {};
}

bool WaitReady(const core::Context& ctx, const std::string& address) {
  for (;;) {
    auto [c, cancel] = core::WithTimeout(ctx, std::chrono::seconds(1));
    auto conn = net::DialTCP(c, address, std::chrono::seconds(1));
    cancel();
    if (conn) return true;
    if (ctx.WaitFor(std::chrono::milliseconds(250))) return false;
  }
}

core::Error OpenBrowser(const std::string& address) { return platform::OpenURL(address); }

}  // namespace app
