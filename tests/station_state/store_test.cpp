/*
 * Checks what the station store keeps, writes and refuses, using a memory disk that counts saves
 * and can be told to fail, and a sealer that maps known tokens to fixed sealed texts. A typical
 * test opens a store, makes a change, then looks at the answer, the number of saves and the bytes
 * on the disk. To stand for a restart, a test copies those bytes into a new disk and opens a
 * second store on it, so nothing held in memory can help. Failures are switched off again where
 * recovery is checked.
 */
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/core/json.h"

#include "src/station/state/store.h"
#include "tests/station_state/fakes.h"
#include "tests/support/expect_ok.h"

using platform::OpenedKind;
using statetest::LogRecorder;
using statetest::MemoryDisk;
using statetest::TableSealer;
using station::LoadKind;
using station::PendingReport;
using station::StationConfig;

namespace {

// Our own output, read back with the JSON library.
std::optional<core::Json> jsonOf(std::string_view text) {
  auto j = core::Json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// Fixed sealed texts make the written document predictable to the byte, and give Force a key for
// changing how one token opens.
const std::string kCurrentSealed = "dpapi:c2VhbGVkLWN1cnJlbnQ=";
const std::string kOldSealed = "dpapi:c2VhbGVkLW9sZA==";

// A token outside this table cannot be sealed, and a sealed text outside it cannot be opened.
// Tests use both gaps on purpose.
std::shared_ptr<TableSealer> tableSealer() {
  return std::make_shared<TableSealer>(std::map<std::string, std::string>{
      {"tok-current", kCurrentSealed}, {"tok-old", kOldSealed}, {"tok-other", "dpapi:b3RoZXI="}});
}

StationConfig stationCfg() {
  StationConfig c;
  c.APIBaseURL = "https://print.quorvel.example";
  c.StationID = "st-1";
  c.StationToken = "tok-current";
  c.StoreID = "store-9";
  c.StoreName = "Pizzería Ñandú";
  c.Printer = printer::NewLanProfile("192.168.1.20:9100", "Cocina", "TM-T20III",
                                     printer::Identity{"X5Z1", "", {}, {}}, 80);
  c.AddressPendingSync = true;
  return c;
}

// A missing file reads as an empty string without an error, so the caller has to check for that.
// Binary mode keeps line ends as they are for the byte comparison.
std::string readFixture(const char* name) {
  std::ifstream in(std::string(QR_SOURCE_DIR) + "/tests/station_state/testdata/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::shared_ptr<station::Store> open(std::shared_ptr<MemoryDisk> disk,
                                     std::shared_ptr<platform::Sealer> sealer, LogRecorder* log = nullptr) {
  // ASSERT macros need a function that returns void, so a failed open is recorded with EXPECT and
  // null is returned.
  auto s = station::OpenStore(std::move(disk), std::move(sealer), log ? log->Func() : nullptr);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
  return s ? *s : nullptr;
}

// The report carries the id derived from the token, not the token itself. Pass the same token that
// goes to Record, or the report and its credentials do not belong together.
PendingReport reportOf(const std::string& job, int64_t attempt, const std::string& stationID,
                       const std::string& token, int64_t at, bool printed = true, std::string err = "") {
  return {job, attempt, stationID, station::TokenIDOf(token), printed, std::move(err), true, at};
}

// Fixed ids, tokens, sealed texts and times leave nothing in the document to chance, which is what
// makes a byte comparison possible.
TEST(Store, WritesTheStateDocumentByteForByte) {
  auto disk = std::make_shared<MemoryDisk>();
  auto sealer = tableSealer();
  auto store = open(disk, sealer);
  auto dev = store->Device([] { return std::string("dev-1234"); }, "CAJA-1");
  ASSERT_OK(dev.Err);
  ASSERT_OK(store->Save(stationCfg()));
  ASSERT_OK(store->MarkPrinted("job-1", 1, 1760000000000));
  store->Record({"st-1", "https://print.quorvel.example", "tok-current"},
                reportOf("job-1", 1, "st-1", "tok-current", 1760000000100));
  store->Record({"st-0", "https://old.example", "tok-old"},
                reportOf("job-0", 2, "st-0", "tok-old", 1760000000200, false, "paper_out"));
  ASSERT_OK(store->MarkPrinted("job-2", 1, 1760000000300));

  const std::string want = readFixture("state.json");
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(disk->Bytes(), want);
  EXPECT_EQ(sealer->Seals(), 2);  // the station's token and the old one; the current seal is reused

  // Read back and written again: the same bytes.
  auto again = std::make_shared<MemoryDisk>(want);
  auto reopened = open(again, sealer);
  auto loaded = reopened->Load();
  ASSERT_EQ(loaded.Kind, LoadKind::Loaded);
  EXPECT_EQ(loaded.Config, stationCfg());
  EXPECT_EQ(loaded.Creds.Token, "tok-current");
  EXPECT_OK(reopened->MarkPrinted("job-2", 1, 1760000000300));  // a change that changes nothing
  // Only the bytes are compared, so it does not matter whether the store skipped that write or
  // repeated it.
  EXPECT_EQ(again->Bytes(), want);
}

// Each case opens one document, checks the log and that opening alone saves nothing, then marks
// one job so that the store writes out what it understood. A bad part is dropped by itself: an
// invalid station still leaves the device id and the ledger, and a bad ledger or token table
// leaves the station.
TEST(Store, ReadsBrokenDocumentsTolerantly) {
  const std::string printerJSON =
      R"({"transport":"lan","address":"192.168.1.20","name":"Cocina","codepage":"cp437"})";
  // Attempt 0 is not accepted, so only the first mark survives reading. The blank storeId case
  // therefore expects printed 1, and finds 2 marks once the new job is added.
  const std::string ledgerJSON =
      R"({"printed":[{"jobId":"j","attempt":1,"at":5},{"jobId":"x","attempt":0,"at":5}],"reports":[]})";
  struct Case {
    const char* name;
    // nullopt stands for no file and an empty string for a file of zero bytes; both start empty
    // without a log line.
    std::optional<std::string> file;
    const char* wantLog;  // a line starting with this, or nullptr for none
    bool station;
    // The id after trimming, or empty when the document has none.
    std::string device;
    size_t printed;
  } cases[] = {
      {"no file", std::nullopt, nullptr, false, "", 0},
      {"zero bytes: no file, silently", "", nullptr, false, "", 0},
      {"not JSON", "{\"version\":1,", "state file is not valid JSON; starting empty: ", false, "", 0},
      {"an array", "[]", "state file is not valid JSON; starting empty: ", false, "", 0},
      {"empty object", "{}", nullptr, false, "", 0},
      {"other version", R"({"version":7,"deviceInstallationId":"  dev-7 "})", nullptr, false, "dev-7", 0},
      {"blank storeId",
       R"({"deviceInstallationId":"d","apiBaseUrl":"https://a","stationId":"s","storeId":"  ",)"
       R"("stationToken":"dpapi:c2VhbGVkLWN1cnJlbnQ=","printer":)" +
           printerJSON + R"(,"ledger":)" + ledgerJSON + "}",
       "saved station is invalid; ignoring it", false, "d", 1},
      {"printer not an object",
       R"({"apiBaseUrl":"https://a","stationId":"s","storeId":"t",)"
       R"("stationToken":"dpapi:c2VhbGVkLWN1cnJlbnQ=","printer":"lan"})",
       "saved station is invalid; ignoring it", false, "", 0},
      {"empty token means no station",
       R"({"apiBaseUrl":"https://a","stationId":"s","storeId":"t","stationToken":"",)"
       R"("printer":)" +
           printerJSON + "}",
       nullptr, false, "", 0},
      {"broken ledger and tokens",
       R"({"apiBaseUrl":"https://a","stationId":"s","storeId":"t",)"
       R"("stationToken":"dpapi:c2VhbGVkLWN1cnJlbnQ=","printer":)" +
           printerJSON + R"(,"ledger":[1],"claimTokens":[2]})",
       nullptr, true, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto disk = std::make_shared<MemoryDisk>(c.file);
    LogRecorder log;
    auto store = open(disk, tableSealer(), &log);
    ASSERT_TRUE(store);
    if (c.wantLog) {
      ASSERT_EQ(log.Lines().size(), 1u);
      // Only the start is compared, as the JSON cases end in a colon with detail after it.
      EXPECT_TRUE(log.Lines()[0].starts_with(c.wantLog)) << log.Lines()[0];
    } else {
      EXPECT_TRUE(log.Lines().empty());
    }
    EXPECT_EQ(store->HasConfig(), c.station);
    EXPECT_EQ(disk->Saves(), 0);  // nothing is written until a change
    ASSERT_OK(store->MarkPrinted("new", 1, 9));
    auto doc = jsonOf(disk->Bytes());
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->value("deviceInstallationId", ""), c.device);
    EXPECT_EQ((*doc)["ledger"]["printed"].size(), c.printed + 1);
    EXPECT_EQ(doc->contains("stationId"), c.station);
    EXPECT_EQ(doc->contains("stationToken"), c.station);
    EXPECT_FALSE(doc->contains("claimTokens"));
  }
}

// One bad value (a number beyond every range, a byte that is not UTF-8)
// costs that value only: the station, its printer and the ledger stay.
TEST(Store, DamagedValuesCostOnlyThemselves) {
  auto disk = std::make_shared<MemoryDisk>(
      "{\"version\":1e400,\"deviceInstallationId\":\"dev-\xff\",\"apiBaseUrl\":\"https://"
      "a\",\"stationId\":\"s\","
      "\"storeId\":\"t\",\"storeName\":\"Caf\xe9 \\ud800\",\"stationToken\":\"dpapi:c2VhbGVkLWN1cnJlbnQ=\","
      "\"printer\":{\"transport\":\"lan\",\"address\":\"192.168.1.20\",\"name\":\"Cocina\",\"paperWidthMm\":"
      "1e400,"
      "\"columns\":-1e999,\"model\":\"TM-T20\"},\"unknown\":[1e99999,-0.5e-99999],"
      "\"ledger\":{\"printed\":[{\"jobId\":\"j\\u00f1\",\"attempt\":1,\"at\":5,\"x\":1e400},"
      "{\"jobId\":\"k\",\"attempt\":1,\"at\":1e400}],"
      "\"reports\":[{\"jobId\":\"r\",\"attempt\":2,\"stationId\":\"s\",\"tokenId\":\"tid\",\"createdAtMs\":"
      "1e400}]},"
      "\"claimTokens\":{\"tid\":{\"stationId\":\"s\",\"apiBaseUrl\":\"https://"
      "a\",\"token\":\"dpapi:b2xk\",\"n\":1e400}}}");
  LogRecorder log;
  auto store = open(disk, tableSealer(), &log);
  ASSERT_TRUE(store);
  EXPECT_TRUE(log.Lines().empty());
  auto l = store->Load();
  ASSERT_EQ(l.Kind, LoadKind::Loaded);
  // The bad byte and the lone surrogate each become one U+FFFD, and the text around them stays.
  EXPECT_EQ(l.Config.StoreName, "Caf\uFFFD \uFFFD");
  EXPECT_EQ(l.Config.Printer.PaperWidthMm, 80);  // inferred from the model
  EXPECT_EQ(l.Config.Printer.Columns, 48);
  // The JSON escape and the UTF-8 bytes name the same job, and the overflowing unknown field x
  // does not cost the mark.
  EXPECT_TRUE(store->WasPrinted("j\u00f1", 1));
  // The time of k overflows, so its mark is dropped, while report r with the same damage is kept
  // with time 0.
  EXPECT_FALSE(store->WasPrinted("k", 1));
  ASSERT_EQ(store->PendingReports().size(), 1u);
  EXPECT_EQ(store->PendingReports()[0].CreatedAtMs, 0);  // unusable, so pruned at the next pass
  ASSERT_OK(store->MarkPrinted("new", 1, 9));
  auto doc = jsonOf(disk->Bytes());  // what is written again is valid JSON
  // jsonOf refuses bad UTF-8 and overflowing numbers, so this shows that none were copied into the
  // new document.
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["deviceInstallationId"], "dev-\uFFFD");
  // The sealer has no entry for this text, so it must have been carried over without being opened.
  EXPECT_EQ((*doc)["claimTokens"]["tid"]["token"], "dpapi:b2xk");
}

TEST(Store, SavedPrinterGoesThroughTheServiceReader) {
  auto disk = std::make_shared<MemoryDisk>(
      R"({"apiBaseUrl":" https://a ","stationId":"s","storeId":"t","storeName":" Bar ","stationToken":"dpapi:c2VhbGVkLWN1cnJlbnQ=",)"
      R"("printer":{"transport":"lan","address":" 192.168.001.020 ","name":"Cocina","codepage":"cp437","paperWidthMm":"58"},)"
      R"("addressPendingSync":true})");
  auto store = open(disk, tableSealer());
  auto l = store->Load();
  ASSERT_EQ(l.Kind, LoadKind::Loaded);
  EXPECT_EQ(l.Config.APIBaseURL, "https://a");
  EXPECT_EQ(l.Config.StoreName, "Bar");
  // Octets are read as decimal, so 020 gives 20 and not octal 16, and port 9100 is added when the
  // address has none.
  EXPECT_EQ(l.Config.Printer.Address, "192.168.1.20:9100");
  EXPECT_EQ(l.Config.Printer.Codepage, "cp850");
  // The width was the JSON string "58" and is still accepted as a number.
  EXPECT_EQ(l.Config.Printer.PaperWidthMm, 58);
  EXPECT_TRUE(l.Config.AddressPendingSync);
  ASSERT_OK(store->MarkPrinted("j", 1, 1));
  auto doc = jsonOf(disk->Bytes());
  // The next change writes the corrected value, not the cp437 that was read.
  EXPECT_EQ((*doc)["printer"]["codepage"], "cp850");
  EXPECT_EQ((*doc)["stationToken"], kCurrentSealed);  // kept as it was
}

// Unlike bad JSON, a failed read must not start an empty store, because the next write would then
// replace a file that may be intact.
TEST(Store, OpenFailsWhenTheFileCannotBeRead) {
  auto disk = std::make_shared<MemoryDisk>();
  core::Error cause = core::New("permission denied");
  disk->FailLoads(cause);
  auto s = station::OpenStore(disk, tableSealer());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "read state file: permission denied");
  // The added prefix must not hide the cause from core::Is.
  EXPECT_TRUE(core::Is(s.error(), cause));
}

TEST(Store, LostTokenClearsTheStationOnceAndKeepsReports) {
  auto disk = std::make_shared<MemoryDisk>();
  auto sealer = tableSealer();
  LogRecorder log;
  auto store = open(disk, sealer, &log);
  ASSERT_OK(store->Save(stationCfg()));
  store->Record({"st-1", "https://print.quorvel.example", "tok-current"},
                reportOf("j", 1, "st-1", "tok-current", 5));

  // The file moved to another PC: nothing opens there.
  auto elsewhere = std::make_shared<TableSealer>(std::map<std::string, std::string>{});
  auto copied = std::make_shared<MemoryDisk>(disk->Bytes());
  auto moved = open(copied, elsewhere, &log);
  EXPECT_EQ(moved->Load().Kind, LoadKind::None);
  // The first Load already cleared the station, so this one must add neither a log line nor a save
  // to the counts below.
  EXPECT_EQ(moved->Load().Kind, LoadKind::None);
  EXPECT_EQ(log.Count("saved station token can never be opened; clearing the station"), 1);
  EXPECT_EQ(copied->Saves(), 1);
  EXPECT_FALSE(moved->HasConfig());
  EXPECT_EQ(moved->PendingReports().size(), 1u);
  auto doc = jsonOf(copied->Bytes());
  EXPECT_FALSE(doc->contains("stationToken"));
  EXPECT_TRUE(doc->contains("claimTokens"));  // the report still needs its token
  auto creds = station::LoadCredentials(*moved);
  ASSERT_FALSE(creds.has_value());
  EXPECT_TRUE(core::Is(creds.error(), station::ErrNoStation));
}

// A token that does not open this time may open later, so nothing may be written here: clearing
// the station would lose it for a passing fault.
TEST(Store, UnavailableTokenKeepsTheStation) {
  auto disk = std::make_shared<MemoryDisk>();
  auto sealer = tableSealer();
  LogRecorder log;
  auto store = open(disk, sealer, &log);
  ASSERT_OK(store->Save(stationCfg()));
  int saves = disk->Saves();
  sealer->Force(kCurrentSealed, OpenedKind::Unavailable);
  auto l = store->Load();
  EXPECT_EQ(l.Kind, LoadKind::Unreadable);
  EXPECT_EQ(l.StationID, "st-1");
  // The rest of the config is handed out with a blank token, so callers must look at Kind before
  // using it.
  EXPECT_EQ(l.Config.StationToken, "");
  EXPECT_EQ(l.Config.StoreID, "store-9");
  EXPECT_EQ(log.Count("saved station token could not be opened this time; keeping the station"), 1);
  EXPECT_EQ(disk->Saves(), saves);
  auto creds = station::LoadCredentials(*store);
  ASSERT_FALSE(creds.has_value());
  EXPECT_TRUE(core::Is(creds.error(), station::ErrStationUnreadable));
  // No report was recorded under tok-old, so there is nothing to forget and nothing to write.
  EXPECT_FALSE(store->ForgetToken(station::TokenIDOf("tok-old")));
  EXPECT_EQ(disk->Saves(), saves);

  // The same store is used without reopening, so it has to ask the sealer again and not remember
  // the earlier failure.
  sealer->Force(kCurrentSealed, OpenedKind::Opened);
  auto ok = station::LoadCredentials(*store);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->StationToken, "tok-current");
}

