// The release tool: a key made with --keygen and a manifest it signed let an
// updater with that key install a newer real build from the fake service.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "src/core/json.h"
#include "src/platform/process.h"
#include "src/update/program_version.h"
#include "src/update/updater.h"
#include "tests/support/temp_dir.h"
#include "tools/fake-ordering-service/fake_service.h"

namespace {

namespace fs = std::filesystem;
const std::string kTool = QR_BIN_DIR "/update-sign";

struct Ran {
  int status = -1;
  std::string out;
};

Ran run(const std::vector<std::string>& args) {
  Ran r;
  std::vector<std::string> argv{kTool};
  argv.insert(argv.end(), args.begin(), args.end());
  auto rc = platform::RunProcess(core::Context::Background(), argv,
                                 {.Streams = platform::ProcessOptions::Stdio::CaptureOut});
  if (rc) {
    r.status = rc->ExitCode;
    r.out = std::move(rc->Output);
  }
  return r;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class UpdateSign : public testing::Test {
 protected:
  void SetUp() override {
    if (access(kTool.c_str(), X_OK) != 0 || access(QR_TRIAL_BIN, X_OK) != 0)
      GTEST_SKIP() << "build the update-sign and QuorvelRudovovov-trial targets first";
    key = (dir.path / "release.pem").string();
    Ran gen = run({"--keygen", key});
    ASSERT_EQ(gen.status, 0);
    ASSERT_EQ(gen.out.back(), '\n');
    publicKey = gen.out.substr(0, gen.out.size() - 1);
  }
  testsupport::TempDir dir;
  std::string key, publicKey;
};

TEST_F(UpdateSign, KeygenWritesAPrivateKeyAndPrintsTheBuildSetting) {
  EXPECT_EQ(publicKey.size(), 44u);
  EXPECT_TRUE(update::ParsePublicKey(publicKey));
  struct stat st {};
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_THAT(readAll(key), ::testing::StartsWith("-----BEGIN PRIVATE KEY-----"));
  // An existing key is never overwritten.
  std::string before = readAll(key);
  Ran again = run({"--keygen", key});
  EXPECT_NE(again.status, 0);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(readAll(key), before);
}

TEST_F(UpdateSign, BadInputPrintsNoEnvelope) {
  std::string file = QR_TRIAL_BIN, notKey = (dir.path / "not-a-key").string();
  std::ofstream(notKey) << "hello\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"missing key",
       {"--key", (dir.path / "none.pem").string(), "--version", "2.0.0", "--url", "https://a.example/b",
        file}},
      {"not a key", {"--key", notKey, "--version", "2.0.0", "--url", "https://a.example/b", file}},
      {"bad version", {"--key", key, "--version", "2.0", "--url", "https://a.example/b", file}},
      {"http to another host", {"--key", key, "--version", "2.0.0", "--url", "http://a.example/b", file}},
      {"url with user", {"--key", key, "--version", "2.0.0", "--url", "https://u@a.example/b", file}},
      {"missing file",
       {"--key", key, "--version", "2.0.0", "--url", "https://a.example/b", (dir.path / "x").string()}},
      {"empty file", {"--key", key, "--version", "2.0.0", "--url", "https://a.example/b", "/dev/null"}},
      {"no file", {"--key", key, "--version", "2.0.0", "--url", "https://a.example/b"}},
      {"unknown flag", {"--key", key, "--version", "2.0.0", "--url", "https://a.example/b", "--x", file}},
  };
  for (const auto& c : cases) {
    Ran r = run(c.args);
    EXPECT_NE(r.status, 0) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }
}

TEST_F(UpdateSign, SignedManifestLetsTheUpdaterInstallTheNewBuild) {
  fake::Service svc;
  ASSERT_EQ(svc.Start(), "");
  const std::string url = svc.URL() + "/downloads/QuorvelRudovovov-" QR_TRIAL_VERSION;
  Ran signedEnv = run({"--key", key, "--version", QR_TRIAL_VERSION, "--url", url, QR_TRIAL_BIN});
  ASSERT_EQ(signedEnv.status, 0);
  auto env = core::DecodeObject(signedEnv.out);
  ASSERT_TRUE(env) << signedEnv.out;
  svc.SetManifest(signedEnv.out);
  svc.SetDownload("QuorvelRudovovov-" QR_TRIAL_VERSION, readAll(QR_TRIAL_BIN));

  fs::create_directories(dir.path / "app");
  std::string exe = (dir.path / "app" / "QuorvelRudovovov").string();
  fs::copy_file(QR_BIN_DIR "/QuorvelRudovovov", exe);
  update::Updater u;
  u.Key = *update::ParsePublicKey(publicKey);
  u.Version = "1.0.0";
  u.Exe = exe;
  u.StateDir = (dir.path / "state").string();
  u.ManifestURL = [&] { return svc.URL() + "/downloads/QuorvelRudovovov.json"; };
  auto r = u.Check(core::Context::Background());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(*r);
  EXPECT_EQ(update::ProgramVersion(core::Context::Background(), exe, {}), QR_TRIAL_VERSION);
  EXPECT_EQ(update::ProgramVersion(core::Context::Background(), update::PreviousPath(exe), {}),
            update::ProgramVersion(core::Context::Background(), QR_BIN_DIR "/QuorvelRudovovov", {}));
}

}  // namespace
