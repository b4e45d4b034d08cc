// The station store: everything this PC remembers between runs (device
// identity, the saved station with its sealed token, the job ledger and the
// kept claim tokens) in one JSON document written after every change.
//
// One lock guards every operation, the document's write and the opening of
// tokens included, so the runner, the report drain, the pairing flow and the
// setup page can share one Store. No operation calls the network under it.
// Summary alone never takes that lock: it reads the summary published when
// the last change ended, so the setup page never waits for a slow disk.
// The token is never held in clear: only its sealed text is kept.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/config/file.h"
#include "src/core/clock.h"
#include "src/core/error.h"
#include "src/printer/confirm.h"
#include "src/station/client/credentials.h"
#include "src/station/state/report_book.h"
#include "src/station/state/station_config.h"

namespace station {

// LoadCredentials' errors, compared with core::Is.
inline const core::Error ErrNoStation = core::NewSentinel("no station is saved");
inline const core::Error ErrStationUnreadable =
    core::NewSentinel("the saved station cannot be read right now");
inline const core::Error ErrSealFailed = core::NewSentinel("the station token could not be sealed");

struct LoadResult {
  LoadKind Kind = LoadKind::None;
  StationConfig Config;   // Loaded: with its token; Unreadable: without
  std::string StationID;  // Loaded and Unreadable
  Credentials Creds;      // Loaded only
};

struct DeviceResult {
  std::string ID;
  std::string Label;
  core::Error Err;  // the write's error, when one was made and failed
};

class Store {
 public:
  Store(std::shared_ptr<config::Disk> disk, std::shared_ptr<platform::Sealer> sealer, core::LogFunc logf);

  // The saved station with its token opened; clears it (and writes) when its
  // token can never be opened.
  LoadResult Load();
  bool HasConfig();
  // The saved station as the last finished change left it; never waits for
  // an operation (or a write) in progress.
  std::optional<StationSummary> Summary();
  // Makes the device id once (gen must not call the store) and keeps label.
  DeviceResult Device(const std::function<std::string()>& gen, const std::string& label);
  // Seals the token and saves the station; on a failed write the previous
  // station stays and the error is returned. A saved station ends any
  // pending redemption in the same write.
  core::Error Save(const StationConfig& cfg);

  // Keeps (or, with none, forgets) the redemption about to be sent; the
  // write's error. The code is kept sealed.
  core::Error SetPendingRedeem(const std::optional<PendingRedeem>& p);
  // The kept redemption with its code opened; none when there is none or
  // its code does not open.
  std::optional<PendingRedeem> PendingRedemption();
  // Installs the printer (and the pending-sync flag) on the saved station;
  // none when no such station is saved, or when the profile is not one the
  // next start reads back (a LAN printer, an address that normalises, a name).
  std::optional<StationSummary> UpdatePrinter(const std::string& stationID, const printer::Profile& p,
                                              bool addressPendingSync);
  bool Clear(const std::string& stationID, const std::string& token, bool dropReports);

  ReportCredentials CredentialsFor(const PendingReport& r);
  std::vector<PendingReport> PendingReports();
  // Whether this attempt of the job, or a higher one, was printed.
  bool WasPrinted(const std::string& jobID, int64_t attempt);
  // Whether so many outcomes wait for the service that no new job should
  // start (StationLedger::Full).
  bool LedgerFull();
  void Record(const Credentials& claimedWith, const PendingReport& r);
  void Acknowledge(const PendingReport& r);
  bool ForgetToken(const std::string& tokenID);
  // Drops entries older than six hours; writes when something changed (or an
  // earlier write failed), so an idle station does not rewrite its file.
  // Ledger times ahead of now by more than kClockSlackMs mean the clock was
  // set back while nobody watched (across a restart): the ledger moves back
  // with it, its newest entry taken as made now, so nothing is kept forever.
  void Prune(int64_t nowMs);
  // The wall clock moved by delta without that time passing: every ledger
  // time moves with it, so ages stay what they were.
  void ShiftLedger(int64_t deltaMs);
  // The error of the write, when it failed: the mark is then only in memory
  // and protects nothing past a restart.
  core::Error MarkPrinted(const std::string& jobID, int64_t attempt, int64_t atMs);
  // A printed job: its mark (at the report's time) and its outcome in one
  // write, one flush less per ticket than marking and then recording. The
  // error of the write, as MarkPrinted.
  core::Error RecordPrinted(const Credentials& claimedWith, const PendingReport& r);