// A new station takes over only after both sealing and writing succeed. Each half of the test
// fails one of these steps, and both must leave memory on st-1.
TEST(Store, SaveFailuresLeaveThePreviousStation) {
  auto disk = std::make_shared<MemoryDisk>();
  auto sealer = tableSealer();
  LogRecorder log;
  auto store = open(disk, sealer, &log);
  ASSERT_OK(store->Save(stationCfg()));
  std::string before = disk->Bytes();

  StationConfig next = stationCfg();
  next.StationID = "st-2";
  next.StationToken = "tok-other";
  core::Error refused = core::New("disk full");
  disk->FailSaves(refused);
  core::Error err = store->Save(next);
  EXPECT_EQ(err, refused);
  EXPECT_EQ(log.Count("state file not written: disk full"), 1);
  EXPECT_EQ(store->Load().StationID, "st-1");
  EXPECT_EQ(store->Load().Creds.Token, "tok-current");

  // The disk works again, so the next failure can come only from the sealer, which has no entry
  // for the token.
  disk->FailSaves({});
  next.StationToken = "no-seal-for-this";
  EXPECT_EQ(store->Save(next), station::ErrSealFailed);
  EXPECT_EQ(store->Load().StationID, "st-1");
  EXPECT_EQ(disk->Bytes(), before);
}

