/*
 * Holds the station's state in memory and rewrites the whole JSON document when it changes.
 * OpenStore fills the fields through readDocument; a later change takes mu_, alters fields and
 * goes through persistLocked, which renders them with documentLocked and hands the text to the
 * disk. Methods ending in Locked expect mu_ to be held, and as it is not recursive they must not
 * call the public ones. A failed write leaves unsaved_ set, so that Sync, Prune or the next change
 * writes again.
 */
#include "src/station/state/store.h"

#include <utility>

#include "src/core/json.h"
#include "src/core/text.h"
#include "src/station/client/messages.h"

namespace station {

using platform::OpenedKind;

Store::Store(std::shared_ptr<config::Disk> disk, std::shared_ptr<platform::Sealer> sealer, core::LogFunc logf)
    : disk_(std::move(disk)), sealer_(std::move(sealer)), logf_(std::move(logf)) {}

namespace {
// A damaged state file is read as empty, but first moved aside, so a
// technician can still recover the pairing and pending outcomes it held.
void keepDamaged(config::Disk& disk, const core::LogFunc& logf) {
  auto kept = disk.SetAside();
  if (!kept) {
    core::Logf(logf, "error: the damaged state file could not be kept aside: {}", kept.error().Text());
  } else if (!kept->empty()) {
    core::Logf(logf, "error: the damaged state file was kept as {}", *kept);
  }
}
}  // namespace

core::Result<std::shared_ptr<Store>> OpenStore(std::shared_ptr<config::Disk> disk,
                                               std::shared_ptr<platform::Sealer> sealer, core::LogFunc logf) {
  auto bytes = disk->Load();
  bool damaged = false;
  if (!bytes) {
    // Only damage may start an empty store. Any other read error ends the open, because the file
    // may still be good and the first save of an empty store would replace it.
    if (!config::IsDamaged(bytes.error())) return core::Fail(core::Wrap("read state file", bytes.error()));
    core::Logf(logf, "state file is not valid JSON; starting empty: {}", bytes.error().Text());
    damaged = true;
  }
  auto store = std::make_shared<Store>(disk, std::move(sealer), logf);
  // An empty file holds no document: the same as no file, without a log line.
  if (!damaged && bytes->has_value() && !(*bytes)->empty()) {
    std::lock_guard lock(store->mu_);
    damaged = !store->readDocument(**bytes);
    store->publishLocked();
  }
  if (damaged) keepDamaged(*disk, logf);
  return store;
}

// False is returned before any field is set, so a refused document leaves the store empty. A bad
// section inside a good document is only skipped and the result stays true, which keeps the file
// where it is. The station comes last because its checks return early; a section read after it
// would be lost for an unpaired PC.
bool Store::readDocument(const std::string& bytes) {
  size_t at = 0;
  auto parsed = core::Parse(bytes, &at);
  if (!parsed) {
    core::Logf(logf_, "state file is not valid JSON; starting empty: {}",
               fmt::format("syntax error at byte {}", at));
    return false;
  }
  const core::Value& doc = *parsed;
  if (doc.is_null()) return true;  // "null" holds nothing
  if (!doc.is_object()) {
    core::Logf(logf_, "state file is not valid JSON; starting empty: {}",
               "the document is not a JSON object");
    return false;
  }
  deviceID_ = core::String(doc, "deviceInstallationId");
  deviceLabel_ = core::String(doc, "deviceLabel");
  if (const core::Value* ledger = core::Field(doc, "ledger")) book_.Ledger = LedgerFromValue(*ledger);
  if (const core::Value* tokens = core::Field(doc, "claimTokens"))
    book_.Tokens = ClaimTokensFromValue(*tokens);

  if (const core::Value* c = core::Field(doc, "printerConfirms")) confirms_ = printer::LearnedFromValue(*c);

  if (const core::Value* r = core::Field(doc, "pendingRedeem"); r && r->is_object()) {
    PendingRedeem p;
    p.APIBaseURL = core::String(*r, "apiBaseUrl");
    p.Code = core::String(*r, "code");
    p.DeviceInstallationID = core::String(*r, "deviceInstallationId");
    p.DeviceLabel = core::String(*r, "deviceLabel");
    auto profile = ProfileFromJSON(core::Field(*r, "printer"));
    // Taken whole or not at all; only the label may be empty. Code is still the sealed text here
    // and is opened in PendingRedemption.
    if (profile && !p.APIBaseURL.empty() && !p.Code.empty() && !p.DeviceInstallationID.empty()) {
      p.Printer = std::move(*profile);
      redeem_ = std::move(p);
    }
  }

  const core::Value* token = core::Field(doc, "stationToken");
  std::string sealed = token && token->is_string() ? token->text() : std::string();
  if (sealed.empty()) return true;
  StationConfig c;
  c.APIBaseURL = core::String(doc, "apiBaseUrl");
  c.StationID = core::String(doc, "stationId");
  c.StoreID = core::String(doc, "storeId");
  c.StoreName = core::String(doc, "storeName");
  const core::Value* pending = core::Field(doc, "addressPendingSync");
  c.AddressPendingSync = pending && pending->is_boolean() && pending->boolean();
  const core::Value* printerDoc = core::Field(doc, "printer");
  std::optional<printer::Profile> profile;
  if (printerDoc && printerDoc->is_object()) profile = ProfileFromJSON(printerDoc);
  // StoreName may be empty, the others may not. The token is not opened here, so one that no
  // longer opens shows up only in loadLocked.
  if (!profile || c.APIBaseURL.empty() || c.StationID.empty() || c.StoreID.empty()) {
    core::Logf(logf_, "saved station is invalid; ignoring it");
    return true;
  }
  c.Printer = std::move(*profile);
  config_ = std::move(c);
  sealed_ = std::move(sealed);
  return true;
}

namespace {
// A small value written by the JSON library, indented as a member at depth 1.
std::string nested(const core::OrderedJson& j) {
  std::string text = core::Indented(j);
  std::string out;
  out.reserve(text.size() + 64);
  for (char c : text) {
    out += c;
    if (c == '\n') out += "  ";
  }
  return out;
}
}  // namespace

// The state document, keys in their fixed order and indented by two spaces,
// byte for byte what core::Indented writes for the same tree. Written by
// hand so a save with a full ledger does not build a tree of it first.
std::string Store::documentLocked() {
  std::string out;
  // A size guess to avoid regrowth, not a limit: 10 printed entries and 5 pending reports reserve
  // 4096 + 160 * (10 + 10) = 7296 bytes.
  out.reserve(4096 + 160 * (book_.Ledger.Printed().size() + 2 * book_.Ledger.PendingReports().size()));
  out += "{\n  \"version\": 1";
  auto text = [&](std::string_view key, const std::string& value) {
    out += ",\n  \"";
    out += key;
    out += "\": ";
    AppendJSONString(out, value);
  };
  if (!deviceID_.empty()) text("deviceInstallationId", deviceID_);
  if (!deviceLabel_.empty()) text("deviceLabel", deviceLabel_);
  if (config_) {
    const StationConfig& c = *config_;
    if (!c.APIBaseURL.empty()) text("apiBaseUrl", c.APIBaseURL);
    if (!c.StationID.empty()) text("stationId", c.StationID);
    if (!c.StoreID.empty()) text("storeId", c.StoreID);
    if (!c.StoreName.empty()) text("storeName", c.StoreName);
    if (!sealed_.empty()) text("stationToken", sealed_);
    out += ",\n  \"printer\": ";
    out += nested(printer::ToJson(c.Printer));
    if (c.AddressPendingSync) out += ",\n  \"addressPendingSync\": true";
  }
  out += ",\n  \"ledger\": ";
  book_.Ledger.AppendIndented(out, 1);
  if (!book_.Tokens.IsEmpty()) {
    out += ",\n  \"claimTokens\": ";
    out += nested(book_.Tokens.ToJSON());
  }
  if (!confirms_.empty()) {
    out += ",\n  \"printerConfirms\": ";
    out += nested(printer::LearnedToJson(confirms_));
  }
  if (redeem_) {
    core::OrderedJson r = core::OrderedJson::object();
    r["apiBaseUrl"] = redeem_->APIBaseURL;
    r["code"] = redeem_->Code;
    r["deviceInstallationId"] = redeem_->DeviceInstallationID;
    r["deviceLabel"] = redeem_->DeviceLabel;
    r["printer"] = printer::ToJson(redeem_->Printer);
    out += ",\n  \"pendingRedeem\": ";
    out += nested(r);
  }
  out += "\n}";
  return out;
}

// Returns an error only when the disk reports the new document as not written. Memory is not
// rolled back here: Save, SetPendingRedeem and MarkIntent undo their own change, the others keep
// it for a later write.
core::Error Store::persistLocked() {
  book_.Compact();
  if (auto err = disk_->Save(documentLocked())) {
    if (config::WrittenNotFlushed(err)) {
      // The new document is the one on disk: memory keeps it as well, so a
      // later write cannot undo the change. Only durability is in doubt.
      core::Logf(logf_, "state file written but not flushed to disk: {}", err.Text());
      unsaved_ = false;
      return {};
    }
    // Said once when writes start failing, not at every change after.
    if (!unsaved_) core::Logf(logf_, "state file not written: {}", err.Text());
    unsaved_ = true;
    return err;
  }
  if (unsaved_) core::Logf(logf_, "state file written again");
  unsaved_ = false;
  return {};
}

// Opens the sealed token anew on each call, since no clear copy is kept. A lost token makes this a
// writing operation, so CredentialsFor and Record can change the file through it too.
LoadResult Store::loadLocked() {
  if (!config_) return {};
  platform::Opened o = sealer_->Open(sealed_);
  switch (o.Kind) {
    case OpenedKind::Opened: {
      LoadResult r{LoadKind::Loaded, *config_, config_->StationID, {}};
      r.Config.StationToken = o.Value;
      // The value is copied into Config first and moved only here; swapped, Config would get a
      // moved-from token.
      r.Creds = {config_->StationID, config_->APIBaseURL, std::move(o.Value)};
      return r;
    }
    case OpenedKind::Lost:
      core::Logf(logf_, "saved station token can never be opened; clearing the station");
      config_.reset();
      sealed_.clear();
      persistOrCatchUpLocked();
      publishLocked();
      return {};
    case OpenedKind::Unavailable:
      break;
  }
  // Unavailable may pass, so config_ and sealed_ stay and a later call tries again. Unreadable
  // rather than None tells the caller that a station is still saved.
  core::Logf(logf_, "saved station token could not be opened this time; keeping the station");
  return {LoadKind::Unreadable, *config_, config_->StationID, {}};
}

std::vector<printer::Learned> Store::PrinterConfirms() {
  std::lock_guard lock(mu_);
  return confirms_;
}

core::Error Store::SetPrinterConfirms(const std::vector<printer::Learned>& all) {
  std::lock_guard lock(mu_);
  if (all == confirms_) return {};
  confirms_ = all;
  return persistLocked();
}

LoadResult Store::Load() {
  std::lock_guard lock(mu_);
  return loadLocked();
}

bool Store::HasConfig() {
  std::lock_guard lock(mu_);
  return config_.has_value();
}

// The summary is built before pubMu_ is taken, so that lock covers only a move and Summary waits
// for no sealer or disk.
void Store::publishLocked() {
  std::optional<StationSummary> s;
  if (config_) s = SummaryOf(*config_);
  std::lock_guard lock(pubMu_);
  published_ = std::move(s);
}

std::optional<StationSummary> Store::Summary() {
  std::lock_guard lock(pubMu_);
  return published_;
}

// The id is made only while none is stored, and one write carries both it and a new label. After a
// failed write both stay in memory, so the next call gives the same id.
DeviceResult Store::Device(const std::function<std::string()>& gen, const std::string& label) {
  std::lock_guard lock(mu_);
  bool generated = false;
  if (deviceID_.empty()) {
    deviceID_ = gen();
    generated = true;
  }
  core::Error err;
  if (!label.empty() && label != deviceLabel_) {
    deviceLabel_ = label;
    err = persistLocked();
  } else if (generated) {
    err = persistLocked();
  }
  return {deviceID_, deviceLabel_, err};
}

core::Error Store::Save(const StationConfig& cfg) {
  std::string sealed = sealer_->Seal(cfg.StationToken);
  if (sealed.empty()) return ErrSealFailed;
  std::lock_guard lock(mu_);
  auto prevConfig = std::move(config_);
  auto prevSealed = std::move(sealed_);
  auto prevRedeem = std::move(redeem_);
  config_ = cfg;
  config_->StationToken.clear();
  sealed_ = std::move(sealed);
  // A moved-from optional still has a value, so without the reset an emptied redemption would go
  // into the document.
  redeem_.reset();
  if (auto err = persistLocked()) {
    config_ = std::move(prevConfig);
    sealed_ = std::move(prevSealed);
    redeem_ = std::move(prevRedeem);
    return err;
  }
  publishLocked();
  return {};
}

core::Error Store::SetPendingRedeem(const std::optional<PendingRedeem>& p) {
  std::optional<PendingRedeem> kept = p;
  if (kept) {
    kept->Code = sealer_->Seal(p->Code);
    if (kept->Code.empty()) return core::New("the pairing code could not be sealed");
  }
  std::lock_guard lock(mu_);
  auto prev = std::exchange(redeem_, std::move(kept));
  if (auto err = persistLocked()) {
    redeem_ = std::move(prev);
    return err;
  }
  return {};
}

std::optional<PendingRedeem> Store::PendingRedemption() {
  std::lock_guard lock(mu_);
  if (!redeem_) return std::nullopt;
  platform::Opened o = sealer_->Open(redeem_->Code);
  // redeem_ stays even when the code does not open, so a later call can try again.
  if (o.Kind != OpenedKind::Opened) return std::nullopt;
  PendingRedeem p = *redeem_;
  p.Code = std::move(o.Value);
  return p;
}

std::optional<StationSummary> Store::UpdatePrinter(const std::string& stationID, const printer::Profile& p,
                                                   bool addressPendingSync) {
  // A profile the next start would not read back (its printer is read like
  // the service's) would leave the PC unpaired then: refuse it now.
  if (p.Transport != printer::kTransportLan || printer::NormalizeAddress(p.Address).empty() ||
      core::TrimSpace(p.Name).empty()) {
    core::Logf(logf_, "printer change not saved: not a named LAN printer at an IPv4 address ({})",
               core::Quote(p.Address));
    return std::nullopt;
  }
  std::lock_guard lock(mu_);
  // An empty stationID matches whichever station is saved.
  if (!config_ || (!stationID.empty() && stationID != config_->StationID)) return std::nullopt;
  StationConfig copy = *config_;
  copy.Printer = p;
  copy.AddressPendingSync = addressPendingSync;
  // An unchanged printer costs no write but still returns the summary. After a failed write the
  // new printer stays in memory.
  if (!(copy == *config_)) {
    config_ = copy;
    persistOrCatchUpLocked();
    publishLocked();
  }
  return SummaryOf(copy);
}

// An empty stationID or token skips that check. With no station saved, the fields are cleared and
// written all the same and the result is true.
bool Store::Clear(const std::string& stationID, const std::string& token, bool dropReports) {
  std::lock_guard lock(mu_);
  if (config_) {
    platform::Opened o = sealer_->Open(sealed_);
    std::string saved = o.Kind == OpenedKind::Opened ? std::move(o.Value) : std::string();
    if (!stationID.empty() && stationID != config_->StationID) return false;
    // A saved token that cannot be opened counts as no match, so a caller naming one is refused
    // then; with an empty token the clear goes on.
    if (!token.empty() && (saved.empty() || token != saved)) return false;
    if (dropReports && !saved.empty()) book_.DropReportsOf(TokenIDOf(saved));
  }
  config_.reset();
  sealed_.clear();
  persistOrCatchUpLocked();
  publishLocked();
  return true;
}

ReportCredentials Store::CredentialsFor(const PendingReport& r) {
  std::lock_guard lock(mu_);
  LoadResult l = loadLocked();
  return book_.CredentialsFor(*sealer_, r, SavedStation{l.Kind, l.StationID, l.Creds});
}

std::vector<PendingReport> Store::PendingReports() {
  std::lock_guard lock(mu_);
  return book_.Ledger.PendingReports();
}

bool Store::WasPrinted(const std::string& jobID, int64_t attempt) {
  std::lock_guard lock(mu_);
  return book_.Ledger.WasPrinted(jobID, attempt);
}

bool Store::LedgerFull() {
  std::lock_guard lock(mu_);
  return book_.Ledger.Full();
}

void Store::recordLocked(const Credentials& claimedWith, const PendingReport& r) {
  LoadResult l = loadLocked();
  std::optional<CurrentStation> current;
  // sealed_ is read after loadLocked, which empties it for a lost token. Unless the station
  // loaded, the book gets no current station.
  if (l.Kind == LoadKind::Loaded) current = CurrentStation{std::move(l.Creds), sealed_};
  book_.Record(claimedWith, current, r, *sealer_);
}

void Store::Record(const Credentials& claimedWith, const PendingReport& r) {
  std::lock_guard lock(mu_);
  recordLocked(claimedWith, r);
  persistOrCatchUpLocked();
}

core::Error Store::RecordPrinted(const Credentials& claimedWith, const PendingReport& r) {
  std::lock_guard lock(mu_);
  // Marked before recordLocked, whose loadLocked may itself write when the token is lost: that
  // write then already carries the printed mark.
  book_.Ledger.MarkPrinted(r.JobID, r.Attempt, r.CreatedAtMs);
  recordLocked(claimedWith, r);
  return persistLocked();
}

void Store::Acknowledge(const PendingReport& r) {
  std::lock_guard lock(mu_);
  book_.Ledger.Acknowledge(r);
  persistOrCatchUpLocked();
}

bool Store::ForgetToken(const std::string& tokenID) {
  std::lock_guard lock(mu_);
  std::string current;
  if (config_) {
    platform::Opened o = sealer_->Open(sealed_);
    // Without the open token its id is unknown, and the token to forget might be the current one,
    // so nothing changes.
    if (o.Kind == OpenedKind::Unavailable) return false;
    if (o.Kind == OpenedKind::Opened) current = TokenIDOf(o.Value);
  }
  bool forgot = book_.ForgetToken(tokenID, current);
  persistOrCatchUpLocked();
  return forgot;
}

void Store::Prune(int64_t nowMs) {
  std::lock_guard lock(mu_);
  bool moved = false;
  // With now at 1000000 and the newest entry at 1400000, the lead of 400000 ms exceeds the slack
  // of 300000, so all times move by -400000 and the newest lands on now. A lead of 200000 is left
  // alone. The shift comes before pruning, which judges age by these times.
  if (auto newest = book_.Ledger.NewestMs(); newest && *newest > nowMs && *newest - nowMs > kClockSlackMs) {
    core::Logf(logf_, "ledger times are {} s ahead of the clock; moving them back", (*newest - nowMs) / 1000);
    book_.Ledger.Shift(nowMs - *newest);
    moved = true;
  }
  size_t before = book_.Ledger.Printed().size() + book_.Ledger.PendingReports().size();
  book_.Ledger.Prune(nowMs);
  size_t after = book_.Ledger.Printed().size() + book_.Ledger.PendingReports().size();
  // A shift leaves the count the same, hence moved. An owed write is retried here as well.
  if (moved || after != before || unsaved_) persistOrCatchUpLocked();
}

void Store::ShiftLedger(int64_t deltaMs) {
  std::lock_guard lock(mu_);
  if (deltaMs == 0 || !book_.Ledger.NewestMs()) return;
  book_.Ledger.Shift(deltaMs);
  persistOrCatchUpLocked();
}

core::Error Store::MarkPrinted(const std::string& jobID, int64_t attempt, int64_t atMs) {
  std::lock_guard lock(mu_);
  book_.Ledger.MarkPrinted(jobID, attempt, atMs);
  return persistLocked();
}

bool Store::SaveFailing() {
  std::lock_guard lock(mu_);
  return unsaved_;
}

core::Error Store::Sync() {
  std::lock_guard lock(mu_);
  if (!unsaved_) return {};
  return persistLocked();
}

core::Error Store::MarkIntent(const std::string& jobID, int64_t attempt, int64_t atMs) {
  std::lock_guard lock(mu_);
  const bool held = book_.Ledger.HasIntent(jobID, attempt);
  // A held mark counts as saved only while no write is owed; otherwise the document is written
  // again before the attempt may go out.
  if (held && !unsaved_) return {};
  book_.Ledger.MarkIntent(jobID, attempt, atMs);
  core::Error err = persistLocked();
  // Only a mark made by this call is dropped. One held from before may stand for bytes already
  // sent, and losing it would make Uncertain miss them.
  if (err && !held) book_.Ledger.ClearIntent(jobID, attempt);
  return err;
}

void Store::ClearIntent(const std::string& jobID, int64_t attempt) {
  std::lock_guard lock(mu_);
  if (!book_.Ledger.HasIntent(jobID, attempt)) return;
  book_.Ledger.ClearIntent(jobID, attempt);
  persistOrCatchUpLocked();  // a mark left on disk only costs a needless banner
}

bool Store::Uncertain(const std::string& jobID) {
  std::lock_guard lock(mu_);
  return book_.Ledger.Uncertain(jobID);
}

core::Result<StationConfig> LoadCredentials(Store& store) {
  LoadResult l = store.Load();
  switch (l.Kind) {
    case LoadKind::Loaded:
      return std::move(l.Config);
    case LoadKind::Unreadable:
      return core::Fail(ErrStationUnreadable);
    case LoadKind::None:
      // None also covers a station that Load has just cleared because its token was lost.
      break;
  }
  return core::Fail(ErrNoStation);
}

}  // namespace station
