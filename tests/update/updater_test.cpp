// The updater's download, trial run and swap: a real second build of the
// program that reports another version, served by the fake ordering
// service and run on Linux, and the Linux file system's links and modes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_settings.h"
#include "src/update/program_version.h"
#include "src/update/transient.h"
#include "tests/update/updater_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace updatertest;

class UpdaterTest : public UpdaterFixture {
 protected:
  void SetUp() override {
    if (access(QR_TRIAL_BIN, X_OK) != 0) GTEST_SKIP() << "build the QuorvelRudovovov-trial target first";
    UpdaterFixture::SetUp();
    trial = readAll(QR_TRIAL_BIN);
  }

  std::string trial;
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

// Replaces for real, then runs after on each replace that worked.
class FilesThen : public platform::FileOps {
 public:
  std::function<void(const std::string& from)> after;
  core::Error Replace(const std::string& from, const std::string& to) override {
    auto err = FileOps::Replace(from, to);
    if (!err && after) after(from);
    return err;
  }
};

// Once the new build has its name the install has happened: a folder flush
// that fails after it is logged, and the install still counts (a restart
// follows; nothing is rolled back).
TEST_F(UpdaterTest, AFolderFlushThatFailsAfterTheSwapIsLoggedAndTheInstallStands) {
  const fs::path moved = dir.path / "app-moved";
  FilesThen files;
  files.after = [&](const std::string& from) {
    if (from == sib("update")) fs::rename(dir.path / "app", moved);  // the folder to flush is gone
  };
  u.Files = &files;
  publish(kNext, trial);
  auto r = u.Check(core::Context::Background());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(*r);
  EXPECT_EQ(readAll((moved / "QuorvelRudovovov").string()), trial);
  EXPECT_EQ(readAll((moved / "QuorvelRudovovov.old").string()), kInstalled);
  const std::string flush =
      "update: flush the folder of " + exe + ": open " + (dir.path / "app").string() + ": ";
  auto all = logs.All();
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const std::string& l) { return l.starts_with(flush); }))
      << ::testing::PrintToString(all);
  EXPECT_TRUE(logs.Has("update: " + kNext + " installed; restarting"));
  ASSERT_TRUE(u.load().Pending);
  EXPECT_EQ(u.load().Pending->To, kNext);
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

}  // namespace
