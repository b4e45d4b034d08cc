// The updater on a temp folder with real files, a real HTTP server (the fake
// ordering service) and, for the trial run, a real second build of the
// program that reports another version.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "build_settings.h"
#include "src/core/clock.h"
#include "src/core/text.h"
#include "src/crypto/crypto.h"
#include "src/platform/executable.h"
#include "src/platform/sys_error.h"
#include "src/update/program_version.h"
#include "src/update/transient.h"
#include "src/update/updater.h"
#include "tests/station_state/fakes.h"
#include "tests/support/expect_ok.h"
#include "tests/support/temp_dir.h"
#include "tests/update/signer.h"
#include "tools/fake-ordering-service/fake_service.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kRunning = "1.0.0";
const std::string kNext = QR_TRIAL_VERSION;
const std::string kInstalled = "the installed program";

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string sha256Hex(const std::string& b) {
  const crypto::Digest d = crypto::Sha256Of(b);
  return core::Hex(std::span<const uint8_t>(d));
}

fake::Canned answer(int status, std::vector<std::pair<std::string, std::string>> headers = {}) {
  fake::Canned c;
  c.Status = status;
  c.Headers = std::move(headers);
  return c;
}

// The log recorder of the state tests, with a whole-line lookup.
class Logs : public statetest::LogRecorder {
 public:
  std::vector<std::string> All() const { return Lines(); }
  bool Has(const std::string& line) const {
    auto all = Lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
};

// Renames chosen by a predicate fail with "permission denied".
class FailingFiles : public platform::FileOps {
 public:
  std::function<bool(const std::string& from, const std::string& to)> fail;
  core::Error Rename(const std::string& from, const std::string& to) override {
    if (fail && fail(from, to)) return platform::ErrnoOf(EACCES, "rename " + from, to);
    return FileOps::Rename(from, to);
  }
};

class UpdaterTest : public testing::Test {
 protected:
  void SetUp() override {
    if (access(QR_TRIAL_BIN, X_OK) != 0) GTEST_SKIP() << "build the QuorvelRudovovov-trial target first";
    ASSERT_EQ(svc.Start(), "");
    trial = readAll(QR_TRIAL_BIN);
    fs::create_directories(dir.path / "app");
    exe = (dir.path / "app" / "QuorvelRudovovov").string();
    writeFile(exe, kInstalled);
    u = fresh(kRunning);
  }

  update::Updater fresh(const std::string& version) {
    update::Updater n;
    n.Key = signer.Public();
    n.Version = version;
    n.Exe = exe;
    n.StateDir = (dir.path / "state").string();
    n.ManifestURL = [this] { return svc.URL() + "/downloads/QuorvelRudovovov.json"; };
    n.Logf = logs.Func();
    n.RetrySleep = [](const core::Context&, core::Millis) { return core::Error(); };
    return n;
  }

  // Serves bytes as version v; the manifest may announce another size or digest.
  void publish(const std::string& v, const std::string& bytes, std::optional<int64_t> size = {},
               std::optional<std::string> digest = {}) {
    svc.SetDownload("QuorvelRudovovov-" + v, bytes);
    update::Manifest m{v, svc.URL() + "/downloads/QuorvelRudovovov-" + v, digest.value_or(sha256Hex(bytes)),
                       size.value_or(static_cast<int64_t>(bytes.size()))};
    svc.SetManifest(signer.EnvelopeJSON(testsupport::ManifestJSON(m)));
  }

  int requests(const std::string& endpoint) const {
    int n = 0;
    for (const auto& r : svc.Requests()) n += r.Endpoint == endpoint;
    return n;
  }

  std::string sib(const char* kind) const { return exe + "." + kind; }
  bool exists(const std::string& p) const { return fs::exists(p); }

  // A finished install of kNext over kRunning, as Check leaves it.
  void installed() {
    update::State s;
    s.Pending = update::Pending{kRunning, kNext, 0, "2026-01-02T03:04:05.5Z"};
    ASSERT_OK(u.save(s));
    writeFile(sib("old"), kInstalled);
    writeFile(exe, "the new program");
  }