// The file was replaced but its folder not flushed: the new document is the
// one on disk, so memory keeps it too and a later write cannot undo it.
TEST(Store, WrittenButNotFlushedKeepsMemoryWithDisk) {
  auto disk = std::make_shared<MemoryDisk>();
  auto sealer = tableSealer();
  LogRecorder log;
  auto store = open(disk, sealer, &log);
  ASSERT_OK(store->Save(stationCfg()));

  // The disk takes the new bytes and still returns an error. Handling that as an ordinary failed
  // save would put st-1 back in memory while the disk holds st-2.
  disk->FailSaves(core::Make<config::NotFlushedError>(core::New("sync /x: input/output error")),
                  /*written=*/true);
  StationConfig next = stationCfg();
  next.StationID = "st-2";
  next.StationToken = "tok-other";
  // Callers get success for a write of this kind, and the missing flush shows only in the log.
  EXPECT_OK(store->Save(next));
  EXPECT_OK(store->MarkPrinted("printed-while-unflushed", 1, 7));
  // One line for each of the two writes, Save and MarkPrinted.
  EXPECT_EQ(
      log.Count(
          "state file written but not flushed to disk: flush config directory: sync /x: input/output error"),
      2);
  EXPECT_EQ(log.Count("state file not written"), 0);

  disk->FailSaves({});
  // An empty report matches nothing stored, so the station and the marks must come through this
  // call unchanged.
  store->Acknowledge(PendingReport{});  // any later write
  EXPECT_EQ(store->Load().StationID, "st-2");
  auto reread = open(std::make_shared<MemoryDisk>(disk->Bytes()), sealer);
  EXPECT_EQ(reread->Load().StationID, "st-2");
  EXPECT_TRUE(reread->WasPrinted("printed-while-unflushed", 1));
}

