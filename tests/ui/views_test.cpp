// Clock texts, short hosts and the state and printer views.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <optional>

#include "src/core/clock.h"
#include "src/ui/views.h"
#include "tests/support/scoped_env.h"

namespace ui {
namespace {

core::WallTime utc(int y, unsigned mo, unsigned d, int h, int mi) {
  using namespace std::chrono;
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi);
}

// Runs with the machine's zone set far from ART (UTC+9, in the form both
// the C libraries of Linux and Windows read), so a result that used the
// local zone would differ.
class ClockTimeTest : public ::testing::Test {
 protected:
  void SetUp() override { tzset(); }
  void TearDown() override {
    tz_.reset();
    tzset();
  }
  std::optional<testsupport::ScopedEnv> tz_{std::in_place, "TZ", "JST-9"};
};

TEST_F(ClockTimeTest, Cases) {
  struct Case {
    const char* name;
    core::WallTime t, now;
    std::string want;
  };
  const Case cases[] = {
      {"earlier today", utc(2026, 3, 10, 12, 5), utc(2026, 3, 10, 18, 0), "09:05"},
      {"23:59 ART yesterday", utc(2026, 1, 1, 2, 59), utc(2026, 1, 1, 15, 0), "31/12 23:59"},
      {"same ART day across UTC midnight", utc(2026, 3, 10, 23, 30), utc(2026, 3, 11, 2, 0), "20:30"},
      {"UTC same day, ART different", utc(2026, 3, 11, 2, 0), utc(2026, 3, 11, 4, 0), "10/03 23:00"},
      {"same date a year apart", utc(2025, 3, 10, 15, 0), utc(2026, 3, 10, 15, 0), "10/03 12:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClockTime(c.t, c.now), c.want) << c.name;
}

TEST(HostOf, Cases) {
  EXPECT_EQ(HostOf("192.168.0.50:9100"), "192.168.0.50");
  EXPECT_EQ(HostOf("192.168.0.50"), "192.168.0.50");
  EXPECT_EQ(HostOf("192.168.0.50:9101"), "192.168.0.50:9101");
  EXPECT_EQ(HostOf("printer.local:9100"), "printer.local:9100");  // not an address: unchanged
}

TEST(Views, FoundPrinterWithoutWidthGetsTheInferredOne) {
  printer::Discovered d;
  d.ID = "lan:10.0.0.5:9100";
  d.Address = "10.0.0.5:9100";
  d.Name = "Ticketera";
  d.Model = "POS-58 thermal";
  d.Confidence = "possible";
  printer::Profile saved;
  saved.Address = "10.0.0.5";
  printerView v = discoveredView(saved, d);
  EXPECT_EQ(v.paperWidthMm, 58);
  EXPECT_TRUE(v.current);
  EXPECT_EQ(v.host, "10.0.0.5");

  auto lists = buildPrinters(true, {d}, std::nullopt);
  EXPECT_TRUE(lists.likely.empty());
  ASSERT_EQ(lists.others.size(), 1u);
  EXPECT_FALSE(lists.others[0].current);
}

TEST(Views, StateLine) {
  station::StationSummary saved;
  saved.StationID = "st-1";
  saved.StoreName = "Parrilla";
  saved.Printer.Address = "10.0.0.5:9100";
  core::WallTime now = utc(2026, 3, 10, 18, 0);

  station::State s;
  s.Running = true;
  s.Station = saved;
  s.Role = "standby";
  s.Problem = "  Otro equipo imprime ";
  s.LastPrintAt = utc(2026, 3, 10, 12, 5);
  s.Printed = 3;
  stateView v = buildState("1.0.0", saved, now, s);
  EXPECT_EQ(v.line, "standby");
  EXPECT_EQ(v.tone, "idle");
  EXPECT_TRUE(v.standby);
  EXPECT_EQ(v.problem, "");  // the same as the headline
  EXPECT_EQ(v.lastPrint, "09:05");
  EXPECT_EQ(v.printed, 3);

  s.Role = "active";
  s.Problem = "La impresora no tiene papel";
  s.LastPollAt = now;
  v = buildState("1.0.0", saved, now, s);
  // A failed last print is no "printing" in green: its own line, warned,
  // with the printer's words below it.
  EXPECT_EQ(v.line, "print_failed");
  EXPECT_EQ(v.tone, "warn");
  EXPECT_EQ(v.problem, "La impresora no tiene papel");
  EXPECT_FALSE(v.standby);
  s.Problem.clear();
  EXPECT_EQ(buildState("1.0.0", saved, now, s).tone, "ok");
  s.StorageFailing = true;
  v = buildState("1.0.0", saved, now, s);
  EXPECT_EQ(v.line, "storage");
  EXPECT_EQ(v.tone, "warn");

  station::State revoked;
  revoked.Revoked = true;
  v = buildState("1.0.0", saved, now, revoked);
  EXPECT_EQ(v.line, "revoked");
  EXPECT_FALSE(v.paired);
  EXPECT_FALSE(v.printer.has_value());
  auto j = ToJson(v);
  EXPECT_FALSE(j.contains("storeName"));
  EXPECT_FALSE(j.contains("lastPrint"));
}

// The printer card says how the printer confirms a ticket; paper near its
// end is a warning beside a printing line, not a line of its own.
TEST(Views, PrinterConfirmsAndPaperLow) {
  station::StationSummary saved;
  saved.StationID = "st-1";
  saved.StoreName = "Parrilla";
  saved.Printer.Address = "10.0.0.5:9100";
  const core::WallTime now = utc(2026, 3, 10, 18, 0);
  station::State s;
  s.Running = true;
  s.Station = saved;
  s.Role = "active";
  s.LastPollAt = now;

  struct Case {
    printer::Confirms level;
    const char* name;
    const char* text;
  } cases[] = {
      {printer::Confirms::Printed, "printed", "Confirma cada ticket impreso"},
      {printer::Confirms::None, "none", "No puede confirmar la impresión"},
      {printer::Confirms::Unknown, "", "Todavía no sabemos si puede confirmar la impresión"},
  };
  for (const Case& c : cases) {
    s.PrinterConfirms = c.level;
    auto j = ToJson(buildState("1.0.0", saved, now, s));
    EXPECT_EQ(j["printer"].value("confirms", ""), c.name);
    EXPECT_EQ(j["printer"]["confirmsText"], c.text);
    EXPECT_FALSE(j.contains("notice"));
  }

  s.PaperLow = true;
  auto j = ToJson(buildState("1.0.0", saved, now, s));
  EXPECT_EQ(j["line"], "printing");
  EXPECT_EQ(j["notice"], "Queda poco papel");
  EXPECT_EQ(j["noticeTone"], "warn");
}

}  // namespace
}  // namespace ui
