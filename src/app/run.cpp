#include "src/app/run.h"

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
#include "src/platform/executable.h"
#include "src/platform/file.h"
#include "src/platform/process.h"
#include "src/platform/sealer.h"
#include "src/platform/sys_error.h"
#include "src/platform/this_process.h"
#include "src/printer/lan_printer.h"
#include "src/printer/link.h"
#include "src/printer/locks.h"
#include "src/station/client/station_api.h"
#include "src/station/runner/runner.h"
#include "src/station/state/store.h"
#include "src/ui/http_server.h"
#include "src/ui/listen_address.h"
#include "src/ui/server.h"
#include "src/update/manifest.h"

namespace app {

namespace {

constexpr std::chrono::seconds kRescanLimit{10};
constexpr std::string_view kManifestPath = "/downloads/QuorvelRudovovov.json";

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

// Every object of one run. Members are destroyed in the reverse of the
// order Build makes them, as locals of one function would be.
struct Application::Objects {
  Options opts;
  Parts parts;
  std::shared_ptr<config::File> file;
  std::unique_ptr<config::StateLock> held;
  LogScope logScope;
  core::LogFunc logf;
  std::unique_ptr<update::Updater> updater;
  std::unique_ptr<net::TcpListener> listener;
  std::shared_ptr<station::Store> store;
  std::shared_ptr<printer::Locks> locks;
  std::shared_ptr<printer::LanPrinter> lan;
  std::shared_ptr<StationClient> clients;
  std::shared_ptr<station::ClientAPI> runnerAPI;
  std::shared_ptr<std::atomic<station::Runner*>> runnerSlot;
  std::shared_ptr<discovery::Scanner> scanner;
  std::shared_ptr<station::RecentTickets> recent;
  std::shared_ptr<station::Runner> runner;
  std::unique_ptr<discovery::Coordinator> coordinator;
  std::unique_ptr<pairing::ClientAPI> pairAPI;
  std::unique_ptr<pairing::RunnerLoop> pairLoop;
  core::Context pairingStop;
  core::CancelFunc stopPairing;
  std::unique_ptr<pairing::Pairer> pairer;
  std::unique_ptr<ui::RunnerLoop> uiLoop;
  std::unique_ptr<ui::ClientStationAPI> uiAPI;
  std::unique_ptr<ui::CoordinatorDiscovery> uiDiscovery;
  std::unique_ptr<ui::PairingPairer> uiPairer;
  std::unique_ptr<ui::Server> setup;
  std::unique_ptr<ui::HTTPServer> http;

  // Build's steps, in this order; each makes its members above or fails.
  core::Error lockState();
  void startLog();
  void makeUpdater();
  core::Error listen();
  core::Error openStore();
  void makePrinter();
  void makeRunner();
  void makePairer();
  core::Error makeSetupServer();