// The intent mark is on disk before the first byte may go out; when it
// cannot be written the mark is not kept (the job must not be sent).
TEST(Store, IntentMarkIsDurableOrRefused) {
  auto disk = std::make_shared<MemoryDisk>();
  auto sealer = tableSealer();
  auto store = open(disk, sealer);
  ASSERT_OK(store->Save(stationCfg()));

  EXPECT_OK(store->MarkIntent("j1", 1, 100));
  // A second store on the copied bytes sees what a restart right after MarkIntent would see.
  EXPECT_TRUE(open(std::make_shared<MemoryDisk>(disk->Bytes()), sealer)->Uncertain("j1"));
  const std::string marked = disk->Bytes();
  EXPECT_OK(store->MarkIntent("j1", 1, 100));  // already on disk: no write
  EXPECT_EQ(disk->Bytes(), marked);

  core::Error full = core::New("disk full");
  disk->FailSaves(full);
  // The caller gets the error and must not send j2, so the mark is taken back in memory too.
  EXPECT_EQ(store->MarkIntent("j2", 1, 200), full);
  EXPECT_FALSE(store->Uncertain("j2"));
  disk->FailSaves({});

  store->ClearIntent("j1", 1);
  // This brings a write after ClearIntent, so the reopened store shows the cleared mark whether or
  // not ClearIntent saves by itself.
  ASSERT_OK(store->MarkPrinted("j3", 1, 300));
  auto reread = open(std::make_shared<MemoryDisk>(disk->Bytes()), sealer);
  EXPECT_FALSE(reread->Uncertain("j1"));
  EXPECT_FALSE(reread->Uncertain("j2"));
}

