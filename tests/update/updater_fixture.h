// The updater's test fixture: a temp folder with an installed program and
// a state folder, the fake ordering service serving manifests and builds,
// a signing key, and the updater's log lines.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "src/core/clock.h"
#include "src/core/text.h"
#include "src/crypto/crypto.h"
#include "src/platform/executable.h"
#include "src/platform/sys_error.h"
#include "src/update/updater.h"
#include "tests/station_state/fakes.h"
#include "tests/support/expect_ok.h"
#include "tests/support/temp_dir.h"
#include "tests/update/signer.h"
#include "tools/fake-ordering-service/fake_service.h"

namespace updatertest {

namespace fs = std::filesystem;

inline const std::string kRunning = "1.0.0";
#ifdef QR_TRIAL_VERSION
// What the trial build, a real second program, reports.
inline const std::string kNext = QR_TRIAL_VERSION;
#else
// Announced only: where no trial build exists, none is run.
inline const std::string kNext = "2.0.0";
#endif
inline const std::string kInstalled = "the installed program";

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string sha256Hex(const std::string& b) {
  const crypto::Digest d = crypto::Sha256Of(b);
  return core::Hex(std::span<const uint8_t>(d));
}

inline fake::Canned answer(int status, std::vector<std::pair<std::string, std::string>> headers = {}) {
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
  core::Error Replace(const std::string& from, const std::string& to) override {
    if (fail && fail(from, to)) return platform::ErrnoOf(EACCES, "rename " + from, to);
    return FileOps::Replace(from, to);
  }
};

class UpdaterFixture : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(svc.Start(), "");
    fs::create_directories(dir.path / "app");
    exe = (dir.path / "app" / ("QuorvelRudovovov" + std::string(platform::ExeSuffix()))).string();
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

  // The installed program's sibling: "QuorvelRudovovov.old" (".old.exe" on Windows).
  std::string sib(const char* kind) const {
    return (dir.path / "app" / fmt::format("QuorvelRudovovov.{}{}", kind, platform::ExeSuffix())).string();
  }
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
  std::string exe;
  update::Updater u;
};

}  // namespace updatertest