  // Made by Serve.
  bool serving = false, shutDown = false;
  core::Signal wake;
  std::mutex serveMu;
  bool served = false;   // guarded by serveMu
  core::Error serveErr;  // guarded by serveMu
  std::jthread serveTask;
  core::Context runCtx;
  core::CancelFunc runCancel;
  core::Hook wakeOnEnd;
  core::CancelFunc resumeCancel;
  std::jthread resumeTask;
  std::jthread updateTask;
};

Application::Application(std::unique_ptr<Objects> o) : o_(std::move(o)) {}

Application::~Application() {
  (void)ShutDown();  // a caller that stops early has no use for the result
}

station::Store& Application::store() { return *o_->store; }

core::Result<std::unique_ptr<Application>> Application::Build(Options opts, Parts parts) {
  auto o = std::make_unique<Objects>();
  // Defaults.
  if (opts.APIBaseURL.empty()) opts.APIBaseURL = build::kPublicOrigin;
  if (opts.Listen.empty()) opts.Listen = ui::kDefaultListen;
  auto path = configOrDefault(opts.ConfigPath);
  if (!path) return core::Fail(path.error());
  opts.ConfigPath = *path;
  o->opts = std::move(opts);
  // A listener handed over is closed with the rest, whatever happens here.
  o->listener = std::move(parts.Listener);
  o->parts = std::move(parts);
  if (auto err = o->lockState()) return core::Fail(err);
  o->startLog();
  o->makeUpdater();
  if (auto err = o->listen()) return core::Fail(err);
  if (auto err = o->openStore()) return core::Fail(err);
  o->makePrinter();
  o->makeRunner();
  o->makePairer();
  if (auto err = o->makeSetupServer()) return core::Fail(err);
  return std::unique_ptr<Application>(new Application(std::move(o)));
}

// The state file and its folder, and the lock that keeps one program per
// state file, held until the run ends: a second copy on another address
// stops here, before it logs, reads or writes anything.
core::Error Application::Objects::lockState() {
  file = std::make_shared<config::File>(opts.ConfigPath);
  if (auto err = file->EnsureDir()) return err;
  auto lock = config::StateLock::Acquire(file->Path, opts.Listen);
  if (!lock) {
    if (auto* locked = core::As<config::LockedError>(lock.error())) return stateInUse(*locked);
    return lock.error();
  }
  held = std::move(*lock);
  return {};
}

// The logger, the start's lines, and the temporary files of saves killed
// half-way (none is in flight now).
void Application::Objects::startLog() {
  auto made = logging::New(file->Dir(), consoleWriter(opts.Console));
  logScope.log = made.Log;
  logf = made.Log->Func();
  if (made.Err) core::Logf(logf, "log file unavailable: {}", made.Err.Text());
  core::Logf(logf, "Quorvel Rudovovov {} starting (config {}, api {})", core::Printable(opts.Version),
             opts.ConfigPath, opts.APIBaseURL);
  if (auto note = file->DirNote(); !note.empty()) core::Logf(logf, "{}", note);
  if (auto stale = file->RemoveStaleTemps(); !stale) {
    core::Logf(logf, "stale temporary state files not removed: {}", stale.error().Text());
  } else if (*stale > 0) {
    core::Logf(logf, "removed {} stale temporary state file(s)", *stale);
  }
}

// The updater (service only); without it the run goes on.
void Application::Objects::makeUpdater() {
  if (auto u = newUpdater(file->Dir(), logf, opts); !u) {
    core::Logf(logf, "updates off: {}", u.error().Text());
  } else {
    updater = std::move(*u);
  }
}

// The listener, before the state file is read: a second copy stops here.
// Lets a restarted service bind again while old connections linger; a live
// listener still holds the address.
core::Error Application::Objects::listen() {
  if (listener) return {};
  auto lfd = net::TcpListener::Listen(opts.Listen);
  if (!lfd) {
    if (net::IsAddrInUse(lfd.error())) {
      return core::WrapText(fmt::format("{} on {}", ErrAlreadyRunning.Text(), opts.Listen),
                            ErrAlreadyRunning);
    }
    return core::Wrap(fmt::format("listen on {}", opts.Listen), lfd.error());
  }
  listener = std::move(*lfd);
  return {};
}

core::Error Application::Objects::openStore() {
  std::shared_ptr<platform::Sealer> sealer = parts.Sealer;
  if (!sealer) sealer = std::make_shared<platform::MachineSealer>();
  auto opened = station::OpenStore(file, std::move(sealer), logf);
  if (!opened) return core::Wrap(fmt::format("open {}", opts.ConfigPath), opened.error());
  store = *opened;
  return {};
}

// The printer locks and the LAN printer.
void Application::Objects::makePrinter() {
  locks = std::make_shared<printer::Locks>();
  lan = std::make_shared<printer::LanPrinter>(locks);
  lan->Dial = printer::DefaultDialer();
  lan->Now = core::SystemWall();
  lan->ConnectTimeout = printer::Millis(3000);
  lan->Logf = logf;
  // What each printer showed it can confirm is kept in the state file.
  lan->Book = std::make_shared<printer::ConfirmBook>(
      [store = store](const std::vector<printer::Learned>& all) { (void)store->SetPrinterConfirms(all); });
  lan->Book->Load(store->PrinterConfirms());
}

// The station client, the discovery scanner, the runner and the discovery
// coordinator. The scanner asks the runner what it prints on.
void Application::Objects::makeRunner() {
  clients = std::make_shared<StationClient>(newStationClient(opts.Version));
  runnerAPI = std::make_shared<station::ClientAPI>(*clients->Client);
  runnerSlot = std::make_shared<std::atomic<station::Runner*>>(nullptr);
  scanner = std::make_shared<discovery::Scanner>();
  scanner->Locks = locks;
  scanner->Station = [runnerSlot = runnerSlot]() -> std::optional<discovery::StationPrinter> {
    station::Runner* r = runnerSlot->load();
    if (!r) return std::nullopt;
    station::State s = r->Snapshot();
    if (!s.Running || !s.Station) return std::nullopt;
    return discovery::StationPrinter{s.Station->Printer, s.PrinterStatus && s.PrinterStatus->StatusSupported};
  };
  // The last printed tickets live in memory only, for the setup page's
  // reprint.
  recent = std::make_shared<station::RecentTickets>();
  station::RunnerOptions ro;
  ro.Store = store.get();
  ro.API = runnerAPI.get();
  ro.Printer = lan.get();
  ro.Rescan = [scanner = scanner](const core::Context& c, const printer::Profile&) {
    return scanner->Discover(c, kRescanLimit);
  };
  ro.Logf = logf;
  ro.Recent = recent.get();
  runner = station::NewRunner(std::move(ro));
  runnerSlot->store(runner.get());
  coordinator = std::make_unique<discovery::Coordinator>(scanner, discovery::kSearchTimeout, nullptr, logf);
}

void Application::Objects::makePairer() {
  std::string hostname = platform::HostName();
  pairAPI = std::make_unique<pairing::ClientAPI>(*clients->Client);
  pairLoop = std::make_unique<pairing::RunnerLoop>(*runner);
  // Ends once the setup server's grace for open requests is over.
  std::tie(pairingStop, stopPairing) = core::WithCancel(core::Context::Background());
  pairer = std::make_unique<pairing::Pairer>(pairing::PairerOptions{.API = pairAPI.get(),
                                                                    .Printer = lan.get(),
                                                                    .Store = store.get(),
                                                                    .Loop = pairLoop.get(),
                                                                    .BaseURL = opts.APIBaseURL,
                                                                    .Hostname = hostname,
                                                                    .NewID = nullptr,
                                                                    .Logf = logf,
                                                                    .Sleep = nullptr,
                                                                    .Mono = nullptr,
                                                                    .Stopping = pairingStop});
}

// The setup server, and its HTTP server on the listener.
core::Error Application::Objects::makeSetupServer() {
  uiLoop = std::make_unique<ui::RunnerLoop>(*runner);
  uiAPI = std::make_unique<ui::ClientStationAPI>(*clients->Client);
  uiDiscovery = std::make_unique<ui::CoordinatorDiscovery>(*coordinator);
  uiPairer = std::make_unique<ui::PairingPairer>(*pairer);
  ui::Options so;
  so.Listen = opts.Listen;
  so.Version = opts.Version;
  so.Store = store.get();
  so.Loop = uiLoop.get();
  so.API = uiAPI.get();
  so.Printer = lan.get();
  so.Discovery = parts.Discovery ? parts.Discovery : uiDiscovery.get();
  so.Pairer = parts.Pairer ? parts.Pairer : uiPairer.get();
  so.Logf = logf;
  so.Recent = recent.get();
  auto made = ui::Server::New(std::move(so));
  if (!made) return made.error();
  setup = std::move(*made);
  http = std::make_unique<ui::HTTPServer>(*setup, ui::HTTPLimits{}, logf);
  if (auto err = http->Adopt(std::move(listener)))
    return core::Wrap(fmt::format("listen on {}", opts.Listen), err);
  return {};
}

void Application::Serve(const core::Context& ctx) {
  Objects& o = *o_;
  o.serving = true;
  // The page, on a task of its own; its end wakes Wait.
  o.serveTask = std::jthread([&o] {
    core::Error err = o.http->Serve();
    {
      std::lock_guard l(o.serveMu);
      o.served = true;
      o.serveErr = err;
    }
    o.wake.Fire();
  });
  // The print loop, when a station is saved.
  if (o.store->HasConfig()) o.runner->Start();
  // The run token.
  std::tie(o.runCtx, o.runCancel) = core::WithCancel(ctx);
  o.wakeOnEnd = o.runCtx.OnDone([&o] { o.wake.Fire(); });
  // A redemption a previous run kept but never saved is finished now, off
  // the start's path; the stop cuts it short (it stays kept).
  auto [resumeCtx, resumeCancel] = core::WithCancel(o.runCtx);
  o.resumeCancel = resumeCancel;
  o.resumeTask =
      std::jthread([pairer = o.pairer.get(), resumeCtx = resumeCtx] { pairer->ResumePending(resumeCtx); });
  // The updater's schedule.
  if (o.updater) {
    o.updater->ManifestURL = [store = o.store, base = o.opts.APIBaseURL] {
      station::LoadResult l = store->Load();
      std::string origin = l.Kind == station::LoadKind::None ? base : l.Config.APIBaseURL;
      if (origin.empty()) origin = base;
      while (!origin.empty() && origin.back() == '/') origin.pop_back();
      return origin + std::string(kManifestPath);
    };
    o.updateTask = std::jthread([updater = o.updater.get(), runCtx = o.runCtx, runCancel = o.runCancel] {
      updater->Run(runCtx, [runCancel] { runCancel(update::ErrRestarting); });
    });
  }
  std::string address = "http://" + o.opts.Listen + "/";
  core::Logf(o.logf, "setup page at {}", address);
  if (o.opts.Ready) o.opts.Ready(address);
}

void Application::Wait() {
  Objects& o = *o_;
  o.wake.Wait(core::Context::Background());
  std::lock_guard l(o.serveMu);
  if (o.served)
    core::Logf(o.logf, "setup page stopped: {}", o.serveErr ? o.serveErr.Text() : std::string("closed"));
}

core::Error Application::ShutDown() {
  Objects& o = *o_;
  if (!o.serving || o.shutDown) return {};  // nothing runs
  o.shutDown = true;
  core::LogFunc logf = o.logf;
  core::Logf(logf, "stopping");
  o.setup->Close();
  o.coordinator->Stop();
  if (o.http->Shutdown(kHTTPShutdown)) o.http->Close();
  o.stopPairing();
  o.resumeCancel();
  o.resumeTask.join();  // before the loop stops: a finished redemption starts it
  auto loopDone = o.runner->Stop();
  bool loopStopped = loopDone->WaitFor(core::Context::Background(), kRunnerStop);
  if (!loopStopped) core::Logf(logf, "station loop did not stop within {}s", kRunnerStop.count());
  core::Logf(logf, "stopped");

  core::Error cause = o.runCtx.Cause();
  bool restarting = core::Is(cause, update::ErrRestarting);
  o.runCancel();
  o.wakeOnEnd.Release();
  if (o.updateTask.joinable()) o.updateTask.join();
  o.serveTask.join();
  // A handler past its point of no return (a pairing whose code was
  // redeemed) ends here, after the server's shutdown let it run on; it may
  // have started the loop again, which stops like the first time.
  o.http.reset();
  if (loopStopped) loopStopped = o.runner->Stop()->WaitFor(core::Context::Background(), kRunnerStop);
  if (!loopStopped) {
    // The loop still runs past its limit: what it uses stays alive until it
    // ends, on a task of its own, while this run returns.
    std::thread([runner = o.runner, store = o.store, lan = o.lan, clients = o.clients,
                 runnerAPI = o.runnerAPI, scanner = o.scanner, recent = o.recent, loopDone] {
      loopDone->Wait(core::Context::Background());
    }).detach();
  }
  {
    std::lock_guard l(o.serveMu);
    if (o.serveErr) return o.serveErr;
  }
  if (restarting) return cause;
  return {};
}

core::Error Run(const core::Context& ctx, Options opts) {
  auto app = Application::Build(std::move(opts));
  if (!app) return app.error();
  (*app)->Serve(ctx);
  (*app)->Wait();
  return (*app)->ShutDown();
}

core::Error BootUpdate(const std::string& configPath, const std::string& version) {
  auto path = configOrDefault(configPath);
  if (!path) return path.error();
  auto exe = programPath();
  if (!exe) return exe.error();
  auto made = logging::New(platform::DirOf(*path));
  LogScope scope{made.Log};
  update::Updater u;
  u.Version = version;
  u.Exe = *exe;
  u.StateDir = platform::DirOf(*path);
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
    return core::New(fmt::format("{} is not a previous build; only QuorvelRudovovov.old{} rolls back",
                                 platform::BaseOf(*exe), platform::ExeSuffix()));
  }
  auto made = logging::New(platform::DirOf(*path));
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
  u.StateDir = platform::DirOf(*path);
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