// A printed job's mark and outcome share one write: a crash leaves both on
// disk or neither (then the intent mark still says the job may be on paper).
TEST(Store, PrintedMarkAndOutcomeShareOneWrite) {
  auto disk = std::make_shared<MemoryDisk>();
  auto sealer = tableSealer();
  auto store = open(disk, sealer);
  ASSERT_OK(store->Save(stationCfg()));
  ASSERT_OK(store->MarkIntent("j1", 1, 100));
  const station::Credentials creds{"st-1", "https://print.quorvel.example", "tok-current"};

  const int before = disk->Saves();
  ASSERT_OK(store->RecordPrinted(creds, reportOf("j1", 1, "st-1", "tok-current", 150)));
  EXPECT_EQ(disk->Saves(), before + 1);
  auto reread = open(std::make_shared<MemoryDisk>(disk->Bytes()), sealer);
  EXPECT_TRUE(reread->WasPrinted("j1", 1));
  // The outcome is known now, so the same write also removes the intent mark.
  EXPECT_FALSE(reread->Uncertain("j1"));
  ASSERT_EQ(reread->PendingReports().size(), 1u);
  EXPECT_EQ(reread->PendingReports()[0], reportOf("j1", 1, "st-1", "tok-current", 150));

  core::Error full = core::New("disk full");
  disk->FailSaves(full);
  // Unlike a refused MarkIntent, this keeps its change in memory despite the error, since the job
  // is already on paper. SaveFailing then tells that the disk is behind.
  EXPECT_EQ(store->RecordPrinted(creds, reportOf("j2", 1, "st-1", "tok-current", 250)), full);
  EXPECT_TRUE(store->SaveFailing());
  EXPECT_TRUE(store->WasPrinted("j2", 1)) << "memory keeps the mark so this run never prints it again";
  disk->FailSaves({});
  // Sync writes what memory already holds, so j2 needs no second RecordPrinted and the disk ends
  // with two reports, one per job.
  ASSERT_OK(store->Sync());
  reread = open(std::make_shared<MemoryDisk>(disk->Bytes()), sealer);
  EXPECT_TRUE(reread->WasPrinted("j2", 1));
  EXPECT_EQ(reread->PendingReports().size(), 2u);
}

