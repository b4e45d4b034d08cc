// The service host on Windows against the system's service manager (Wine's
// in CI): this test program, installed as a service, runs under the
// dispatcher and reports its phases, the manager's stop request reaches it,
// and its exit code reaches the manager. "--service-host-helper" as the
// first argument makes the program that service, before main runs.
#ifdef _WIN32

#include <windows.h>
#include <shellapi.h>
#include <winsvc.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/platform/service_host.h"
#include "src/platform/windows/scm.h"
#include "tests/support/expect_ok.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

std::string utf8(const std::wstring& w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// The helper service: "serve <report file> <release event>" tells on the
// report file whether the manager started it, runs until the manager's
// stop, reports stopping with a 25 s hint and ends (code 0) once the test
// sets the release event; "fail" ends with code 1 right after running.
int helper(const std::vector<std::wstring>& args) {
  const std::wstring mode = args.size() > 2 ? args[2] : L"";
  return RunAsService([&] {
    ServiceReporter& r = ManagerReporter();
    (void)r.Report({.Now = ServiceReport::Phase::Starting});
    if (mode == L"fail") {
      (void)r.Report({.Now = ServiceReport::Phase::Running});
      (void)r.Report({.Now = ServiceReport::Phase::Stopped, .Failed = true});
      return 1;
    }
    if (args.size() < 5) return 2;
    std::ofstream(std::filesystem::path(args[3]))
        << (StartedByServiceManager() ? "by the manager" : "by hand");
    HANDLE stopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    StopRequests stops(StopFrom::ServiceManager, [stopped] { SetEvent(stopped); });
    (void)r.Report({.Now = ServiceReport::Phase::Running});
    WaitForSingleObject(stopped, 60'000);
    (void)r.Report({.Now = ServiceReport::Phase::Stopping, .WaitHint = 25'000ms});
    HANDLE release = OpenEventW(SYNCHRONIZE, FALSE, args[4].c_str());
    if (release) WaitForSingleObject(release, 30'000);
    return 0;
  });
}

[[maybe_unused]] const bool kHelperRan = [] {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::wstring> args(argv, argv + argc);
  LocalFree(argv);
  if (args.size() < 2 || args[1] != L"--service-host-helper") return false;
  ExitProcess(static_cast<UINT>(helper(args)));
  return true;
}();

std::string selfPath() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return utf8(std::wstring(buf, n));
}

class ServiceHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(m_, nullptr);
  }
  void TearDown() override {
    if (s_) CloseServiceHandle(s_);
    if (m_) CloseServiceHandle(m_);
    (void)scm.Stop(name);
    (void)scm.Remove(name);
  }
  void install(std::vector<std::string> args) {
    args.insert(args.begin(), "--service-host-helper");
    ASSERT_OK(scm.Install({.Name = name,
                           .DisplayName = name,
                           .Description = "service host test",
                           .Program = selfPath(),
                           .Args = args}));
    s_ = OpenServiceW(
        m_, std::wstring(name.begin(), name.end()).c_str(),
        SERVICE_QUERY_STATUS | SERVICE_INTERROGATE | SERVICE_PAUSE_CONTINUE | SERVICE_CHANGE_CONFIG);
    ASSERT_NE(s_, nullptr);
    // Started by hand only: one left behind by a killed run never starts
    // with the next Wine session.
    ASSERT_TRUE(ChangeServiceConfigW(s_, SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_NO_CHANGE, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
        << GetLastError();
  }
  // The status once the service is in state, or the last one seen after 30 s.
  SERVICE_STATUS waitFor(DWORD state) {
    SERVICE_STATUS st{};
    for (int i = 0; i < 300; ++i) {
      if (QueryServiceStatus(s_, &st) && st.dwCurrentState == state) break;
      Sleep(100);
    }
    return st;
  }

  std::string name = "QuorvelRudovovovHostTest" + std::to_string(GetCurrentProcessId());
  Scm scm;
  SC_HANDLE m_ = nullptr;
  SC_HANDLE s_ = nullptr;
};

TEST_F(ServiceHostTest, ReportsItsPhasesAndStopsOnTheManagersRequest) {
  const std::filesystem::path report =
      std::filesystem::temp_directory_path() / ("qr host report " + std::to_string(GetCurrentProcessId()));
  const std::wstring releaseName = L"qr-host-release-" + std::to_wstring(GetCurrentProcessId());
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, releaseName.c_str());
  ASSERT_NE(release, nullptr);
  install({"serve", utf8(report.wstring()), utf8(releaseName)});
  ASSERT_OK(scm.Start(name));

  SERVICE_STATUS st = waitFor(SERVICE_RUNNING);
  ASSERT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(st.dwControlsAccepted,
            static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PRESHUTDOWN | SERVICE_ACCEPT_SHUTDOWN));
  // Interrogate answers the status as it is; a pause is not accepted.
  SERVICE_STATUS asked{};
  ASSERT_TRUE(ControlService(s_, SERVICE_CONTROL_INTERROGATE, &asked)) << GetLastError();
  EXPECT_EQ(asked.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_FALSE(ControlService(s_, SERVICE_CONTROL_PAUSE, &asked));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL));
  EXPECT_EQ(waitFor(SERVICE_RUNNING).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));

  ASSERT_OK(scm.Stop(name));
  st = waitFor(SERVICE_STOP_PENDING);
  EXPECT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
  EXPECT_EQ(st.dwWaitHint, 25'000u);
  SetEvent(release);
  st = waitFor(SERVICE_STOPPED);
  EXPECT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(st.dwWin32ExitCode, 0u);
  CloseHandle(release);

  std::ifstream in(report);
  std::string said((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(said, "by the manager");
  in.close();
  std::error_code ec;
  std::filesystem::remove(report, ec);
}

// Exit code 1 is what the manager's recovery actions answer.
TEST_F(ServiceHostTest, ABodyThatFailsStopsWithExitCodeOne) {
  install({"fail"});
  ASSERT_OK(scm.Start(name));
  SERVICE_STATUS st = waitFor(SERVICE_STOPPED);
  EXPECT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(st.dwWin32ExitCode, 1u);
}

TEST(ServiceHost, ATestRunIsNotTheServiceAndTheEventLogOpens) {
  EXPECT_FALSE(StartedByServiceManager());
  EXPECT_TRUE(ServiceManagerRunning());
  auto events = OpenEventLog("QuorvelRudovovovTest");
  ASSERT_NE(events, nullptr);
  events->Info("Quorvel Rudovovov started.");
  events->Error("Quorvel Rudovovov stopped: test");
  // Without a dispatcher the body runs here.
  EXPECT_EQ(RunAsService([] { return 7; }), 7);
}

}  // namespace
}  // namespace platform

#endif  // _WIN32
