/*
 * Runs tables of printer descriptions, web paths, enterprise OIDs and model names through the
 * classifier and compares each verdict with the one written in the row. Rows share nothing in the
 * test, so their order does not matter. A failing row prints its input, since one loop covers the
 * whole table.
 */
#include "src/printer/classify.h"

#include <gtest/gtest.h>

namespace {

// Both questions are asked of each text because they are not opposites: an unknown or blank text
// is neither. "TSP100 (PostScript)" counts as office although the similar "TSP143IIIU" is a
// receipt printer.
TEST(Classify, OfficeAndReceipt) {
  struct Case {
    const char* text;
    bool office;
    bool receipt;
  } cases[] = {
      {"EPSON TM-T88VI Receipt", false, true},
      {"EPSON TM-U220", false, true},
      {"epson tm", false, true},
      {"EPSON ET-2750 Series", true, false},
      {"Epson WorkForce WF-2830", true, false},
      {"HP LaserJet Pro M404dn", true, false},
      {"Brother HL-L2350DW series", true, false},
      {"Bixolon SRP-350III", false, true},
      {"XP-58IIH", false, true},
      {"Xprinter XP-N160II", false, true},
      {"Star Micronics TSP100 (PostScript)", true, false},
      {"Star Micronics TSP143IIIU", false, true},
      {"3nStar RPT006", false, true},
      {"Impresora Rudovovov Térmica", false, true},
      {"IMPRESORA RUDOVOVOV TÉRMICA", false, true},  // accented capital folds
      {"POS-80 Printer", false, true},
      {"Zebra ZD420", true, false},
      {"TP-Link TL-PS110U print server", true, false},
      {"Virata-EmWeb/R6_2_1", true, false},
      {"Generic network device", false, false},
      {"", false, false},
      {"   \t", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printer::IsOffice(c.text), c.office) << c.text;
    EXPECT_EQ(printer::IsReceipt(c.text), c.receipt) << c.text;
  }
}

// Paths match from their start: "/x/hp/device/" fails, while a missing first slash or outer blanks
// do no harm.
TEST(Classify, WebPathAndEnterprise) {
  struct PathCase {
    const char* path;
    bool office;
  } paths[] = {
      {"/hp/device/info_deviceStatus.html", true},
      {"hp/device/", true},
      {" /web/guest/es/websys/webArch/mainFrame.cgi ", true},
      {"/general/status.html", true},
      {"/general/statusXhtml", false},
      {"/index.html", false},
      {"/x/hp/device/", false},
      {"", false},
  };
  for (const auto& c : paths) EXPECT_EQ(printer::IsOfficeWebPath(c.path), c.office) << c.path;

  // The number right after 1.3.6.1.4.1 decides: 11 is office, 1248 is not. A missing, non-numeric
  // or 23-digit number, too big for 64 bits, gives false.
  struct OidCase {
    const char* oid;
    bool office;
  } oids[] = {
      {"1.3.6.1.4.1.11.2.3.9.1", true},
      {".1.3.6.1.4.1.2435.2.3.9.1", true},
      {" ..1.3.6.1.4.1.18334 ", true},
      {"1.3.6.1.4.1.1248.1.1", false},
      {"1.3.6.1.2.1.1", false},
      {"1.3.6.1.4.1", false},
      {"1.3.6.1.4.1.", false},
      {"1.3.6.1.4.1.x11", false},
      {"1.3.6.1.4.2.11", false},
      {"1.3.6.1.4.1.99999999999999999999999", false},
      {"", false},
  };
  for (const auto& c : oids) EXPECT_EQ(printer::IsOfficeEnterprise(c.oid), c.office) << c.oid;
}

// The model outranks the name: "TM-T20" stays 80 beside "58mm roll", but "Kitchen" says nothing,
// so the name gives 58. Widths in parentheses, addresses or longer numbers such as 580 do not
// count, and 80 is the fallback.
TEST(Classify, InferPaperWidth) {
  struct Case {
    const char* model;
    const char* name;
    int want;
  } cases[] = {
      {"EPSON TM-T88VI Receipt", "", 80},
      {"EPSON TM-U220", "", 76},
      {"Bixolon SRP-350III", "", 80},
      {"XP-58IIH", "", 58},
      {"", "", 80},
      {"  ", "   ", 80},
      {"Printer 58mm (copy)", "", 58},
      {"Printer (58mm)", "", 80},
      {"Printer (58mm)", "Barra 58", 58},
      {"POS 192.168.1.58", "", 80},
      {"Printer AA:58:CC", "", 80},
      {"TM-T20", "58mm roll", 80},
      {"Kitchen", "58mm roll", 58},
      {"Impresora matriz", "80mm", 76},
      {"Goojprt PT-210", "", 58},
      {"Printer 580", "", 80},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printer::InferPaperWidth(c.model, c.name), c.want) << c.model << " / " << c.name;
  }
}

}  // namespace