// Clear acts only if id and token both match, where an empty one matches whatever is saved. A
// given token cannot be compared when the saved one does not open, so that case is refused. With
// drop set, the reports under the station's token go too and only b is left; if that token does
// not open, the station is still cleared but both reports stay.
TEST(Store, ClearMatchesStationAndToken) {
  struct Case {
    const char* name;
    std::string id, token;
    bool drop;
    bool openable;
    bool cleared;
    // Out of two recorded per case: a under the station's token and b under an older one.
    size_t reportsLeft;
  } cases[] = {
      {"other station", "st-9", "", false, true, false, 2},
      {"other token", "st-1", "tok-old", false, true, false, 2},
      {"given token, saved one does not open", "", "tok-current", false, false, false, 2},
      {"empty id and token", "", "", false, true, true, 2},
      {"matching, dropping reports", "st-1", "tok-current", true, true, true, 1},
      {"dropping, token does not open", "", "", true, false, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto disk = std::make_shared<MemoryDisk>();
    auto sealer = tableSealer();
    auto store = open(disk, sealer);
    ASSERT_OK(store->Save(stationCfg()));
    store->Record({"st-1", "https://print.quorvel.example", "tok-current"},
                  reportOf("a", 1, "st-1", "tok-current", 5));
    store->Record({"st-0", "https://old", "tok-old"}, reportOf("b", 1, "st-0", "tok-old", 5));
    // Set only after the setup, so that saving and recording still run with a working sealer.
    if (!c.openable) sealer->Force(kCurrentSealed, OpenedKind::Unavailable);
    int saves = disk->Saves();
    EXPECT_EQ(store->Clear(c.id, c.token, c.drop), c.cleared);
    EXPECT_EQ(store->HasConfig(), !c.cleared);
    EXPECT_EQ(store->PendingReports().size(), c.reportsLeft);
    // A refused Clear writes nothing, and a successful one puts the station and the dropped
    // reports into a single write.
    EXPECT_EQ(disk->Saves(), saves + (c.cleared ? 1 : 0));
  }
  // No station: rewrites and answers true.
  auto disk = std::make_shared<MemoryDisk>();
  auto store = open(disk, tableSealer());
  EXPECT_TRUE(store->Clear("st-1", "tok", true));
  EXPECT_EQ(disk->Saves(), 1);
}

TEST(Store, UpdatePrinterAndDeviceWriteOnlyOnChange) {
  auto disk = std::make_shared<MemoryDisk>();
  auto store = open(disk, tableSealer());
  EXPECT_FALSE(store->UpdatePrinter("", stationCfg().Printer, false).has_value());
  EXPECT_EQ(disk->Saves(), 0);
  ASSERT_OK(store->Save(stationCfg()));

  int saves = disk->Saves();
  // Printer and pending flag both equal what is saved, so the current summary comes back without a
  // write.
  auto same = store->UpdatePrinter("st-1", stationCfg().Printer, true);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->StoreName, "Pizzería Ñandú");
  EXPECT_EQ(disk->Saves(), saves);
  EXPECT_FALSE(store->UpdatePrinter("st-2", stationCfg().Printer, false).has_value());

  auto moved = printer::NewLanProfile("192.168.1.30:9100", "Cocina", "", std::nullopt, 58);
  // An empty id means whichever station is saved, while st-2 above named another one and was
  // refused.
  auto changed = store->UpdatePrinter("", moved, false);
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->Printer, moved);
  EXPECT_EQ(disk->Saves(), saves + 1);
  EXPECT_EQ(store->Summary()->Printer.Address, "192.168.1.30:9100");
  EXPECT_FALSE(store->Summary()->AddressPendingSync);

  // A profile the next start would not read back is refused, unsaved.
  saves = disk->Saves();
  // In turn: a host name, port 0, a port above 65535, no address, and IPv6. Opening ignores a
  // station whose printer is invalid, so saving one of these would cost the whole station, not
  // just the printer.
  for (const char* bad : {"printer.local:9100", "192.168.1.30:0", "192.168.1.30:70000", "", "[::1]:9100"}) {
    auto p = moved;
    p.Address = bad;
    EXPECT_FALSE(store->UpdatePrinter("st-1", p, true).has_value()) << bad;
  }
  auto unnamed = moved;
  unnamed.Name = "  ";
  EXPECT_FALSE(store->UpdatePrinter("st-1", unnamed, true).has_value());
  EXPECT_EQ(disk->Saves(), saves);
  EXPECT_EQ(store->Summary()->Printer, moved);
  auto reopened = open(std::make_shared<MemoryDisk>(disk->Bytes()), tableSealer());
  EXPECT_TRUE(reopened->HasConfig());

  int generated = 0;
  // Counts its calls, so a second id made by mistake would show up as dev-2.
  auto gen = [&] { return "dev-" + std::to_string(++generated); };
  saves = disk->Saves();
  auto first = store->Device(gen, "PC-1");
  auto second = store->Device(gen, "PC-1");
  EXPECT_EQ(generated, 1);
  EXPECT_EQ(first.ID, "dev-1");
  EXPECT_EQ(second.ID, "dev-1");
  EXPECT_EQ(second.Label, "PC-1");
  // Id and label go out in one write, and the repeated call adds none.
  EXPECT_EQ(disk->Saves(), saves + 1);
  store->Device(gen, "");  // an empty label keeps the stored one
  EXPECT_EQ(store->Device(gen, "").Label, "PC-1");
  EXPECT_EQ(disk->Saves(), saves + 1);
  disk->FailSaves(core::New("read-only"));
  // The new label needs a write, so the failing disk shows here, and the error comes back in Err
  // beside the id and label.
  EXPECT_TRUE(store->Device(gen, "PC-2").Err);
}

