// The Windows service manager against the system's own (Wine's, in CI):
// a service created, configured, read back through the API, updated and
// deleted; its event source's registry key; the rollback task made and
// deleted through schtasks. Wine's task scheduler registers tasks but runs
// no event-triggered ones, so the task's trigger is checked as text.
#ifdef _WIN32

#include <windows.h>
#include <shellapi.h>
#include <winsvc.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/platform/windows/scm.h"
#include "tests/support/expect_ok.h"

namespace platform {
namespace {

std::wstring wide(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string utf8(const std::wstring& w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// How Windows programs split a command line.
std::vector<std::string> splitCommandLine(const std::string& line) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(wide(line).c_str(), &argc);
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) out.push_back(utf8(argv[i]));
  LocalFree(argv);
  return out;
}

TEST(QuoteArg, QuotesAsWindowsProgramsSplitTheirCommandLine) {
  struct Case {
    const char* name;
    std::string arg;
    std::string want;
  } cases[] = {
      {"plain", "--listen=127.0.0.1:47380", "--listen=127.0.0.1:47380"},
      {"empty", "", "\"\""},
      {"space", "--config=C:\\mi tienda\\config.json", "\"--config=C:\\mi tienda\\config.json\""},
      {"tab", "a\tb", "\"a\tb\""},
      {"quote", "a\"b", "\"a\\\"b\""},
      {"backslashes before a quote", "a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
      {"backslash at the end", "C:\\mi carpeta\\", "\"C:\\mi carpeta\\\\\""},
      {"plain backslashes", "C:\\ProgramData\\x", "C:\\ProgramData\\x"},
      {"accented", "--config=C:\\año\\config.json", "--config=C:\\año\\config.json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteArg(c.arg), c.want) << c.name;
    // The program and one argument, split back by the system.
    auto split =
        splitCommandLine(BinaryPath("C:\\Program Files\\Quorvel\\Rudovovov\\QuorvelRudovovov.exe", {c.arg}));
    ASSERT_EQ(split.size(), 2u) << c.name;
    EXPECT_EQ(split[0], "C:\\Program Files\\Quorvel\\Rudovovov\\QuorvelRudovovov.exe") << c.name;
    EXPECT_EQ(split[1], c.arg) << c.name;
  }
}

// A name of this run, so runs at once never meet.
std::string unique(const std::string& base) { return base + std::to_string(GetCurrentProcessId()); }

ServiceDefinition testService(std::vector<std::string> args) {
  return {.Name = unique("QuorvelRudovovovTest"),
          .DisplayName = unique("Quorvel Rudovovov Test "),
          .Description = "Imprime en la impresora de la cocina los pedidos que llegan a Quorvel.",
          .Program = "C:\\Program Files\\Quorvel\\Rudovovov\\QuorvelRudovovov.exe",
          .Args = std::move(args)};
}

// Reads a service's configuration through the API.
class ServiceReader {
 public:
  explicit ServiceReader(const std::string& name) {
    m_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (m_) s_ = OpenServiceW(m_, wide(name).c_str(), SERVICE_QUERY_CONFIG);
  }
  ~ServiceReader() {
    if (s_) CloseServiceHandle(s_);
    if (m_) CloseServiceHandle(m_);
  }
  bool ok() const { return s_ != nullptr; }
  // QUERY_SERVICE_CONFIGW in its buffer.
  std::vector<char> config() {
    DWORD need = 0;
    QueryServiceConfigW(s_, nullptr, 0, &need);
    std::vector<char> buf(need);
    if (!QueryServiceConfigW(s_, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data()), need, &need))
      buf.clear();
    return buf;
  }
  // One QueryServiceConfig2W level in its buffer; empty when it fails.
  std::vector<char> config2(DWORD level) {
    DWORD need = 0;
    QueryServiceConfig2W(s_, level, nullptr, 0, &need);
    std::vector<char> buf(need ? need : 64);
    if (!QueryServiceConfig2W(s_, level, reinterpret_cast<BYTE*>(buf.data()), static_cast<DWORD>(buf.size()),
                              &need)) {
      lastError = GetLastError();
      buf.clear();
    }
    return buf;
  }
  DWORD lastError = 0;

 private:
  SC_HANDLE m_ = nullptr;
  SC_HANDLE s_ = nullptr;
};

class ScmTest : public ::testing::Test {
 protected:
  void TearDown() override { (void)scm.Remove(def.Name); }
  Scm scm;
  ServiceDefinition def =
      testService({"--listen=127.0.0.1:47381", "--config=C:\\ProgramData\\mi tienda\\config.json"});
};

TEST_F(ScmTest, InstallCreatesTheServiceAsConfiguredAndReadsItBack) {
  auto before = scm.Installed(def);
  ASSERT_TRUE(before) << before.error().Text();
  EXPECT_EQ(*before, Installation::Missing);

  ASSERT_OK(scm.Install(def));
  ServiceReader r(def.Name);
  ASSERT_TRUE(r.ok());
  auto buf = r.config();
  ASSERT_FALSE(buf.empty());
  auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  EXPECT_EQ(cfg->dwServiceType & ~SERVICE_INTERACTIVE_PROCESS, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(cfg->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(cfg->dwErrorControl, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
  EXPECT_EQ(utf8(cfg->lpBinaryPathName),
            "\"C:\\Program Files\\Quorvel\\Rudovovov\\QuorvelRudovovov.exe\" --listen=127.0.0.1:47381 "
            "\"--config=C:\\ProgramData\\mi tienda\\config.json\"");
  EXPECT_EQ(utf8(cfg->lpDisplayName), def.DisplayName);
  EXPECT_EQ(utf8(cfg->lpServiceStartName), "LocalSystem");

  auto desc = r.config2(SERVICE_CONFIG_DESCRIPTION);
  ASSERT_FALSE(desc.empty()) << r.lastError;
  EXPECT_EQ(utf8(reinterpret_cast<SERVICE_DESCRIPTIONW*>(desc.data())->lpDescription), def.Description);

  // Wine's manager has neither the delayed start nor the failure-actions
  // flag: it refuses those levels both ways ("invalid level"), and Install
  // goes on without them. Where a manager has them, they are on (and on
  // Windows the recovery actions read back as set).
  auto delayed = r.config2(SERVICE_CONFIG_DELAYED_AUTO_START_INFO);
  if (delayed.empty()) {
    EXPECT_EQ(r.lastError, static_cast<DWORD>(ERROR_INVALID_LEVEL));
  } else {
    EXPECT_TRUE(reinterpret_cast<SERVICE_DELAYED_AUTO_START_INFO*>(delayed.data())->fDelayedAutostart);
  }

  // A shutdown of the computer waits for the orderly stop.
  auto preshutdown = r.config2(SERVICE_CONFIG_PRESHUTDOWN_INFO);
  if (preshutdown.empty()) {
    EXPECT_EQ(r.lastError, static_cast<DWORD>(ERROR_INVALID_LEVEL));
  } else {
    EXPECT_EQ(reinterpret_cast<SERVICE_PRESHUTDOWN_INFO*>(preshutdown.data())->dwPreshutdownTimeout, 90000u);
  }

  // Wine takes the recovery actions but cannot give them back.
  auto failure = r.config2(SERVICE_CONFIG_FAILURE_ACTIONS);
  if (failure.empty()) {
    EXPECT_EQ(r.lastError, static_cast<DWORD>(ERROR_INVALID_LEVEL));
  } else {
    auto* fa = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(failure.data());
    EXPECT_EQ(fa->dwResetPeriod, 86400u);
    ASSERT_EQ(fa->cActions, 3u);
    const DWORD delays[] = {5000, 10000, 30000};
    for (DWORD i = 0; i < 3; ++i) {
      EXPECT_EQ(fa->lpsaActions[i].Type, SC_ACTION_RESTART) << i;
      EXPECT_EQ(fa->lpsaActions[i].Delay, delays[i]) << i;
    }
  }

  auto flag = r.config2(SERVICE_CONFIG_FAILURE_ACTIONS_FLAG);
  if (flag.empty()) {
    EXPECT_EQ(r.lastError, static_cast<DWORD>(ERROR_INVALID_LEVEL));
  } else {
    EXPECT_TRUE(
        reinterpret_cast<SERVICE_FAILURE_ACTIONS_FLAG*>(flag.data())->fFailureActionsOnNonCrashFailures);
  }

  auto st = scm.Status(def.Name);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(st->Exists);
  EXPECT_EQ(st->State, ServiceState::Stopped);
}

TEST_F(ScmTest, InstalledComparesTheCommandLineIgnoringCaseAndInstallUpdatesIt) {
  ASSERT_OK(scm.Install(def));
  ServiceDefinition upper = def;
  upper.Program = "C:\\PROGRAM FILES\\Quorvel\\Rudovovov\\QuorvelRudovovov.EXE";
  ServiceDefinition other = def;
  other.Args = {"--listen=127.0.0.1:47390"};
  struct Case {
    const char* name;
    const ServiceDefinition& def;
    Installation want;
  } cases[] = {
      {"same", def, Installation::Same},
      {"same path in other letters", upper, Installation::Same},
      {"other arguments", other, Installation::Different},
  };
  for (const auto& c : cases) {
    auto got = scm.Installed(c.def);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }

  // Installing again with other arguments rewrites the command line.
  ASSERT_OK(scm.Install(other));
  EXPECT_EQ(*scm.Installed(other), Installation::Same);
  ServiceReader r(def.Name);
  auto buf = r.config();
  ASSERT_FALSE(buf.empty());
  EXPECT_EQ(utf8(reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data())->lpBinaryPathName),
            "\"C:\\Program Files\\Quorvel\\Rudovovov\\QuorvelRudovovov.exe\" --listen=127.0.0.1:47390");
}

TEST_F(ScmTest, TheEventSourceIsRegisteredAndGoesWithTheService) {
  ASSERT_OK(scm.Install(def));
  const std::wstring key = wide(EventSourceKey(def.Name));
  wchar_t file[MAX_PATH] = {};
  DWORD size = sizeof file, type = 0;
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"EventMessageFile",
                         RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &type, file, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));
  EXPECT_EQ(utf8(file), "%SystemRoot%\\System32\\EventCreate.exe");
  DWORD types = 0;
  size = sizeof types;
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"TypesSupported", RRF_RT_REG_DWORD, nullptr,
                         &types, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(types, 7u);

  ASSERT_OK(scm.Remove(def.Name));
  auto st = scm.Status(def.Name);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_FALSE(st->Exists);
  EXPECT_EQ(*scm.Installed(def), Installation::Missing);
  HKEY gone = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
  // Removing what is not there is no error.
  EXPECT_OK(scm.Remove(def.Name));
}

// A start whose program is missing fails at the request, with the system's
// reason; stopping a stopped service is no error.
TEST_F(ScmTest, StartAndStopThroughTheManager) {
  ASSERT_OK(scm.Install(def));
  core::Error err = scm.Start(def.Name);
  EXPECT_TRUE(err);
  EXPECT_EQ(scm.Status(def.Name)->State, ServiceState::Stopped);
  EXPECT_OK(scm.Stop(def.Name));
  EXPECT_TRUE(scm.Start("QuorvelRudovovovNoSuchService"));
}

RollbackDefinition testRollback() {
  return {
      .Name = unique("\\Quorvel\\Rudovovov rollback test "),
      .Description = "Vuelve a la versión anterior de Quorvel Rudovovov cuando una actualización no arranca.",
      .Service = "QuorvelRudovovov",
      .ServiceDisplayName = "Quorvel Rudovovov",
      .Program = "C:\\Program Files\\Quorvel\\Rudovovov\\QuorvelRudovovov.old.exe",
      .Args = {"recover-update", "--config=C:\\mi tienda\\config.json"}};
}

TEST(RollbackTaskXML, RunsThePreviousBuildOnTheServicesStartFailure) {
  std::string xml = RollbackTaskXML(testRollback());
  EXPECT_THAT(xml, ::testing::StartsWith("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<Task version=\"1.2\" "
                                         "xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">"))
      << xml;
  for (const char* part : {
           "<Description>Vuelve a la versión anterior de Quorvel Rudovovov cuando una actualización no "
           "arranca.</Description>",
           "<Subscription>&#60;QueryList&#62;&#60;Query Id=&#34;0&#34; Path=&#34;System&#34;&#62;&#60;Select "
           "Path=&#34;System&#34;&#62;*[System[Provider[@Name=&#39;Service Control Manager&#39;] and "
           "EventID=7000]] and *[EventData[Data[@Name=&#39;param1&#39;]=&#39;Quorvel "
           "Rudovovov&#39;]]&#60;/Select&#62;&#60;/Query&#62;&#60;/QueryList&#62;</Subscription>",
           "<Principal id=\"System\">\n      <UserId>S-1-5-18</UserId>\n      "
           "<RunLevel>HighestAvailable</RunLevel>",
           "<MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>",
           "<ExecutionTimeLimit>PT10M</ExecutionTimeLimit>",
           "<Priority>7</Priority>",
           "<Actions Context=\"System\">",
           "<Command>C:\\Program Files\\Quorvel\\Rudovovov\\QuorvelRudovovov.old.exe</Command>",
           "<Arguments>recover-update &#34;--config=C:\\mi tienda\\config.json&#34;</Arguments>",
       }) {
    EXPECT_THAT(xml, ::testing::HasSubstr(part)) << part << "\nin\n" << xml;
  }
  RollbackDefinition bare = testRollback();
  bare.Args = {"recover-update"};
  EXPECT_THAT(RollbackTaskXML(bare), ::testing::HasSubstr("<Arguments>recover-update</Arguments>"));
}

// Starts the Task Scheduler service: always running on Windows, started
// on demand under Wine, whose manager refuses starts for a moment while it
// starts its automatic services ("database locked").
::testing::AssertionResult taskSchedulerRunning() {
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!m) return ::testing::AssertionFailure() << "OpenSCManager: " << GetLastError();
  SC_HANDLE s = OpenServiceW(m, L"Schedule", SERVICE_START | SERVICE_QUERY_STATUS);
  CloseServiceHandle(m);
  if (!s) return ::testing::AssertionFailure() << "OpenService Schedule: " << GetLastError();
  DWORD err = 0;
  for (int i = 0; i < 200; ++i) {  // up to 20 s
    SERVICE_STATUS st{};
    if (QueryServiceStatus(s, &st) && st.dwCurrentState == SERVICE_RUNNING) {
      CloseServiceHandle(s);
      return ::testing::AssertionSuccess();
    }
    if (!StartServiceW(s, 0, nullptr)) err = GetLastError();
    Sleep(100);
  }
  CloseServiceHandle(s);
  return ::testing::AssertionFailure() << "the Task Scheduler did not start: " << err;
}

TEST(RollbackTaskXML, TheDocumentIsWrittenInUtf16AfterAByteOrderMark) {
  const std::string xml = RollbackTaskXML(testRollback());
  auto path = WriteTaskDocument(xml);
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_THAT(*path,
              ::testing::AllOf(::testing::HasSubstr("quorvel-rollback-"), ::testing::EndsWith(".xml")));
  std::ifstream in(std::filesystem::path(wide(*path)), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  in.close();
  DeleteFileW(wide(*path).c_str());
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0xFE);
  std::wstring text(reinterpret_cast<const wchar_t*>(bytes.data() + 2), (bytes.size() - 2) / 2);
  EXPECT_EQ(utf8(text), xml) << "accented letters too";
}

// The task documents in the temporary folder.
std::set<std::string> taskDocuments() {
  wchar_t tmp[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, tmp);
  std::set<std::string> names;
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW((std::wstring(tmp, n) + L"quorvel-rollback-*.xml").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    names.insert(utf8(found.cFileName));
  } while (FindNextFileW(h, &found));
  FindClose(h);
  return names;
}

// The task as Wine's schtasks registers it: a file in the system's task
// folder. Its trigger never fires under Wine.
TEST(ScmRollback, TheTaskIsCreatedOnceThroughSchtasksAndDeleted) {
  ASSERT_TRUE(taskSchedulerRunning());
  Scm scm;
  RollbackDefinition def = testRollback();
  wchar_t sys[MAX_PATH];
  UINT n = GetSystemDirectoryW(sys, MAX_PATH);
  ASSERT_GT(n, 0u);
  const std::wstring taskFile = std::wstring(sys, n) + L"\\Tasks" + wide(def.Name);

  const auto documentsBefore = taskDocuments();
  ASSERT_OK(scm.InstallRollback(def));
  ASSERT_OK(scm.InstallRollback(def)) << "a second create replaces the first";
  EXPECT_NE(GetFileAttributesW(taskFile.c_str()), INVALID_FILE_ATTRIBUTES) << utf8(taskFile);
  EXPECT_EQ(taskDocuments(), documentsBefore) << "the temporary documents are gone";

  ASSERT_OK(scm.RemoveRollback(def));
  EXPECT_EQ(GetFileAttributesW(taskFile.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_OK(scm.RemoveRollback(def)) << "deleting a task that is not there";
}

}  // namespace
}  // namespace platform

#endif  // _WIN32
