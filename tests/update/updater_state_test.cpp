// The updater's schedule, manifest checks, starts, rollbacks and update.json
// on a temp folder with real files and the fake ordering service; nothing
// here downloads or runs a build, so it runs on every system.
#include <cctype>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/update/transient.h"
#include "tests/update/updater_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace updatertest;

// A build as the service serves it; never downloaded here.
const std::string kServed = "a newer build";

using UpdaterStateTest = UpdaterFixture;

TEST_F(UpdaterStateTest, NothingToDo) {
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
    publish(c.version, kServed);
    auto r = u.Check(core::Context::Background());
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_FALSE(*r) << c.name;
    EXPECT_EQ(requests("download"), 0) << c.name;
    EXPECT_EQ(readAll(exe), kInstalled) << c.name;
    EXPECT_TRUE(logs.All().empty()) << c.name;
  }
  EXPECT_EQ(requests("manifest"), 4);
}

TEST_F(UpdaterStateTest, ManifestAnswers) {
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

TEST_F(UpdaterStateTest, WithoutKeyCheckDoesNothing) {
  publish(kNext, kServed);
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

TEST_F(UpdaterStateTest, UnavailableManifestBacksOffThenKeepsTheRegularRhythm) {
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

TEST_F(UpdaterStateTest, NoManifestKeepsTheSixHourRhythmAndSettlesAfterThreeMinutes) {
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

TEST_F(UpdaterStateTest, BootCountsThreeStartsAndRollsBackAtTheFourth) {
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
  publish(kNext, kServed);
  auto r = back.Check(core::Context::Background());
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(requests("download"), 0);
}

TEST_F(UpdaterStateTest, RollbackWithThePreviousBuildGone) {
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
  EXPECT_TRUE(
      logs.Has(fmt::format("update: {} failed 3 starts and QuorvelRudovovov.old{} is gone; keeping it", kNext,
                           platform::ExeSuffix())));
}

TEST_F(UpdaterStateTest, BootAfterAnUpdateThatDidNotTake) {
  installed();
  // Still the old version running: the update was undone elsewhere.
  EXPECT_OK(u.Boot());
  EXPECT_FALSE(u.load().Pending);
  EXPECT_FALSE(exists(sib("old")));
  EXPECT_EQ(readAll(exe), "the new program");
}

TEST_F(UpdaterStateTest, RecoverFromThePreviousBuild) {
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

TEST_F(UpdaterStateTest, RecoverLeavesAnotherVersionsUpdateAlone) {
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
TEST_F(UpdaterStateTest, VersionTextsWithControlCharactersReachTheLogEscaped) {
  auto noControl = [](const std::string& text) {
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  };
  // A signed manifest whose version carries an escape sequence is refused.
  publish("1.2.4-rc\x1b[2J", kServed);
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

TEST_F(UpdaterStateTest, FailedRollbackPutsTheFailedBuildBack) {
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

TEST_F(UpdaterStateTest, UnreadableStateIsLoggedAndTreatedAsEmpty) {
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

TEST_F(UpdaterStateTest, SettleAndRecoverCompareParsedVersions) {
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

// The siblings sit in the installed program's folder, written as it is
// (Windows takes either separator), and carry the platform's suffix.
TEST(UpdatePaths, SiblingsAndPreviousBuilds) {
  const std::string x(platform::ExeSuffix());
  std::string upperX = x;
  for (char& c : upperX) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string exe = "/opt/q/QuorvelRudovovov" + x;
  const std::vector<std::string> siblings{"/opt/q/QuorvelRudovovov.update" + x,
                                          "/opt/q/QuorvelRudovovov.old" + x,
                                          "/opt/q/QuorvelRudovovov.bad" + x};
  EXPECT_EQ(update::Siblings(exe), siblings);
  EXPECT_EQ(update::PreviousPath(exe), siblings[1]);
#ifdef _WIN32
  EXPECT_EQ(update::PreviousPath("C:\\Program Files\\Q\\QuorvelRudovovov.EXE"),
            "C:\\Program Files\\Q\\QuorvelRudovovov.old.EXE");
#endif
  struct Case {
    std::string path;
    bool ok;
    std::string installed;
  };
  const Case cases[] = {
      {"/opt/q/QuorvelRudovovov.old" + x, true, "/opt/q/QuorvelRudovovov" + x},
      {"/opt/q/QuorvelRudovovov.OLD" + upperX, true, "/opt/q/QuorvelRudovovov" + x},
      {"QuorvelRudovovov.Old" + x, true, "QuorvelRudovovov" + x},
      {"/opt/q/QuorvelRudovovov" + x, false, ""},
      {"/opt/q/.old" + x, false, ""},
      {"/opt/q.old" + x + "/QuorvelRudovovov" + x, false, ""},
      {"/opt/q/QuorvelRudovovov.older" + x, false, ""},
#ifdef _WIN32
      {"C:\\Program Files\\Q\\QuorvelRudovovov.old.exe", true, "C:\\Program Files\\Q\\QuorvelRudovovov.exe"},
      {"C:QuorvelRudovovov.old.exe", true, "C:QuorvelRudovovov.exe"},
      {"C:\\q.old.exe\\QuorvelRudovovov.exe", false, ""},
      {"C:\\q\\QuorvelRudovovov.old", false, ""},
#endif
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