// What each printer showed it can confirm is kept beside the printer and
// read back; a document without it (an older one) reads as nothing learnt,
// and a write happens only on a change.
TEST(Store, PrinterConfirmsAreKeptAndReadBack) {
  auto disk = std::make_shared<MemoryDisk>();
  auto store = open(disk, tableSealer());
  ASSERT_OK(store->Save(stationCfg()));
  EXPECT_TRUE(store->PrinterConfirms().empty());
  // With nothing learnt the key is left out, not written as an empty list.
  EXPECT_THAT(disk->Bytes(), ::testing::Not(::testing::HasSubstr("printerConfirms")));

  const std::vector<printer::Learned> learnt = {
      {"192.168.1.20:9100", printer::Confirms::Printed, "EPSON", "TM-T20III"}};
  int saves = disk->Saves();
  ASSERT_OK(store->SetPrinterConfirms(learnt));
  ASSERT_OK(store->SetPrinterConfirms(learnt));
  EXPECT_EQ(disk->Saves(), saves + 1);
  auto j = jsonOf(disk->Bytes());
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["printerConfirms"][0]["confirms"], "printed");
  EXPECT_EQ((*j)["printer"]["address"], "192.168.1.20:9100") << "the station is kept as it was";

  auto reopened = open(std::make_shared<MemoryDisk>(disk->Bytes()), tableSealer());
  EXPECT_EQ(reopened->PrinterConfirms(), learnt);
  EXPECT_TRUE(reopened->HasConfig());
}

