// The unit files: systemd's quoting of Exec words, and systemd's own checker
// on the units as the installer and the service write them.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "src/service/linux/units.h"
#include "tests/support/temp_dir.h"

namespace service {
namespace {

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
  std::string u = ServiceUnit("/opt/Quorvel/Rudovovov/QuorvelRudovovov", {"--listen=127.0.0.1:47381"});
  EXPECT_NE(u.find("\nExecStart=/opt/Quorvel/Rudovovov/QuorvelRudovovov --listen=127.0.0.1:47381\n"),
            std::string::npos);
  for (const char* line : {"Type=notify", "Restart=on-failure", "RestartSec=5", "After=network-online.target",
                           "Wants=network-online.target", "OnFailure=QuorvelRudovovov-rollback.service",
                           "WantedBy=multi-user.target",
                           "Description=Quorvel Rudovovov: Imprime en la impresora de la cocina los pedidos "
                           "que llegan a Quorvel."}) {
    EXPECT_NE(u.find(std::string("\n") + line + "\n"), std::string::npos) << line;
  }
}

TEST(Units, RollbackUnitRollsBackWhenItCanThenStartsTheServiceAgainAfterAPause) {
  std::string u = RollbackUnit("/opt/x/QuorvelRudovovov.old", {});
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
  std::filesystem::create_directories(prog.parent_path());
  for (const auto& p : {prog, std::filesystem::path(prog.string() + ".old")}) {
    std::ofstream(p) << "#!/bin/sh\nexit 0\n";
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }
  std::vector<std::string> args{"--api=https://print.quorvel.example", "--config=/srv/mi tienda/50%/$x.json",
                                "--listen=127.0.0.1:47381"};
  std::ofstream(dir.path / std::string(kUnit)) << ServiceUnit(prog.string(), args);
  std::ofstream(dir.path / std::string(kRollbackUnit)) << RollbackUnit(prog.string() + ".old", args);
  std::string cmd = "cd '" + dir.path.string() + "' && systemd-analyze verify --man=no " +
                    std::string(kUnit) + " " + std::string(kRollbackUnit) + " > verify.out 2>&1";
  int rc = std::system(cmd.c_str());
  std::ifstream out(dir.path / "verify.out");
  std::string text((std::istreambuf_iterator<char>(out)), {});
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << text;
  EXPECT_EQ(text.find(std::string(kName)), std::string::npos) << text;
}

// With no update pending there is no previous build: the rollback unit must
// still load and run (no failed entry), only skipping that line.
TEST(Units, AMissingPreviousBuildIsSkippedNotAnError) {
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "systemd-analyze is missing";
  testsupport::TempDir dir("qr-units");
  std::ofstream(dir.path / std::string(kRollbackUnit)) << RollbackUnit((dir.path / "gone.old").string(), {});
  std::string cmd = "cd '" + dir.path.string() + "' && systemd-analyze verify --man=no " +
                    std::string(kRollbackUnit) + " > verify.out 2>&1";
  int rc = std::system(cmd.c_str());
  std::ifstream out(dir.path / "verify.out");
  std::string text((std::istreambuf_iterator<char>(out)), {});
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << text;
}

}  // namespace
}  // namespace service
