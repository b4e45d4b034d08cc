// The systemd backend: the unit files it writes (systemd's quoting of Exec
// words, systemd's own checker on the units), and what it does to the
// system, against a fake root whose systemctl records its calls.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/platform/folders.h"
#include "src/platform/linux/systemd.h"
#include "tests/support/expect_ok.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

ServiceDefinition service(std::string program, std::vector<std::string> args) {
  return {.Name = "QuorvelRudovovov",
          .DisplayName = "Quorvel Rudovovov",
          .Description = "Imprime en la impresora de la cocina los pedidos que llegan a Quorvel.",
          .Program = std::move(program),
          .Args = std::move(args)};
}

RollbackDefinition rollback(std::string previous, const std::vector<std::string>& args) {
  std::vector<std::string> all{"recover-update"};
  all.insert(all.end(), args.begin(), args.end());
  return {
      .Name = "\\Quorvel\\Rudovovov rollback",
      .Description = "Vuelve a la versión anterior de Quorvel Rudovovov cuando una actualización no arranca.",
      .Service = "QuorvelRudovovov",
      .ServiceDisplayName = "Quorvel Rudovovov",
      .Program = std::move(previous),
      .Args = std::move(all)};
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(ExecQuote, QuotesBySystemdRules) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "--listen=127.0.0.1:47380", "--listen=127.0.0.1:47380"},
      {"empty", "", "\"\""},
      {"space", "--config=/srv/mi tienda/config.json", "\"--config=/srv/mi tienda/config.json\""},
      {"double quote", "a\"b", "\"a\\\"b\""},
      {"backslash", "a\\b", "\"a\\\\b\""},
      {"specifier", "50%", "50%%"},
      {"variable", "$HOME/x", "$$HOME/x"},
      {"single quote", "it's", "\"it's\""},
      {"separator", ";", "\";\""},
      {"newline", "a\nb", "\"a\\nb\""},
      {"control", std::string("a\x01", 2), "\"a\\x01\""},
      {"accented", "--config=/srv/año", "--config=/srv/año"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExecQuote(c.in), c.want) << c.name;
}

TEST(Units, ServiceUnitCarriesTheCommandAndTheRestartPolicy) {
  std::string u =
      ServiceUnit(service("/opt/Quorvel/Rudovovov/QuorvelRudovovov", {"--listen=127.0.0.1:47381"}));
  EXPECT_THAT(u, ::testing::HasSubstr(
                     "\nExecStart=/opt/Quorvel/Rudovovov/QuorvelRudovovov --listen=127.0.0.1:47381\n"));
  for (const char* line : {"Type=notify", "Restart=on-failure", "RestartSec=5", "After=network-online.target",
                           "Wants=network-online.target", "OnFailure=QuorvelRudovovov-rollback.service",
                           "SyslogIdentifier=QuorvelRudovovov", "WantedBy=multi-user.target", "LimitCORE=0",
                           "Description=Quorvel Rudovovov: Imprime en la impresora de la cocina los pedidos "
                           "que llegan a Quorvel."}) {
    EXPECT_THAT(u, ::testing::HasSubstr(std::string("\n") + line + "\n")) << line;
  }
}

TEST(Units, RollbackUnitRollsBackWhenItCanThenStartsTheServiceAgainAfterAPause) {
  std::string u = RollbackUnit(rollback("/opt/x/QuorvelRudovovov.old", {}));
  // In this order: the rollback (without arguments exactly "recover-update",
  // skipped when the previous build is missing), the pause, the failed state
  // cleared, the start.
  std::vector<std::string> lines = {"\nExecStart=-/opt/x/QuorvelRudovovov.old recover-update\n",
                                    "\nExecStart=sleep 240\n",
                                    "\nExecStart=-systemctl reset-failed QuorvelRudovovov.service\n",
                                    "\nExecStart=-systemctl --no-block start QuorvelRudovovov.service\n"};
  size_t at = 0;
  for (const auto& l : lines) {
    auto found = u.find(l, at);
    ASSERT_NE(found, std::string::npos) << l << " in\n" << u;
    at = found + 1;
  }
  // The pause and the rollback fit in the unit's own limit.
  EXPECT_LT(kRetryPauseSec + 2 * 60, kRollbackTimeoutSec);
}