  testsupport::TempDir dir;
  fake::Service svc;
  testsupport::Signer signer;
  Logs logs;
  std::string trial, exe;
  update::Updater u;
};

TEST_F(UpdaterTest, CheckDownloadsVerifiesTriesAndSwapsInANewerBuild) {
  publish(kNext, trial);
  auto r = u.Check(core::Context::Background());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(*r);

  EXPECT_EQ(readAll(exe), trial);
  EXPECT_EQ(readAll(sib("old")), kInstalled);
  EXPECT_FALSE(exists(sib("update")));
  EXPECT_EQ(update::ProgramVersion(core::Context::Background(), exe, {}), kNext);

  auto s = u.load();
  ASSERT_TRUE(s.Pending);
  EXPECT_EQ(s.Pending->From, kRunning);
  EXPECT_EQ(s.Pending->To, kNext);
  EXPECT_EQ(s.Pending->Starts, 0);
  EXPECT_TRUE(s.Pending->At.ends_with("Z")) << s.Pending->At;
  struct stat st {};
  ASSERT_EQ(stat(u.statePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_THAT(readAll(u.statePath()), ::testing::HasSubstr("{\n  \"pending\": {\n    \"from\": \"1.0.0\""));

  EXPECT_TRUE(logs.Has("update: downloading " + kNext + " (now 1.0.0)"));
  EXPECT_TRUE(logs.Has("update: " + kNext + " installed; restarting"));
  for (const auto& req : svc.Requests()) {
    EXPECT_EQ(req.UserAgent, "QuorvelRudovovov/1.0.0") << req.Path;
    if (req.Endpoint == "manifest") {
      EXPECT_EQ(req.Accept, "application/json");
    }
  }
}

TEST_F(UpdaterTest, NothingToDo) {
  struct Case {
    const char* name;
    std::string version;
    std::vector<std::string> skip;
  };
  const Case cases[] = {
      {"the running version", kRunning, {}},
      {"an older version", "0.9.0", {}},
      {"a pre-release of the running version", "1.0.0-rc.1", {}},
      {"a skipped version", kNext, {"0.5.0", kNext}},
  };
  for (const auto& c : cases) {
    update::State s;
    s.Skip = c.skip;
    ASSERT_OK(u.save(s));
    publish(c.version, trial);
    auto r = u.Check(core::Context::Background());
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_FALSE(*r) << c.name;
    EXPECT_EQ(requests("download"), 0) << c.name;
    EXPECT_EQ(readAll(exe), kInstalled) << c.name;
    EXPECT_TRUE(logs.All().empty()) << c.name;
  }
  EXPECT_EQ(requests("manifest"), 4);
}

TEST_F(UpdaterTest, RefusedDownloadsLeaveNothingBehind) {
  std::string other = readAll(QR_SAME_BIN);
  ASSERT_FALSE(other.empty()) << "build the qr_same_program target first";
  const int64_t n = static_cast<int64_t>(trial.size());
  std::string altered = trial;
  altered[altered.size() / 2] ^= 1;
  struct Case {
    const char* name;
    std::function<void()> publish;
    std::string want;
    bool transient;
  };
  const Case cases[] = {
      {"another digest", [&] { publish(kNext, trial, {}, sha256Hex(altered)); },
       "update: download " + kNext + ": SHA-256 does not match the manifest", false},
      {"a short body", [&] { publish(kNext, trial, n + 10); },
       fmt::format("update: download {}: got {} bytes, want {}", kNext, n, n + 10), true},
      {"a long body", [&] { publish(kNext, trial, n - 10); },
       fmt::format("update: download {}: got {} bytes, want {}", kNext, n - 9, n - 10), false},
      {"not a program", [&] { publish(kNext, "#!/bin/sh\necho 'Quorvel Rudovovov " + kNext + "'\n"); },
       "update: download " + kNext + ": not a Linux program", false},
      {"reports another version", [&] { publish(kNext, other); },
       "update: the download reports version " + std::string(build::kVersion) + ", not " + kNext, false},
      {"does not run",
       [&] {
         publish(kNext, std::string("\x7f"
                                    "ELF",
                                    4) +
                            std::string(200, '\x01'));
       },
       "update: " + kNext + " does not run", false},
      {"build missing",
       [&] {
         publish(kNext, trial);
         svc.SetDownload("QuorvelRudovovov-" + kNext, std::nullopt);
       },
       "update: download " + kNext + ": HTTP 404", true},
  };
  for (const auto& c : cases) {
    c.publish();
    auto r = u.Check(core::Context::Background());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
    EXPECT_EQ(update::isTransient(r.error()), c.transient) << c.name;
    EXPECT_FALSE(exists(sib("update"))) << c.name;
    EXPECT_FALSE(exists(sib("old"))) << c.name;
    EXPECT_EQ(readAll(exe), kInstalled) << c.name;
    EXPECT_FALSE(u.load().Pending) << c.name;
  }
}

TEST_F(UpdaterTest, ManifestAnswers) {
  testsupport::Signer other;
  update::Manifest m{kNext, svc.URL() + "/downloads/x", std::string(64, 'a'), 10};
  struct Case {
    const char* name;
    std::function<void()> serve;
    std::string want;  // empty: no error and nothing installed
    bool transient;
  };
  const Case cases[] = {
      {"no manifest", [&] { svc.SetManifest(std::nullopt); }, "", false},
      {"unavailable", [&] { svc.FailNext("manifest", 1, answer(503)); }, "update: fetch manifest: HTTP 503",
       true},
      {"a redirect is not followed",
       [&] {
         svc.FailNext("manifest", 1, answer(302, {{"Location", svc.URL() + "/x"}}));
       },
       "update: fetch manifest: HTTP 302", true},
      {"too large", [&] { svc.SetManifest(std::string(65537, ' ')); }, "update: manifest is too large",
       false},
      {"not JSON", [&] { svc.SetManifest("<html>"); }, "update: read manifest: *", false},
      {"signed with another key", [&] { svc.SetManifest(other.EnvelopeJSON(testsupport::ManifestJSON(m))); },
       "update: manifest signature does not match the update key", false},
  };
  for (const auto& c : cases) {
    svc.SetManifest(signer.EnvelopeJSON(testsupport::ManifestJSON(m)));
    c.serve();
    auto r = u.Check(core::Context::Background());
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
      EXPECT_FALSE(*r) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    if (c.want.back() == '*')
      EXPECT_TRUE(r.error().Text().starts_with(c.want.substr(0, c.want.size() - 1))) << r.error().Text();
    else
      EXPECT_EQ(r.error().Text(), c.want) << c.name;
    EXPECT_EQ(update::isTransient(r.error()), c.transient) << c.name;
  }
  EXPECT_EQ(requests("download"), 0);

  // Nobody listening: a transient transport failure.
  u.ManifestURL = [] { return std::string("http://127.0.0.1:1/downloads/QuorvelRudovovov.json"); };
  auto r = u.Check(core::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("update: fetch manifest: ")) << r.error().Text();
  EXPECT_TRUE(update::isTransient(r.error()));
}

TEST_F(UpdaterTest, WithoutKeyCheckDoesNothing) {
  publish(kNext, trial);
  u.Key.reset();
  auto r = u.Check(core::Context::Background());
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(svc.Requests().empty());
}

// Runs the schedule on fake time until `checks` manifest requests were made;
// answers the monotonic times of those requests.
std::vector<core::MonoTime> runChecks(update::Updater& u, core::FakeClock& clock, int checks,
                                      const std::string& url) {
  std::vector<core::MonoTime> at;
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  u.Mono = clock.MonoFn();
  u.Wall = clock.WallFn();
  u.Sleep = clock.SleepFn();
  u.ManifestURL = [&, cancel = cancel] {
    at.push_back(clock.Mono());
    if (static_cast<int>(at.size()) == checks) cancel();
    return url;
  };
  bool restarted = false;
  u.Run(ctx, [&] { restarted = true; });
  EXPECT_FALSE(restarted);
  return at;
}

TEST_F(UpdaterTest, UnavailableManifestBacksOffThenKeepsTheRegularRhythm) {
  core::FakeClock clock;
  const core::MonoTime start = clock.Mono();
  // Six 503s, a 404 (no manifest), then 503 again.
  svc.FailNext("manifest", 6, answer(503));
  svc.FailNext("manifest", 1, answer(404));
  svc.FailNext("manifest", 1, answer(503));
  auto at = runChecks(u, clock, 9, svc.URL() + "/downloads/QuorvelRudovovov.json");
  ASSERT_EQ(at.size(), 9u);
  EXPECT_GE(at[0] - start, 5min);
  EXPECT_LT(at[0] - start, 6min);
  struct Gap {
    core::Millis base, jitter;
  };
  const Gap gaps[] = {{30min, 10min},
                      {1h, 10min},
                      {2h, 10min},
                      {4h, 10min},
                      {6h, 10min},
                      {6h, 10min},
                      // the 404 resets the count: the regular rhythm, then back-off from the start
                      {6h, 30min},
                      {30min, 10min}};
  for (size_t i = 0; i < std::size(gaps); ++i) {
    auto gap = at[i + 1] - at[i];
    EXPECT_GE(gap, gaps[i].base) << "gap " << i;
    EXPECT_LT(gap, gaps[i].base + gaps[i].jitter) << "gap " << i;
  }
  for (const auto& l : logs.All()) EXPECT_EQ(l, "update: fetch manifest: HTTP 503");
  EXPECT_EQ(logs.All().size(), 7u);
}

TEST_F(UpdaterTest, NoManifestKeepsTheSixHourRhythmAndSettlesAfterThreeMinutes) {
  installed();
  u = fresh(kNext);
  core::FakeClock clock;
  auto at = runChecks(u, clock, 3, svc.URL() + "/downloads/QuorvelRudovovov.json");
  ASSERT_EQ(at.size(), 3u);
  for (size_t i = 1; i < at.size(); ++i) {
    EXPECT_GE(at[i] - at[i - 1], 6h);
    EXPECT_LT(at[i] - at[i - 1], 6h + 30min);
  }
  // The settle timer fired first, at 3 minutes.
  ASSERT_FALSE(clock.Sleeps().empty());
  EXPECT_EQ(clock.Sleeps()[0], 3min);
  EXPECT_FALSE(u.load().Pending);
  EXPECT_FALSE(exists(sib("old")));
  EXPECT_TRUE(logs.Has("update: " + kNext + " is healthy"));
}

TEST_F(UpdaterTest, RunInstallsAndAsksForARestart) {
  publish(kNext, trial);
  core::FakeClock clock;
  u.Mono = clock.MonoFn();
  u.Sleep = clock.SleepFn();
  int restarts = 0;
  u.Run(core::Context::Background(), [&] { ++restarts; });
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(readAll(exe), trial);
}

TEST_F(UpdaterTest, BootCountsThreeStartsAndRollsBackAtTheFourth) {
  installed();
  u = fresh(kNext);
  writeFile(sib("update"), "left over");
  for (int i = 1; i <= 3; ++i) {
    EXPECT_OK(u.Boot()) << i;
    EXPECT_TRUE(
        logs.Has(fmt::format("update: started {} (start {} of 3 before it counts as healthy)", kNext, i)));
    EXPECT_EQ(u.load().Pending->Starts, i);
  }
  EXPECT_FALSE(exists(sib("update")));
  auto err = u.Boot();
  EXPECT_TRUE(core::Is(err, update::ErrRestarting)) << err.Text();
  EXPECT_EQ(err.Text(), "restarting for an update");
  EXPECT_EQ(readAll(exe), kInstalled);
  EXPECT_EQ(readAll(sib("bad")), "the new program");
  EXPECT_FALSE(exists(sib("old")));
  auto s = u.load();
  EXPECT_FALSE(s.Pending);
  EXPECT_EQ(s.Skip, std::vector<std::string>{kNext});
  EXPECT_TRUE(logs.Has("update: " + kNext + " failed 3 starts; rolled back to 1.0.0"));

  // The restored build starts: the failed file goes, nothing is pending.
  update::Updater back = fresh(kRunning);
  EXPECT_OK(back.Boot());
  EXPECT_FALSE(exists(sib("bad")));
  // The rolled-back version is never installed again.
  publish(kNext, trial);
  auto r = back.Check(core::Context::Background());
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(requests("download"), 0);
}

TEST_F(UpdaterTest, RollbackWithThePreviousBuildGone) {
  installed();
  fs::remove(sib("old"));
  u = fresh(kNext);
  for (int i = 1; i <= 3; ++i) ASSERT_OK(u.Boot());
  EXPECT_OK(u.Boot());
  EXPECT_EQ(readAll(exe), "the new program");
  EXPECT_FALSE(exists(sib("bad")));
  auto s = u.load();
  EXPECT_FALSE(s.Pending);
  EXPECT_EQ(s.Skip, std::vector<std::string>{kNext});
  EXPECT_TRUE(logs.Has("update: " + kNext + " failed 3 starts and QuorvelRudovovov.old is gone; keeping it"));
}

TEST_F(UpdaterTest, BootAfterAnUpdateThatDidNotTake) {
  installed();
  // Still the old version running: the update was undone elsewhere.
  EXPECT_OK(u.Boot());
  EXPECT_FALSE(u.load().Pending);
  EXPECT_FALSE(exists(sib("old")));
  EXPECT_EQ(readAll(exe), "the new program");
}

TEST_F(UpdaterTest, RecoverFromThePreviousBuild) {
  installed();
  writeFile(sib("bad"), "an older failure");
  auto [installedPath, ok] = update::InstalledFromPrevious(sib("old"));
  ASSERT_TRUE(ok);
  ASSERT_EQ(installedPath, exe);
  update::Updater prev = fresh(kRunning);
  prev.Exe = installedPath;
  auto r = prev.Recover();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(*r);
  EXPECT_EQ(readAll(exe), kInstalled);
  EXPECT_EQ(readAll(sib("bad")), "the new program");
  EXPECT_FALSE(exists(sib("old")));
  EXPECT_EQ(u.load().Skip, std::vector<std::string>{kNext});
  EXPECT_TRUE(logs.Has("update: " + kNext + " did not start; rolled back to 1.0.0"));

  // Nothing pending any more.
  r = prev.Recover();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(logs.Has("update: no update to roll back"));
}

TEST_F(UpdaterTest, RecoverLeavesAnotherVersionsUpdateAlone) {
  installed();
  update::Updater prev = fresh("0.9.0");
  auto r = prev.Recover();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(logs.Has("update: " + kNext + " replaced 1.0.0, not 0.9.0; leaving it"));
  EXPECT_EQ(readAll(exe), "the new program");
  EXPECT_TRUE(u.load().Pending);
}

// Version texts from outside the program (the manifest, update.json, the
// running build's own setting) never put a control character into the log:
// a line break there would forge a log line, an escape sequence would act
// on the terminal of whoever reads it.
TEST_F(UpdaterTest, VersionTextsWithControlCharactersReachTheLogEscaped) {
  auto noControl = [](const std::string& text) {
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  };
  // A signed manifest whose version carries an escape sequence is refused.
  publish("1.2.4-rc\x1b[2J", trial);
  auto r = u.Check(core::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), ::testing::HasSubstr("version \"1.2.4-rc\\x1b[2J\" is not semver"))
      << r.error().Text();
  EXPECT_TRUE(noControl(r.error().Text())) << r.error().Text();
  EXPECT_EQ(requests("download"), 0);

  // An update.json and a build setting with control characters.
  update::State s;
  s.Pending = update::Pending{"0.9.0\n2026/01/01 00:00:00.000000 update: forged", "2.0.0\x1b[2J", 0,
                              "2026-01-02T03:04:05.5Z"};
  ASSERT_OK(u.save(s));
  update::Updater prev = fresh("1.0.0\r");
  auto rec = prev.Recover();
  ASSERT_TRUE(rec) << rec.error().Text();
  EXPECT_FALSE(*rec);
  EXPECT_TRUE(
      logs.Has("update: 2.0.0\\x1b[2J replaced 0.9.0\\n2026/01/01 00:00:00.000000 update: forged, not "
               "1.0.0\\r; leaving it"))
      << ::testing::PrintToString(logs.All());
  for (const auto& line : logs.All()) EXPECT_TRUE(noControl(line)) << ::testing::PrintToString(line);
}

TEST_F(UpdaterTest, FailedSwapRestoresTheInstalledProgram) {
  FailingFiles files;
  u.Files = &files;
  const std::string staged = sib("update");
  struct Case {
    const char* name;
    std::function<bool(const std::string&, const std::string&)> fail;
    std::string wantStart;
    std::string installedAfter;
  };
  const Case cases[] = {
      {"second rename fails", [&](const std::string& from, const std::string&) { return from == staged; },
       "update: install: rename " + staged + " " + exe + ": permission denied", kInstalled},
      {"first rename fails", [&](const std::string& from, const std::string&) { return from == exe; },
       "update: move " + exe + " aside: rename", kInstalled},
  };
  for (const auto& c : cases) {
    publish(kNext, trial);
    files.fail = c.fail;
    auto r = u.Check(core::Context::Background());
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Text().starts_with(c.wantStart)) << c.name << ": " << r.error().Text();
    EXPECT_EQ(readAll(exe), c.installedAfter) << c.name;
    EXPECT_FALSE(exists(staged)) << c.name;
    EXPECT_FALSE(exists(sib("old"))) << c.name;
    EXPECT_FALSE(u.load().Pending) << c.name;
  }

  // Neither the install nor the restore works: both are told.
  files.fail = [&](const std::string& from, const std::string&) { return from != exe; };
  publish(kNext, trial);
  auto r = u.Check(core::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("update: install: rename " + staged)) << r.error().Text();
  EXPECT_THAT(r.error().Text(), ::testing::HasSubstr("; restore: rename " + sib("old"))) << r.error().Text();
}

TEST_F(UpdaterTest, FailedRollbackPutsTheFailedBuildBack) {
  installed();
  u = fresh(kNext);
  FailingFiles files;
  files.fail = [&](const std::string& from, const std::string&) { return from == sib("old"); };
  u.Files = &files;
  for (int i = 1; i <= 3; ++i) ASSERT_OK(u.Boot());
  auto err = u.Boot();
  ASSERT_TRUE(err);
  EXPECT_FALSE(core::Is(err, update::ErrRestarting));
  EXPECT_TRUE(err.Text().starts_with("update: roll back " + kNext + ": rename ")) << err.Text();
  EXPECT_EQ(readAll(exe), "the new program");
  EXPECT_EQ(readAll(sib("old")), kInstalled);
  // Still pending, so the next start tries again.
  EXPECT_TRUE(u.load().Pending);
}

TEST_F(UpdaterTest, UnreadableStateIsLoggedAndTreatedAsEmpty) {
  fs::create_directories(u.StateDir);
  writeFile(u.statePath(), "{\"pending\": 5");
  EXPECT_FALSE(u.load().Pending);
  ASSERT_EQ(logs.All().size(), 1u);
  EXPECT_THAT(logs.All()[0], ::testing::StartsWith("update: update.json is unreadable, starting over: "))
      << logs.All()[0];

  // Unknown members are ignored.
  writeFile(u.statePath(),
            R"({"pending":{"from":"1","to":"2","starts":2,"at":"x","why":"?"},"skip":["3"],"v":1})");
  auto s = u.load();
  ASSERT_TRUE(s.Pending);
  EXPECT_EQ(s.Pending->Starts, 2);
  EXPECT_EQ(s.Skip, std::vector<std::string>{"3"});

  fs::remove(u.statePath());
  fs::create_directories(u.statePath());  // a folder cannot be read as a file
  EXPECT_FALSE(u.load().Pending);
  EXPECT_TRUE(logs.All().back().starts_with("update: read update.json: ")) << logs.All().back();
}

// A correctly signed manifest may write its version as "v2.0.0" or
// "2.0.0+build.7": the build it installs says "2.0.0", and must be counted,
// settled, rolled back and skipped as that same version.
TEST_F(UpdaterTest, VersionsAreComparedParsedAndStoredNormalised) {
  const std::string written = "v" + kNext + "+build.7";
  publish(written, trial);
  auto r = u.Check(core::Context::Background());
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(*r);
  auto s = u.load();
  ASSERT_TRUE(s.Pending);
  EXPECT_EQ(s.Pending->To, kNext) << "stored normalised";
  EXPECT_TRUE(logs.Has("update: " + kNext + " installed; restarting"));

  // The new build's first start counts it (it did take).
  update::Updater next = fresh(kNext);
  ASSERT_OK(next.Boot());
  ASSERT_TRUE(next.load().Pending);
  EXPECT_EQ(next.load().Pending->Starts, 1);
  EXPECT_TRUE(exists(sib("old"))) << "the previous build is kept for a rollback";
  for (int i = 2; i <= 4; ++i) (void)next.Boot();
  EXPECT_EQ(next.load().Skip, std::vector<std::string>{kNext});

  // Rolled back as kNext, it is not installed again under another spelling.
  update::Updater back = fresh(kRunning);
  for (const std::string& spelling : {written, "v" + kNext}) {
    publish(spelling, trial);
    auto again = back.Check(core::Context::Background());
    ASSERT_TRUE(again) << spelling;
    EXPECT_FALSE(*again) << spelling;
  }
  EXPECT_EQ(requests("download"), 1);

  // A skip list written with a "v" still holds.
  update::State old;
  old.Skip = {"v" + kNext};
  ASSERT_OK(back.save(old));
  publish(kNext, trial);
  auto skipped = back.Check(core::Context::Background());
  ASSERT_TRUE(skipped);
  EXPECT_FALSE(*skipped);
}

TEST_F(UpdaterTest, SettleAndRecoverCompareParsedVersions) {
  update::State s;
  s.Pending = update::Pending{"v" + kRunning, "v" + kNext + "+build.7", 1, "2026-01-02T03:04:05Z"};
  ASSERT_OK(u.save(s));
  writeFile(sib("old"), kInstalled);
  update::Updater next = fresh(kNext);
  next.Settle();
  EXPECT_FALSE(next.load().Pending) << "healthy";
  EXPECT_FALSE(exists(sib("old")));

  ASSERT_OK(u.save(s));
  writeFile(sib("old"), kInstalled);
  update::Updater prev = fresh(kRunning);
  auto r = prev.Recover();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(*r) << "the pending update replaced this version";
}

// An HTTP server on loopback that answers every request with an endless
// body and counts the bytes it managed to send before the client left.
class EndlessBody {
 public:
  EndlessBody() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 4);
    thread_ = std::thread([this] { serve(); });
  }
  ~EndlessBody() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::string URL(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  size_t Sent() const { return sent_.load(); }

 private:
  void serve() {
    while (!stop_) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string head;
      char buf[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
      send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      std::string chunk(64 * 1024, '\x7f');
      // At most 100 MiB: past the largest build a manifest may announce.
      for (size_t total = 0; total < (100u << 20) && !stop_;) {
        ssize_t n = send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        total += static_cast<size_t>(n);
        sent_ += static_cast<size_t>(n);
      }
      close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> sent_{0};
  std::thread thread_;
};

// The manifest (65 536 bytes at most) and the download (the announced size
// and one byte more) are cut while they are read: a server that never stops
// sending gets the connection closed long before 64 MiB.
TEST_F(UpdaterTest, ManifestAndDownloadAreCutWhileReading) {
  constexpr size_t kFarBelow64MiB = 32u << 20;
  {
    EndlessBody endless;
    u.ManifestURL = [&] { return endless.URL("/downloads/QuorvelRudovovov.json"); };
    auto r = u.Check(core::Context::Background());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "update: manifest is too large");
    EXPECT_FALSE(update::isTransient(r.error()));
    EXPECT_LT(endless.Sent(), kFarBelow64MiB);
  }
  u.ManifestURL = [this] { return svc.URL() + "/downloads/QuorvelRudovovov.json"; };
  {
    EndlessBody endless;
    update::Manifest m{kNext, endless.URL("/build"), sha256Hex("x"), 1000};
    svc.SetManifest(signer.EnvelopeJSON(testsupport::ManifestJSON(m)));
    auto r = u.Check(core::Context::Background());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), fmt::format("update: download {}: got 1001 bytes, want 1000", kNext));
    EXPECT_FALSE(update::isTransient(r.error()));
    EXPECT_LT(endless.Sent(), kFarBelow64MiB);
    EXPECT_FALSE(exists(sib("update")));
  }
}

