/*
 * Two tests drive one station store end to end. The first saves two stations through a file, a
 * machine sealer and a log, makes some writes and reads fail, then closes the log and searches the
 * temporary folder and the collected error texts for the tokens. The second lets three threads
 * share a store held in memory, joins them, and checks that the last document written holds the
 * work of each.
 */
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/core/json.h"

#include "src/config/file.h"
#include "src/logging/logger.h"
#include "src/platform/sealer.h"
#include "src/station/state/store.h"
#include "tests/station_state/fakes.h"
#include "tests/support/expect_ok.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Our own output, read back with the JSON library.
std::optional<core::Json> jsonOf(std::string_view text) {
  // With exceptions turned off by the last argument, bad text gives a discarded value and then
  // nullopt, which a test can assert on.
  auto j = core::Json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

using testsupport::TempDir;

// Joins the bytes of the regular files below dir in whatever order the iterator gives, so the
// result suits substring searches only. A fresh stream per file keeps the fail state left by an
// empty file from reaching the next.
std::string slurpAll(const fs::path& dir) {
  std::string all;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    all += ss.str();
  }
  return all;
}

// Starts empty and saves into a File that cannot be written.
struct BlockedDisk : config::Disk {
  explicit BlockedDisk(std::string path) : file(std::move(path)) {}
  // Success without a document, not an error, so OpenStore accepts it and the first failure comes
  // from Save.
  core::Result<std::optional<std::string>> Load() override { return std::optional<std::string>(); }
  core::Error Save(std::string_view b) override { return file.Save(b); }
  config::File file;
};

station::StationConfig cfg(std::string id, std::string token) {
  station::StationConfig c;
  c.APIBaseURL = "https://print.quorvel.example";
  c.StationID = std::move(id);
  c.StationToken = std::move(token);
  c.StoreID = "store-1";
  c.Printer = printer::NewLanProfile("10.0.0.5:9100", "Caja", "", std::nullopt, 80);
  return c;
}

// The real file, the real sealer and the real log: the token must not show
// in any of them, nor in any error text the store hands out.
TEST(StoreSecrecy, TokenNeverInClearOnDiskInTheLogOrInErrors) {
  TempDir d;
  const std::string token = "qst_live_9f8e7d6c5b4a39281706f5e4d3c2b1a0";
  const std::string oldToken = "qst_live_OLD_0123456789abcdef0123456789";
  fs::path stateDir = d.path / "Quorvel" / "Rudovovov";
  auto file = std::make_shared<config::File>((stateDir / "config.json").string());
  auto sealer = std::make_shared<platform::MachineSealer>(platform::MachineSealerOptions{
      (d.path / "seal" / "seal.key").string(), (d.path / "machine-id").string(), ""});
  std::ofstream(d.path / "machine-id") << "0123456789abcdef0123456789abcdef\n";
  auto [log, logErr] = logging::New(stateDir.string());
  ASSERT_OK(logErr);
  auto logf = log->Func();

  std::vector<std::string> errors;
  {
    auto opened = station::OpenStore(file, sealer, logf);
    ASSERT_TRUE(opened.has_value());
    auto store = *opened;
    ASSERT_OK(store->Save(cfg("st-old", oldToken)));
    // The report ties oldToken to st-old, so the store must keep that token, sealed, after st-1
    // replaces the station. The CredentialsFor check after reopening reads it back.
    store->Record({"st-old", "https://print.quorvel.example", oldToken},
                  {"j0", 1, "st-old", station::TokenIDOf(oldToken), false, "paper_out", true, 1});
    ASSERT_OK(store->Save(cfg("st-1", token)));
    ASSERT_OK(store->MarkPrinted("j1", 1, 2));
    store->Record({"st-1", "https://print.quorvel.example", token},
                  {"j1", 1, "st-1", station::TokenIDOf(token), true, "", true, 2});
    logf(fmt::format("loaded {}", station::ToString(store->Load().Config)));
    ASSERT_EQ(station::LoadCredentials(*store)->StationToken, token);

    // Failing writes: the rename target is a folder.
    fs::path blocked = d.path / "blocked" / "config.json";
    // config.json is itself a folder here, so config::File can neither replace it nor read it.
    // BlockedDisk hides the read side to get a store whose saves fail.
    fs::create_directories(blocked / "x");
    auto failing = *station::OpenStore(std::make_shared<BlockedDisk>(blocked.string()), sealer, logf);
    errors.push_back(failing->Save(cfg("st-1", token)).Text());
    failing->Record({"st-1", "u", token}, {"j9", 1, "st-1", station::TokenIDOf(token), true, "", true, 3});
    errors.push_back(station::LoadCredentials(*failing).error().Text());
    auto unreadable = station::OpenStore(std::make_shared<config::File>(blocked.string()), sealer, logf);
    ASSERT_FALSE(unreadable.has_value());
    errors.push_back(unreadable.error().Text());
  }
  // Reopened from disk, the token still opens.
  auto again = *station::OpenStore(file, sealer, logf);
  EXPECT_EQ(station::LoadCredentials(*again)->StationToken, token);
  EXPECT_EQ(
      again->CredentialsFor({"j0", 1, "st-old", station::TokenIDOf(oldToken), false, "paper_out", true, 1})
          .Creds.Token,
      oldToken);
  ASSERT_OK(log->Close());

  std::string files = slurpAll(d.path);
  // Without a sealed token and a logged failure in the text, the searches below would pass while
  // proving nothing.
  ASSERT_THAT(files, ::testing::HasSubstr("dpapi:"));                  // the sealed form is there
  ASSERT_THAT(files, ::testing::HasSubstr("state file not written"));  // and the log too
  for (const std::string& secret : {token, oldToken}) {
    EXPECT_THAT(files, ::testing::Not(::testing::HasSubstr(secret)));
    // The first nine characters are the shared qst_live_ prefix, so this looks for the rest. For
    // oldToken the rest still starts with OLD_, which keeps the similar digits in the machine-id
    // file from matching.
    EXPECT_THAT(files, ::testing::Not(::testing::HasSubstr(secret.substr(9))));  // not even in part
    for (const auto& e : errors) EXPECT_THAT(e, ::testing::Not(::testing::HasSubstr(secret))) << e;
  }
  // An empty text would pass the loop above, so this shows that the blocked save did fail.
  EXPECT_FALSE(errors[0].empty());
}