// systemd-analyze verify loads the units as systemd would: syntax, known
// settings, and that the programs they run exist and are executable.
TEST(Units, GeneratedUnitsPassSystemdVerify) {
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "systemd-analyze is missing";
  testsupport::TempDir dir("qr-units");
  auto prog = dir.path / "opt dir" / "QuorvelRudovovov";
  fs::create_directories(prog.parent_path());
  for (const auto& p : {prog, fs::path(prog.string() + ".old")}) {
    std::ofstream(p) << "#!/bin/sh\nexit 0\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  std::vector<std::string> args{"--api=https://print.quorvel.example", "--config=/srv/mi tienda/50%/$x.json",
                                "--listen=127.0.0.1:47381"};
  const std::string unit = ServiceUnitName("QuorvelRudovovov"), rb = RollbackUnitName("QuorvelRudovovov");
  std::ofstream(dir.path / unit) << ServiceUnit(service(prog.string(), args));
  std::ofstream(dir.path / rb) << RollbackUnit(rollback(prog.string() + ".old", args));
  std::string cmd = "cd '" + dir.path.string() + "' && systemd-analyze verify --man=no " + unit + " " + rb +
                    " > verify.out 2>&1";
  int rc = std::system(cmd.c_str());
  std::string text = readAll(dir.path / "verify.out");
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << text;
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("QuorvelRudovovov"))) << text;
}

// With no update pending there is no previous build: the rollback unit must
// still load and run (no failed entry), only skipping that line.
TEST(Units, AMissingPreviousBuildIsSkippedNotAnError) {
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "systemd-analyze is missing";
  testsupport::TempDir dir("qr-units");
  const std::string rb = RollbackUnitName("QuorvelRudovovov");
  std::ofstream(dir.path / rb) << RollbackUnit(rollback((dir.path / "gone.old").string(), {}));
  std::string cmd =
      "cd '" + dir.path.string() + "' && systemd-analyze verify --man=no " + rb + " > verify.out 2>&1";
  int rc = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << readAll(dir.path / "verify.out");
}

// A fake system: its systemctl appends its arguments to a file and answers
// "show" with the active state kept in another (a unit is loaded once its
// file is in the unit folder).
class SystemdTest : public ::testing::Test {
 protected:
  SystemdTest() {
    fs::create_directories(root.path / "usr/bin");
    setActive("inactive");
    std::ofstream(root.path / "usr/bin/systemctl")
        << "#!/bin/sh\n"
           "echo \"$*\" >> '"
        << calls() << "'\n"
        << "if [ \"$1\" = show ]; then\n"
           "  for u; do :; done\n"
           "  load=not-found; [ -f '"
        << units().string() << "'/\"$u\" ] && load=loaded\n"
        << "  printf 'LoadState=%s\\nActiveState=%s\\nSubState=x\\nInvocationID=\\n' \"$load\" \"$(cat '"
        << active() << "')\"\n"
        << "fi\n"
           "exit 0\n";
    fs::permissions(root.path / "usr/bin/systemctl", fs::perms::owner_all);
  }
  fs::path units() const { return root.path / "etc/systemd/system"; }
  std::string calls() const { return (root.path / "calls").string(); }
  std::string active() const { return (root.path / "active").string(); }
  void setActive(const std::string& s) { std::ofstream(active()) << s << "\n"; }
  // The calls since the last look, one per line.
  std::vector<std::string> newCalls() {
    std::vector<std::string> out;
    std::ifstream in(calls());
    std::string line;
    for (size_t i = 0; std::getline(in, line); ++i) {
      if (i >= seen_) out.push_back(line);
    }
    seen_ += out.size();
    return out;
  }
  ino_t inode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_ino;
  }

  testsupport::TempDir root{"qr-root"};
  testsupport::ScopedEnv fakeRoot{kRootVariable, root.path.string()};
  Systemd sd;
  size_t seen_ = 0;
};