// The install folder may be writable by others: a link planted at the staged
// name is replaced, never written through.
TEST_F(UpdaterTest, APlantedLinkAtTheStagedNameIsNeverWrittenThrough) {
  const std::string victim = (dir.path / "victim").string();
  writeFile(victim, "precious");
  fs::create_symlink(victim, sib("update"));
  publish(kNext, trial);
  auto r = u.Check(core::Context::Background());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(*r);
  EXPECT_EQ(readAll(victim), "precious");
  EXPECT_EQ(readAll(exe), trial);
}

TEST(UpdatePaths, SiblingsAndPreviousBuilds) {
  EXPECT_EQ(update::Siblings("/opt/q/QuorvelRudovovov"),
            (std::vector<std::string>{"/opt/q/QuorvelRudovovov.update", "/opt/q/QuorvelRudovovov.old",
                                      "/opt/q/QuorvelRudovovov.bad"}));
  EXPECT_EQ(update::PreviousPath("/opt/q/QuorvelRudovovov"), "/opt/q/QuorvelRudovovov.old");
  struct Case {
    const char* path;
    bool ok;
    const char* installed;
  };
  const Case cases[] = {
      {"/opt/q/QuorvelRudovovov.old", true, "/opt/q/QuorvelRudovovov"},
      {"/opt/q/QuorvelRudovovov.OLD", true, "/opt/q/QuorvelRudovovov"},
      {"QuorvelRudovovov.Old", true, "QuorvelRudovovov"},
      {"/opt/q/QuorvelRudovovov", false, ""},
      {"/opt/q/.old", false, ""},
      {"/opt/q.old/QuorvelRudovovov", false, ""},
      {"/opt/q/QuorvelRudovovov.older", false, ""},
  };
  for (const auto& c : cases) {
    auto [path, ok] = update::InstalledFromPrevious(c.path);
    EXPECT_EQ(ok, c.ok) << c.path;
    EXPECT_EQ(path, c.installed) << c.path;
  }
}

TEST(UpdatePaths, RetryDelayDoublesUpToSixHours) {
  const core::Millis want[] = {30min, 1h, 2h, 4h, 6h, 6h};
  for (int n = 0; n < 6; ++n) EXPECT_EQ(update::RetryDelay(n), want[n]) << n;
  EXPECT_EQ(update::RetryDelay(1000), 6h);
}

}  // namespace