// The runner, the report drain and the setup page share one store.
TEST(StoreConcurrency, RunnerDrainAndPageTogether) {
  auto disk = std::make_shared<statetest::MemoryDisk>();
  auto sealer = std::make_shared<platform::MemorySealer>();
  auto store = *station::OpenStore(disk, sealer);
  const std::string token = "tok-shared";
  ASSERT_OK(store->Save(cfg("st-1", token)));
  const int jobs = 150;
  std::atomic<bool> runnerDone{false};
  {
    // A jthread joins in its destructor, so the end of this block waits for the three threads and
    // the checks after it run alone.
    std::jthread runner([&] {
      for (int i = 0; i < jobs; ++i) {
        auto l = station::LoadCredentials(*store);
        ASSERT_TRUE(l.has_value());
        std::string job = "job-" + std::to_string(i);
        if (store->WasPrinted(job, 1)) continue;
        ASSERT_OK(store->MarkPrinted(job, 1, 1000 + i));
        store->Record({l->StationID, l->APIBaseURL, l->StationToken},
                      {job, 1, "st-1", station::TokenIDOf(l->StationToken), true, "", true, 1000 + i});
        // Marks run from 1000 to 1149, so none is more than 149 old when pruned and none should
        // expire; the final count relies on that.
        store->Prune(1000 + i);
      }
      runnerDone = true;
    });
    std::jthread drain([&] {
      for (;;) {
        // Read before the pass, not after it. Otherwise the runner could record its last report
        // and set the flag just after PendingReports returned, and the drain would stop with that
        // report pending.
        bool last = runnerDone.load();
        // Acknowledging inside the loop needs PendingReports to hand out a copy, not the store's
        // live list.
        for (const auto& r : store->PendingReports()) {
          auto c = store->CredentialsFor(r);
          EXPECT_EQ(c.Kind, station::CredsKind::Found);
          EXPECT_EQ(c.Creds.Token, token);
          store->Acknowledge(r);
        }
        if (last) break;
        std::this_thread::yield();
      }
    });
    std::jthread page([&] {
      int n = 0;
      // At least one pass, however late this thread starts.
      do {
        auto s = store->Summary();
        ASSERT_TRUE(s.has_value());
        // Passes 0, 1 and 2 use hosts 5, 6 and 5 and labels PC-0, PC-1 and PC-2, so this thread
        // keeps causing writes that compete with the runner's.
        auto p = printer::NewLanProfile("10.0.0." + std::to_string(5 + n % 2) + ":9100", "Caja", "",
                                        std::nullopt, 80);
        store->UpdatePrinter("st-1", p, n % 2 == 0);
        store->Device([] { return std::string("dev-1"); }, "PC-" + std::to_string(n % 3));
        ++n;
      } while (!runnerDone.load());
    });
  }
  EXPECT_TRUE(store->PendingReports().empty());
  for (int i = 0; i < jobs; ++i) EXPECT_TRUE(store->WasPrinted("job-" + std::to_string(i), 1));
  auto doc = jsonOf(disk->Bytes());
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)["ledger"]["printed"].size(), static_cast<size_t>(jobs));
  EXPECT_FALSE(doc->contains("claimTokens"));
  EXPECT_EQ((*doc)["deviceInstallationId"], "dev-1");
}

}  // namespace
