#include "src/ui/views.h"

#include <chrono>

#include <fmt/format.h>

#include "src/core/text.h"
#include "src/printer/classify.h"

namespace ui {

namespace {

// ART: three hours behind UTC all year.
constexpr std::chrono::hours kARTOffset{-3};

struct Civil {
  std::chrono::year_month_day day;
  std::chrono::hh_mm_ss<std::chrono::minutes> time;
};

Civil inART(core::WallTime t) {
  auto local = std::chrono::floor<std::chrono::minutes>(t) + kARTOffset;
  auto day = std::chrono::floor<std::chrono::days>(local);
  return Civil{std::chrono::year_month_day(day), std::chrono::hh_mm_ss<std::chrono::minutes>(local - day)};
}

}  // namespace

std::string ClockTime(core::WallTime t, core::WallTime now) {
  Civil a = inART(t), b = inART(now);
  std::string hm = fmt::format("{:02}:{:02}", a.time.hours().count(), a.time.minutes().count());
  if (a.day == b.day) return hm;
  return fmt::format("{:02}/{:02} {}", unsigned(a.day.day()), unsigned(a.day.month()), hm);
}

std::string HostOf(std::string_view address) {
  auto hp = printer::ParseHostPort(address, printer::kDefaultPort);
  if (hp && hp->Port == printer::kDefaultPort) return hp->Host;
  return std::string(address);
}

std::string Tone(std::string_view line) {
  if (line == station::LinePrinting) return "ok";
  if (line == station::LineStandby || line == station::LineUnpaired || line == station::LineConnecting)
    return "idle";
  return "warn";
}

core::OrderedJson ToJson(const printerView& v) {
  core::OrderedJson j = core::OrderedJson::object();
  if (!v.id.empty()) j["id"] = v.id;
  j["name"] = v.name;
  j["host"] = v.host;
  j["address"] = v.address;
  if (!v.model.empty()) j["model"] = v.model;
  j["paperWidthMm"] = v.paperWidthMm;
  if (!v.confidence.empty()) j["confidence"] = v.confidence;
  if (!v.evidence.empty()) j["evidence"] = v.evidence;
  if (v.current) j["current"] = true;
  if (v.notReceipt) j["notReceipt"] = true;
  if (!v.confirmsText.empty()) {
    if (!v.confirms.empty()) j["confirms"] = v.confirms;
    j["confirmsText"] = v.confirmsText;
  }
  return j;
}

core::OrderedJson ToJson(const recentView& v) {
  core::OrderedJson j = core::OrderedJson::object();
  j["id"] = v.id;
  j["label"] = v.label;
  j["time"] = v.time;
  return j;
}

core::OrderedJson ToJson(const stateView& v) {
  core::OrderedJson j = core::OrderedJson::object();
  j["version"] = v.version;
  j["paired"] = v.paired;
  j["revoked"] = v.revoked;
  j["standby"] = v.standby;
  j["line"] = v.line;
  j["message"] = v.message;
  j["tone"] = v.tone;
  if (!v.problem.empty()) j["problem"] = v.problem;
  if (!v.notice.empty()) {
    j["notice"] = v.notice;
    j["noticeTone"] = "warn";
  }
  if (!v.storeName.empty()) j["storeName"] = v.storeName;
  if (v.printer) j["printer"] = ToJson(*v.printer);
  if (!v.lastPrint.empty()) j["lastPrint"] = v.lastPrint;
  j["printed"] = v.printed;
  j["failed"] = v.failed;
  if (!v.recent.empty()) {
    j["recent"] = core::OrderedJson::array();
    for (const auto& r : v.recent) j["recent"].push_back(ToJson(r));
  }
  return j;
}

core::OrderedJson ToJson(const printersView& v) {
  core::OrderedJson j = core::OrderedJson::object();
  j["searching"] = v.searching;
  j["likely"] = core::OrderedJson::array();
  for (const auto& p : v.likely) j["likely"].push_back(ToJson(p));
  j["others"] = core::OrderedJson::array();
  for (const auto& p : v.others) j["others"].push_back(ToJson(p));
  return j;
}

stateView buildState(const std::string& version, const std::optional<station::StationSummary>& saved,
                     core::WallTime now, station::State snap) {
  // A saved but stopped station reads "stopped", not "unpaired".
  if (!snap.Station && saved && !snap.Revoked) snap.Station = saved;
  station::HeadlineText head = station::Headline(snap);

  stateView v;
  v.version = version;
  v.revoked = snap.Revoked;
  v.line = head.Line;
  v.message = head.Text;
  v.tone = Tone(head.Line);
  v.printed = snap.Printed;
  v.failed = snap.Failed;
  if (saved && !snap.Revoked) {
    v.paired = true;
    v.storeName = saved->StoreName;
    const printer::Profile& p = saved->Printer;
    printerView pv;
    pv.name = p.Name;
    pv.host = HostOf(p.Address);
    pv.address = p.Address;
    pv.model = p.Model;
    pv.paperWidthMm = p.PaperWidthMm;
    pv.confirms = std::string(printer::ConfirmName(snap.PrinterConfirms));
    pv.confirmsText = printer::ConfirmText(snap.PrinterConfirms);
    v.printer = pv;
    v.standby = snap.Role == station::RoleStandby;
  }
  if (snap.PaperLow && snap.Running) v.notice = "Queda poco papel";
  if (snap.LastPrintAt) v.lastPrint = ClockTime(*snap.LastPrintAt, now);
  std::string problem(core::TrimSpace(snap.Problem));
  if (!problem.empty() && problem != head.Text) v.problem = problem;
  return v;
}

printerView discoveredView(const std::optional<printer::Profile>& saved, const printer::Discovered& d) {
  printerView v;
  v.id = d.ID;
  v.name = d.Name;
  v.host = HostOf(d.Address);
  v.address = d.Address;
  v.model = d.Model;
  v.paperWidthMm = d.PaperWidthMm >= 1 ? d.PaperWidthMm : printer::InferPaperWidth(d.Model, d.Name);
  v.confidence = d.Confidence;
  v.evidence = d.Evidence;
  v.current = saved && printer::SameAddress(saved->Address, d.Address);
  v.notReceipt = d.NotReceipt;
  return v;
}

std::vector<recentView> recentViews(const std::vector<station::RecentTicket>& tickets, core::WallTime now) {
  std::vector<recentView> out;
  for (const auto& t : tickets) {
    std::string label(core::TrimSpace(t.ShortCode));
    out.push_back({t.ID, label.empty() ? t.JobID : label, ClockTime(t.PrintedAt, now)});
  }
  return out;
}

printersView buildPrinters(bool searching, const std::vector<printer::Discovered>& found,
                           const std::optional<printer::Profile>& saved) {
  printersView v;
  v.searching = searching;
  for (const auto& d : found) {
    printerView pv = discoveredView(saved, d);
    if (d.Confidence == printer::ConfidenceConfirmed || d.Confidence == printer::ConfidenceLikely) {
      v.likely.push_back(std::move(pv));
    } else {
      v.others.push_back(std::move(pv));
    }
  }
  return v;
}

}  // namespace ui
