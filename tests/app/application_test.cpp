// The application run as tests build it (with parts of their own) and as
// the program runs it: the parts given are the ones used, and the process
// keeps its memory out of core dumps and stops in order on every stop signal.
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/app/run.h"
#include "src/core/json.h"
#include "src/platform/folders.h"
#include "src/platform/sealer.h"
#include "src/station/state/store.h"
#include "tests/app/program.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Points the system's folders (the machine sealer's secret among them) at a
// folder of the test's while it lives, so a run that falls back to the real
// parts never writes the real system.
struct FakeSystem {
  testsupport::TempDir root{"qr-fakeroot"};
  testsupport::ScopedEnv env{platform::kRootVariable, root.path.string()};
};

TEST(ApplicationBuild, UsesTheSealerItIsGiven) {
  FakeSystem system;
  testsupport::TempDir dir("qr-build");
  auto sealer = std::make_shared<platform::MemorySealer>();
  // A station saved with a token that only this sealer opens.
  const std::string sealed = sealer->Seal("token-saved");
  const std::string config = dir.File("config.json");
  std::ofstream(config) << core::OrderedJson{
      {"version", 1},
      {"apiBaseUrl", "http://127.0.0.1:9"},
      {"stationId", "st-1"},
      {"storeId", "store-1"},
      {"stationToken", sealed},
      {"printer", {{"transport", "lan"}, {"address", "127.0.0.1:9100"}, {"name", "Cocina"}, {"paperWidthMm", 80}}},
  }.dump(2);

  auto listener = net::TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().Text();
  app::Options opts;
  opts.APIBaseURL = "http://127.0.0.1:9";
  opts.Listen = "127.0.0.1:" + std::to_string((*listener)->Port());
  opts.ConfigPath = config;
  opts.Version = "1.0.0";
  auto built = app::Application::Build(opts, {.Sealer = sealer, .Listener = std::move(*listener)});
  ASSERT_TRUE(built) << built.error().Text();
  station::Store& store = (*built)->store();

  station::LoadResult loaded = store.Load();
  ASSERT_EQ(loaded.Kind, station::LoadKind::Loaded)
      << "the saved token did not open: another sealer was used\n"
      << apptest::readFile(dir.File("quorvel-rudovovov.log"));
  EXPECT_EQ(loaded.Config.StationToken, "token-saved");

  // A new token is sealed by it too, and nothing of the machine's sealer
  // appears on the system.
  station::StationConfig next = loaded.Config;
  next.StationToken = "token-new";
  ASSERT_FALSE(store.Save(next));
  auto doc = core::OrderedJson::parse(apptest::readFile(config));
  const platform::Opened opened = sealer->Open(doc.value("stationToken", ""));
  EXPECT_EQ(opened.Kind, platform::OpenedKind::Opened);
  EXPECT_EQ(opened.Value, "token-new");
#ifndef _WIN32
  EXPECT_FALSE(fs::exists(platform::MachineSealKeyPath())) << platform::MachineSealKeyPath();
#endif
}

#ifndef _WIN32
// The process as it runs: not dumpable (no core file; its /proc files, the
// memory among them, belong to root alone even though it runs as an
// ordinary user), and each of the signals a console run may get (systemd's
// stop, Ctrl+C, the terminal hanging up) ends it in order.
TEST(RunProcess, NotDumpableAndEveryStopSignalEndsItInOrder) {
  testsupport::TempDir dir("qr-signals");
  // An ordinary user's run: as root, the program is started as uid 4242.
  std::vector<std::string> asUser;
  if (geteuid() == 0) {
    ASSERT_EQ(chown(dir.path.c_str(), 4242, 4242), 0);
    asUser = {"--reuid=4242", "--regid=4242", "--clear-groups", apptest::programPath()};
  }
  struct Case {
    const char* name;
    int sig;
  } cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
  for (const auto& c : cases) {
    const std::string listen = "127.0.0.1:" + std::to_string(apptest::freePort());
    apptest::Program prog(dir.path, c.name);
    std::vector<std::string> args = asUser;
    for (std::string a : {"run", "--api", "http://127.0.0.1:9", "--listen", listen.c_str(), "--config"})
      args.push_back(a);
    args.push_back(dir.File(std::string(c.name) + "/config.json"));
    ASSERT_TRUE(prog.Start(asUser.empty() ? apptest::programPath() : "/usr/bin/setpriv", args));
    ASSERT_TRUE(prog.WaitOut("setup page at http://" + listen + "/")) << prog.Out() << prog.Err();

    const std::string proc = "/proc/" + std::to_string(prog.Pid()) + "/status";
    const std::string status = apptest::readFile(proc);
    const uid_t user = asUser.empty() ? geteuid() : 4242;
    EXPECT_THAT(status, ::testing::HasSubstr(fmt::format("\nUid:\t{0}\t{0}\t", user))) << status;
    struct stat st {};
    ASSERT_EQ(stat(proc.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << c.name << ": a dumpable process owns its /proc files";

    prog.Signal(c.sig);
    EXPECT_EQ(prog.Wait(30s), 0) << c.name << ": " << prog.Err();
    const std::string out = prog.Out();
    const auto stopping = out.find("stopping\n"), stopped = out.find("stopped\n");
    ASSERT_NE(stopping, std::string::npos) << c.name << "\n" << out;
    ASSERT_NE(stopped, std::string::npos) << c.name << "\n" << out;
    EXPECT_LT(stopping, stopped) << c.name;
  }
}
#endif

}  // namespace
