#include "src/app/cli.h"

#include <cstdio>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_settings.h"
#include "tests/app/captured.h"

namespace {

struct Run {
  int code;
  std::string out, err;
};

Run run(std::vector<std::string> args) {
  apptest::Captured out, err;
  int code = app::execute(args, out.get(), err.get());
  return Run{code, out.Text(), err.Text()};
}

TEST(Cli, VersionLine) {
  auto r = run({"version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Quorvel Rudovovov 1.0.0 (windows-1.0.0)\n");
}

TEST(Cli, HelpGoesToStdout) {
  for (auto args :
       std::vector<std::vector<std::string>>{{"help"}, {"-h"}, {"--help"}, {"-help"}, {"run", "-h"}}) {
    auto r = run(args);
    EXPECT_EQ(r.code, 0) << args.back();
    EXPECT_EQ(r.out, app::Usage());
    EXPECT_EQ(r.err, "");
  }
  EXPECT_THAT(app::Usage(), ::testing::HasSubstr(std::string("(default ") + build::kPublicOrigin + ")"));
  EXPECT_THAT(app::Usage(),
              ::testing::HasSubstr("(default %ProgramData%\\Quorvel\\Rudovovov\\config.json)\n"));
}

// The usage text as the program's description gives it, line by line.
TEST(Cli, UsageIsTheDescribedText) {
  const std::string origin = build::kPublicOrigin;
  const std::vector<std::string> lines = {
      "Quorvel Rudovovov prints Quorvel orders on the kitchen printer.",
      "",
      "Usage:",
      "  QuorvelRudovovov.exe [flags]            install or start the service, then open the setup page "
      "(Windows)",
      "  QuorvelRudovovov.exe run [flags]        run in the foreground",
      "  QuorvelRudovovov.exe uninstall [--purge] stop and remove the service (--purge also forgets this PC)",
      "  QuorvelRudovovov.exe version            print the version",
      "",
      "Flags:",
      "  --api URL        Quorvel origin for new pairings (default " + origin + ")",
      "  --listen ADDR    setup page address, loopback only (default 127.0.0.1:47380)",
      "  --config PATH    state file (default %ProgramData%\\Quorvel\\Rudovovov\\config.json)",
  };
  std::string want;
  for (const auto& l : lines) want += l + "\n";
  EXPECT_EQ(app::Usage(), want);
}

TEST(Cli, ErrorsGoToStderrWithUsageAndExit2) {
  struct Case {
    std::vector<std::string> args;
    std::string first;
  } cases[] = {
      {{"run", "extra"}, "unexpected argument \"extra\""},
      {{"frobnicate"}, "unknown command \"frobnicate\""},
      {{"version", "--purge"}, "--purge goes only with uninstall"},
      {{"--listen", "localhost:47380", "run"},
       "--listen localhost:47380: the UI must listen on a fixed loopback address"},
      {{"run", "--listen=127.0.0.1:http"},
       "--listen 127.0.0.1:http: the UI must listen on a fixed loopback address"},
      {{"--listen", "[127.0.0.1]:47380"},
       "--listen [127.0.0.1]:47380: the UI must listen on a fixed loopback address"},
      {{"--listen", "127.0.0.1:65536", "version"},
       "--listen 127.0.0.1:65536: the UI must listen on a fixed loopback address"},
      {{"--api", "https://:443", "run"}, std::string("--api must be an origin like ") + build::kPublicOrigin},
      {{"--api", "ftp://x.example"}, std::string("--api must be an origin like ") + build::kPublicOrigin},
      {{"--api", "http://shop.example", "version"},
       "--api may use http only on this PC (localhost or 127.0.0.1)"},
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"run", "--api"}, "flag needs an argument: -api"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.code, 2) << c.first;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.first + "\n\n" + app::Usage());
  }
}

TEST(Parse, FlagsBeforeAndAfterCommand) {
  for (auto args : std::vector<std::vector<std::string>>{{"--listen", "127.0.0.1:5000", "run"},
                                                         {"run", "-listen=127.0.0.1:5000"}}) {
    auto o = app::parse(args);
    ASSERT_TRUE(o) << o.error().Text();
    EXPECT_EQ(o->command, "run");
    EXPECT_EQ(o->listen, "127.0.0.1:5000");
    EXPECT_EQ(o->set, std::vector<std::string>{"--listen=127.0.0.1:5000"});
  }
}

TEST(Parse, SetHoldsOnlyGivenFlagsNormalized) {
  auto plain = app::parse({});
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->set.empty());
  EXPECT_EQ(plain->listen, "127.0.0.1:47380");
  EXPECT_EQ(plain->api, app::ValidateAPI(build::kPublicOrigin).value());

  auto o = app::parse({"uninstall", "--purge", "--listen=127.0.0.2:1", "--config", "/tmp/../var/x.json",
                       "--api", "HTTPS://Shop.example:8443/"});
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_TRUE(o->purge);
  EXPECT_EQ(o->config, "/var/x.json");
  EXPECT_EQ(o->set, (std::vector<std::string>{"--api=https://Shop.example:8443", "--config=/var/x.json",
                                              "--listen=127.0.0.2:1"}));
  auto rel = app::parse({"--config", "state.json"});
  ASSERT_TRUE(rel);
  EXPECT_EQ(std::filesystem::path(rel->config), std::filesystem::current_path() / "state.json");
  auto purgeFalse = app::parse({"version", "--purge=false"});
  EXPECT_TRUE(purgeFalse);
}

TEST(ValidateAPI, Rules) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"https://shop.example", "https://shop.example"},
      {" https://shop.example/ ", "https://shop.example"},
      {"HTTPS://Shop.example:444/", "https://Shop.example:444"},
      {"http://localhost:8080", "http://localhost:8080"},
      {"http://127.0.0.5:8080/", "http://127.0.0.5:8080"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"http://shop.example", nullptr},
      {"http://10.0.0.1", nullptr},
      {"https://shop.example/api", nullptr},
      {"https://shop.example?x=1", nullptr},
      {"https://shop.example#f", nullptr},
      {"https://user@shop.example", nullptr},
      {"https://", nullptr},
      {"https://:443", nullptr},
      {"http://:8080/", nullptr},
      {"https://[]:443", nullptr},
      {"shop.example", nullptr},
      {"ftp://shop.example", nullptr},
      {"https://shop example", nullptr},
      {"https://sh<op.example", nullptr},
      {"https://sh\xc3\xb6p.example", nullptr},  // non-ASCII: only plain host names
  };
  for (const auto& c : cases) {
    auto r = app::ValidateAPI(c.in);
    if (c.want) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_FALSE(r) << c.in;
    }
  }
}

TEST(AppVersion, Label) {
  EXPECT_EQ(app::AppVersion("1.0.0"), "windows-1.0.0");
  EXPECT_EQ(app::AppVersion(" v2.3.4 "), "windows-2.3.4");
}

}  // namespace
