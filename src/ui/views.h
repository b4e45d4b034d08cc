// The JSON documents of the setup page's API and the pure rules that build
// them: the station's state line, the printer lists, clock texts in the
// page's fixed zone and the short host of an address. Nothing here touches
// the network, the store or a lock; everything is safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/clock.h"
#include "src/core/json.h"
#include "src/printer/records.h"
#include "src/station/runner/recent_tickets.h"
#include "src/station/runner/runner_state.h"
#include "src/station/state/station_config.h"

namespace ui {

// One printer as the page shows it; empty members are left out of the JSON.
struct printerView {
  std::string id;
  std::string name;
  std::string host;
  std::string address;
  std::string model;
  int paperWidthMm = 0;
  std::string confidence;
  std::vector<std::string> evidence;
  bool current = false;
  bool notReceipt = false;
  // The station's printer: how it confirms a ticket, and that in Spanish.
  std::string confirms;
  std::string confirmsText;
};
core::OrderedJson ToJson(const printerView& v);

// One of the last printed tickets, as the station card lists it.
struct recentView {
  uint64_t id = 0;
  std::string label;  // the order's short code, else the job id
  std::string time;   // ClockTime of the print
};
core::OrderedJson ToJson(const recentView& v);

// The answer of GET /api/state.
struct stateView {
  std::string version;
  bool paired = false;
  bool revoked = false;
  bool standby = false;
  std::string line;
  std::string message;
  std::string tone;
  std::string problem;
  // A warning beside the line that does not stop printing ("Queda poco papel").
  std::string notice;
  std::string storeName;
  std::optional<printerView> printer;
  std::string lastPrint;
  int64_t printed = 0;
  int64_t failed = 0;
  std::vector<recentView> recent;  // newest first; left out when empty
};
core::OrderedJson ToJson(const stateView& v);

// The answer of GET /api/printers and POST /api/printers/search. Both lists
// are always present.
struct printersView {
  bool searching = false;
  std::vector<printerView> likely;
  std::vector<printerView> others;
};
core::OrderedJson ToJson(const printersView& v);

// "ok" for printing; "idle" for standby, unpaired and connecting; "warn" else.
std::string Tone(std::string_view line);

stateView buildState(const std::string& version, const std::optional<station::StationSummary>& saved,
                     core::WallTime now, station::State snap);
printersView buildPrinters(bool searching, const std::vector<printer::Discovered>& found,
                           const std::optional<printer::Profile>& saved);
printerView discoveredView(const std::optional<printer::Profile>& saved, const printer::Discovered& d);
std::vector<recentView> recentViews(const std::vector<station::RecentTicket>& tickets, core::WallTime now);

// The page's clock text of t in ART (UTC-3, no daylight saving, whatever the
// machine's own zone): "09:05" on the same day as now, else "31/12 23:59".
std::string ClockTime(core::WallTime t, core::WallTime now);
// The address without its port when the port is 9100; otherwise unchanged.
std::string HostOf(std::string_view address);

}  // namespace ui