// The station still needs tok-current, so forgetting it is refused even though a report uses it
// too. Only report b was recorded under tok-old, and it goes together with that token.
TEST(Store, ForgetTokenNeverForgetsTheSavedStationsOwn) {
  auto disk = std::make_shared<MemoryDisk>();
  auto store = open(disk, tableSealer());
  ASSERT_OK(store->Save(stationCfg()));
  store->Record({"st-1", "https://print.quorvel.example", "tok-current"},
                reportOf("a", 1, "st-1", "tok-current", 5));
  store->Record({"st-0", "https://old", "tok-old"}, reportOf("b", 1, "st-0", "tok-old", 5));
  int saves = disk->Saves();
  EXPECT_FALSE(store->ForgetToken(station::TokenIDOf("tok-current")));
  EXPECT_EQ(store->PendingReports().size(), 2u);
  EXPECT_TRUE(store->ForgetToken(station::TokenIDOf("tok-old")));
  ASSERT_EQ(store->PendingReports().size(), 1u);
  EXPECT_EQ(store->PendingReports()[0].JobID, "a");
  // The two ForgetToken calls together account for two saves, though only the second changes the
  // reports.
  EXPECT_EQ(disk->Saves(), saves + 2);
  auto doc = jsonOf(disk->Bytes());
  // The entry left belongs to report a and stays while that report is pending.
  EXPECT_EQ((*doc)["claimTokens"].size(), 1u);

  // Acknowledging the last report drops the claimTokens key.
  store->Acknowledge(store->PendingReports()[0]);
  doc = jsonOf(disk->Bytes());
  EXPECT_FALSE(doc->contains("claimTokens"));
}

TEST(Store, CredentialsForDeliversOldReportsAfterRepairing) {
  auto disk = std::make_shared<MemoryDisk>();
  auto store = open(disk, tableSealer());
  StationConfig old = stationCfg();
  old.StationID = "st-0";
  old.StationToken = "tok-old";
  ASSERT_OK(store->Save(old));
  auto r = reportOf("a", 1, "st-0", "tok-old", 5);
  store->Record({"st-0", "https://print.quorvel.example", "tok-old"}, r);
  // An empty core::Error converts to false, so this asserts that the second pairing succeeded.
  ASSERT_FALSE(store->Save(stationCfg()));  // paired again as st-1
  auto c = store->CredentialsFor(r);
  EXPECT_EQ(c.Kind, station::CredsKind::Found);
  // The saved station is st-1 by now, so st-0 and its token must come from what was kept for the
  // report.
  EXPECT_EQ(c.Creds.StationID, "st-0");
  EXPECT_EQ(c.Creds.Token, "tok-old");
}

TEST(Store, PruneWritesOnlyWhenSomethingExpires) {
  auto disk = std::make_shared<MemoryDisk>();
  auto store = open(disk, tableSealer());
  ASSERT_OK(store->MarkPrinted("a", 1, 1000));
  int saves = disk->Saves();
  store->Prune(2000);
  EXPECT_EQ(disk->Saves(), saves);
  // The mark was made at 1000, so its age here is kMaxAgeMs + 1, just past the limit; at 2000 it
  // was only 1000 old.
  store->Prune(1001 + station::StationLedger::kMaxAgeMs);
  EXPECT_EQ(disk->Saves(), saves + 1);
  EXPECT_FALSE(store->WasPrinted("a", 1));

  // After a failed write the next prune catches up even without a change.
  disk->FailSaves(core::New("busy"));
  EXPECT_TRUE(store->MarkPrinted("b", 1, 5000));  // refused: the disk is busy
  disk->FailSaves({});
  // Mark b has age 0 at this time and nothing expires, so the write comes only from the earlier
  // one that failed.
  store->Prune(5000);
  // The quotes are part of the search, so a letter b inside another word does not match.
  EXPECT_THAT(disk->Bytes(), ::testing::HasSubstr("\"b\""));
}

TEST(StationConfig, TextFormNeverHoldsTheToken) {
  StationConfig c = stationCfg();
  EXPECT_EQ(station::ToString(c),
            "StationConfig(stationId=st-1, storeId=store-9, printer=192.168.1.20:9100)");
  std::ostringstream os;
  // gtest prints a value through operator<< when a comparison fails, so the stream form has to
  // leave the token out as well.
  os << c;
  EXPECT_THAT(os.str(), ::testing::Not(::testing::HasSubstr("tok-current")));
}

}  // namespace