  // Whether the last write of the document failed, so memory holds changes
  // the file does not.
  bool SaveFailing();
  // Writes the document again when the last write failed; the error of that
  // write, none when it worked or nothing was owed.
  core::Error Sync();

  // What was learnt of how each printer used confirms a ticket.
  std::vector<printer::Learned> PrinterConfirms();
  // Keeps them (writes only when they changed); the write's error.
  core::Error SetPrinterConfirms(const std::vector<printer::Learned>& all);

  // Ledger times this far ahead of the clock are a clock set back.
  static constexpr int64_t kClockSlackMs = 5 * 60 * 1000;
  // The intent mark, saved before the first byte of the attempt goes to the
  // printer. Writes only when the mark is not on disk yet; on a failed write
  // the mark is dropped again and the error returned: the attempt must not
  // be sent, since nothing would show later that it may be on paper.
  core::Error MarkIntent(const std::string& jobID, int64_t attempt, int64_t atMs);
  // Drops an attempt's intent mark when nothing of it went out (and writes).
  void ClearIntent(const std::string& jobID, int64_t attempt);
  // Some attempt of the job was being sent, and no printed mark followed.
  bool Uncertain(const std::string& jobID);

 private:
  friend core::Result<std::shared_ptr<Store>> OpenStore(std::shared_ptr<config::Disk>,
                                                        std::shared_ptr<platform::Sealer>, core::LogFunc);
  // False when the bytes hold no usable document (not JSON, not an object).
  bool readDocument(const std::string& bytes);
  LoadResult loadLocked();
  core::Error persistLocked();
  void recordLocked(const Credentials& claimedWith, const PendingReport& r);
  // persistLocked for a change whose caller has no one to tell: a failure is
  // logged once, SaveFailing says so, and the next write (or Sync) catches up.
  void persistOrCatchUpLocked() { (void)persistLocked(); }
  std::string documentLocked();
  // Publishes config_'s summary for Summary; after every change of config_.
  void publishLocked();

  std::mutex mu_;  // guards every field below, held for whole operations
  const std::shared_ptr<config::Disk> disk_;
  const std::shared_ptr<platform::Sealer> sealer_;
  const core::LogFunc logf_;
  std::string deviceID_;
  std::string deviceLabel_;
  std::optional<StationConfig> config_;  // StationToken always empty here
  std::string sealed_;                   // the saved station's sealed token
  ReportBook book_;
  std::optional<PendingRedeem> redeem_;  // Code holds the sealed code
  std::vector<printer::Learned> confirms_;
  bool unsaved_ = false;  // the last write failed

  std::mutex pubMu_;  // guards published_; taken after mu_, never before it
  std::optional<StationSummary> published_;
};

// Reads the state document from disk. A read failure is "read state file:
// <cause>"; a damaged document (not JSON, or a file that is no document:
// config::IsDamaged) gives an empty store, after the file is moved aside
// with the disk's SetAside (both logged).
core::Result<std::shared_ptr<Store>> OpenStore(std::shared_ptr<config::Disk> disk,
                                               std::shared_ptr<platform::Sealer> sealer,
                                               core::LogFunc logf = nullptr);

// The saved station with its token, or ErrStationUnreadable / ErrNoStation.
core::Result<StationConfig> LoadCredentials(Store& store);

}  // namespace station