TEST_F(SystemdTest, InstallWritesReloadsAndEnablesAndInstalledComparesTheUnit) {
  const auto def = service("/opt/Quorvel/Rudovovov/QuorvelRudovovov", {"--listen=127.0.0.1:47381"});
  const fs::path file = units() / "QuorvelRudovovov.service";
  auto before = sd.Installed(def);
  ASSERT_TRUE(before) << before.error().Text();
  EXPECT_EQ(*before, Installation::Missing);

  ASSERT_OK(sd.Install(def));
  EXPECT_EQ(readAll(file), ServiceUnit(def));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(newCalls(),
            (std::vector<std::string>{
                "show --property=LoadState,ActiveState,SubState,InvocationID QuorvelRudovovov.service",
                "daemon-reload", "enable QuorvelRudovovov.service"}));

  struct Case {
    const char* name;
    ServiceDefinition def;
    Installation want;
  } cases[] = {
      {"same", def, Installation::Same},
      {"other arguments", service(def.Program, {"--listen=127.0.0.1:47390"}), Installation::Different},
      {"other program", service("/opt/elsewhere/QuorvelRudovovov", def.Args), Installation::Different},
  };
  for (const auto& c : cases) {
    auto got = sd.Installed(c.def);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  EXPECT_TRUE(newCalls().empty()) << "comparing asks systemd nothing";

  // The same definition again leaves the file alone; another replaces it.
  const ino_t first = inode(file);
  ASSERT_OK(sd.Install(def));
  EXPECT_EQ(inode(file), first);
  ASSERT_OK(sd.Install(cases[1].def));
  EXPECT_NE(inode(file), first);
  EXPECT_EQ(readAll(file), ServiceUnit(cases[1].def));
}

TEST_F(SystemdTest, StartClearsAFailedStateFirst) {
  std::ofstream(units() / "QuorvelRudovovov.service") << "x";
  for (const char* state : {"failed", "inactive"}) {
    setActive(state);
    (void)newCalls();
    ASSERT_OK(sd.Start("QuorvelRudovovov"));
    auto calls = newCalls();
    std::vector<std::string> want{
        "show --property=LoadState,ActiveState,SubState,InvocationID QuorvelRudovovov.service"};
    if (std::string(state) == "failed") want.push_back("reset-failed QuorvelRudovovov.service");
    want.push_back("start --no-block QuorvelRudovovov.service");
    EXPECT_EQ(calls, want) << state;
  }
}

TEST_F(SystemdTest, RemoveDisablesDeletesAndReloads) {
  const auto def = service("/opt/Quorvel/Rudovovov/QuorvelRudovovov", {});
  ASSERT_OK(sd.Install(def));
  (void)newCalls();
  ASSERT_OK(sd.Remove("QuorvelRudovovov"));
  EXPECT_FALSE(fs::exists(units() / "QuorvelRudovovov.service"));
  EXPECT_EQ(newCalls(), (std::vector<std::string>{"disable QuorvelRudovovov.service", "daemon-reload",
                                                  "reset-failed QuorvelRudovovov.service"}));
  EXPECT_EQ(*sd.Installed(def), Installation::Missing);
}

TEST_F(SystemdTest, TheRollbackUnitIsWrittenOnceQuotedAndRemovedEvenInItsPause) {
  const auto def =
      rollback("/opt/Quorvel/Rudovovov/QuorvelRudovovov.old", {"--config=/srv/mi tienda/config.json"});
  const fs::path file = units() / "QuorvelRudovovov-rollback.service";
  ASSERT_OK(sd.InstallRollback(def));
  ASSERT_OK(sd.InstallRollback(def));
  EXPECT_THAT(readAll(file),
              ::testing::HasSubstr("ExecStart=-/opt/Quorvel/Rudovovov/QuorvelRudovovov.old recover-update "
                                   "\"--config=/srv/mi tienda/config.json\"\n"))
      << readAll(file);
  EXPECT_EQ(newCalls(), std::vector<std::string>{"daemon-reload"}) << "an unchanged unit is not loaded again";

  setActive("activating");  // sleeping before it starts the service again
  ASSERT_OK(sd.RemoveRollback(def));
  EXPECT_FALSE(fs::exists(file));
  auto calls = newCalls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "stop --no-block QuorvelRudovovov-rollback.service"),
            calls.end());
  EXPECT_EQ(calls.back(), "daemon-reload");
  // Removing what is not there is no error and changes nothing.
  setActive("inactive");
  ASSERT_OK(sd.RemoveRollback(def));
  for (const auto& c : newCalls()) EXPECT_TRUE(c.starts_with("show ")) << c;
}

}  // namespace
}  // namespace platform
