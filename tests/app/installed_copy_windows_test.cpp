// The program as a shop gets it: "install" copies it into Program Files and
// makes the real service (Wine's own service manager), the service runs the
// installed copy, which serves its page, pairs and prints; "uninstall
// --purge" from the installed copy then takes it all away. It changes the
// Wine prefix's Program Files and services, so it runs only in a fresh
// prefix of its own: tests/windows/installed_copy.sh (CTest
// windows_installed_copy) starts it there and checks the prefix afterwards.
// Windows only: the Linux build compiles it empty.
#ifdef _WIN32

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/core/text.h"
#include "src/platform/windows/folders.h"
#include "src/platform/windows/utf16.h"
#include "src/service/names.h"
#include "tests/app/page.h"
#include "tests/app/program.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"
#include "tools/escpos-printer-sim/escpos_sim.h"
#include "tools/fake-ordering-service/fake_service.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using apptest::Page;
using apptest::Program;
using nlohmann::json;
using testsupport::Eventually;

struct Sc {
  SC_HANDLE h;
  ~Sc() {
    if (h) CloseServiceHandle(h);
  }
};

// The installed service's command line and the path of the process it
// runs; empty when the service is missing or not running.
struct Installed {
  std::string commandLine, process;
  DWORD openError = 0;
};

Installed queryService() {
  Installed out;
  Sc m{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (!m.h) return out;
  Sc s{OpenServiceW(m.h, platform::win::Widen(service::kName).c_str(),
                    SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS)};
  if (!s.h) {
    out.openError = GetLastError();
    return out;
  }
  DWORD need = 0;
  QueryServiceConfigW(s.h, nullptr, 0, &need);
  std::vector<unsigned char> buf(need);
  auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (need && QueryServiceConfigW(s.h, cfg, need, &need))
    out.commandLine = platform::win::Narrow(cfg->lpBinaryPathName);
  SERVICE_STATUS_PROCESS st{};
  if (QueryServiceStatusEx(s.h, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &need) &&
      st.dwCurrentState == SERVICE_RUNNING && st.dwProcessId) {
    HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, st.dwProcessId);
    if (p) {
      wchar_t path[MAX_PATH * 2];
      DWORD n = MAX_PATH * 2;
      if (QueryFullProcessImageNameW(p, 0, path, &n))
        out.process = platform::win::Narrow(std::wstring(path, n));
      CloseHandle(p);
    }
  }
  return out;
}

TEST(InstalledCopy, InstallServePairPrintThenUninstallFromTheInstalledCopy) {
  const char* fresh = std::getenv("QR_FRESH_WINE_PREFIX");
  if (!fresh || std::string(fresh) != "1")
    GTEST_SKIP()
        << "installs the real service: runs in a fresh Wine prefix (tests/windows/installed_copy.sh)";
  fake::Service svc;
  ASSERT_EQ(svc.Start(), "");
  auto sim = escpos::Simulator::Start(escpos::SimOptions{});
  ASSERT_TRUE(sim.has_value());
  testsupport::TempDir dir{"qr-installed"};
  const int port = apptest::freePort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);

  // What the elevated copy runs; Wine's processes are elevated.
  Program install(dir.path, "install");
  ASSERT_TRUE(install.Start(apptest::programPath(), {"install", "--api", svc.URL(), "--listen", listen}));
  ASSERT_EQ(install.Wait(180s), 0) << install.Out() << install.Err();

  auto programs = platform::win::ProgramFilesFolder();
  ASSERT_TRUE(programs) << programs.error().Text();
  const std::string exe = *programs + "\\Quorvel\\Rudovovov\\QuorvelRudovovov.exe";
  ASSERT_TRUE(fs::exists(fs::path(platform::win::Widen(exe)))) << exe;
  EXPECT_EQ(apptest::readFile(fs::path(platform::win::Widen(exe))),
            apptest::readFile(apptest::programPath()));

  // The service runs the installed copy, nothing of the build folder
  // (either separator: Windows reads both).
  Installed svcNow = queryService();
  std::string line = core::ToLower(svcNow.commandLine);
  std::replace(line.begin(), line.end(), '/', '\\');
  EXPECT_THAT(line, ::testing::AnyOf(::testing::StartsWith(core::ToLower("\"" + exe + "\"")),
                                     ::testing::StartsWith(core::ToLower(exe))))
      << svcNow.commandLine;
  EXPECT_THAT(svcNow.commandLine, ::testing::Not(::testing::HasSubstr("build-win"))) << svcNow.commandLine;
  EXPECT_TRUE(core::EqualFold(svcNow.process, exe)) << svcNow.process;

  Page page(port);
  json state;
  ASSERT_TRUE(Eventually([&] { return (state = page.Get("/api/state")).is_object(); }, 60s, 200ms));
  EXPECT_EQ(state["paired"], false) << state.dump();
  int status = 0;
  json manual = page.Post("/api/printers/manual", {{"address", (*sim)->Address()}}, &status);
  ASSERT_EQ(status, 200) << manual.dump();
  json paired = page.Post(
      "/api/pair", {{"code", svc.IssueCode()}, {"printerId", manual["printer"]["id"]}, {"paperWidthMm", 0}},
      &status);
  ASSERT_EQ(status, 200) << paired.dump();
  ASSERT_TRUE((*sim)->WaitTickets(1, 60s)) << "the pairing test ticket";
  auto stations = svc.Stations();
  ASSERT_EQ(stations.size(), 1u);
  const std::string stationID = stations[0].ID;
  svc.SetNextPoll(stationID, 200);
  fake::NewJob order;
  order.ShortCode = "B7";
  const std::string job = svc.Enqueue(order);
  ASSERT_TRUE(Eventually([&] { return !svc.Outcomes().empty(); }, 60s, 50ms));
  EXPECT_EQ(svc.Outcomes()[0].JobID, job);
  EXPECT_EQ(svc.Outcomes()[0].Result, "printed");
  EXPECT_TRUE((*sim)->WaitTickets(2, 60s));

  // Uninstalled from the installed copy itself: its own running file goes
  // aside (deleted at the next restart), the rest at once.
  Program uninstall(dir.path, "uninstall");
  ASSERT_TRUE(uninstall.Start(exe, {"uninstall", "--purge"}));
  ASSERT_EQ(uninstall.Wait(180s), 0) << uninstall.Out() << uninstall.Err();
  EXPECT_EQ(uninstall.Out(), "Quorvel Rudovovov was uninstalled.\n");
  EXPECT_TRUE(svc.Station(stationID)->Unlinked) << "the purge unlinks the station";
  EXPECT_EQ(queryService().openError, static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_FALSE(fs::exists(fs::path(platform::win::Widen(exe))));
  EXPECT_FALSE(fs::exists(fs::path(platform::win::Widen(*programs + "\\Quorvel")))) << "emptied folders go";
}

}  // namespace

#endif  // _WIN32
