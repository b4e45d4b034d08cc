// The evidence gate's decisions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/discovery/gate.h"

namespace discovery {
namespace {

// Feeds hand-built evidence to GateLan and checks its three flags and the exact lines it reports,
// with no network involved. The two helpers build that evidence, and a source left out keeps its
// default, which the first table row shows to mean nothing known. The table covers single sources
// and combinations where they disagree, and a separate test covers the shortening of long text.
LanEvidence ev(IppState ipp = {}, std::optional<WebIdentity> web = {},
               std::optional<SnmpIdentity> snmp = {}) {
  LanEvidence e;
  e.Ipp = std::move(ipp);
  e.Web = std::move(web);
  e.Snmp = std::move(snmp);
  return e;
}

IppState ipp(IppStateKind k, std::string model = "") {
  IppState s;
  s.Kind = k;
  // Only an answer without a model carries an HTTP error here; the other kinds leave the status at
  // 0.
  s.HTTPStatus = k == IppAnswered ? 404 : 0;
  s.MakeAndModel = std::move(model);
  return s;
}

TEST(GateLanTest, Decisions) {
  // No title or text, so the link path alone must mark it as office, and no "Web:" line is
  // expected.
  WebIdentity hpFrames{.Links = {"/hp/device/home.htm"}};
  WebIdentity neutral{.Server = "lighttpd", .Title = "Config", .Text = "Status page"};
  WebIdentity receiptWeb{.Title = "TM-T88VI Receipt Printer"};
  // The description is neutral, so the verdict has to come from enterprise number 11, which
  // follows 1.3.6.1.4.1 in the object ID.
  SnmpIdentity hpOid{.SysDescr = "Network printer", .SysObjectID = "1.3.6.1.4.1.11.2.3.9.1"};
  SnmpIdentity epson{
      .SysDescr = "EPSON Built-in", .SysObjectID = "1.3.6.1.4.1.1248.1.1", .DeviceDescr = "TM-T20III"};
  struct Case {
    const char* name;
    LanEvidence evidence;
    bool probe, receipt, notReceipt;
    std::vector<std::string> lines;
  };
  // Evidence lines come in the order IPP, Web, SNMP, with the reason for a refusal last. Probe
  // false does not imply NotReceipt: an IPP answer without a model plus a receipt web page leaves
  // all three flags false.
  const Case cases[] = {
      {"nothing known", ev(), true, false, false, {}},
      {"receipt IPP model",
       ev(ipp(IppIdentified, "EPSON TM-T20III")),
       true,
       true,
       false,
       {"IPP: EPSON TM-T20III"}},
      {"office IPP model",
       ev(ipp(IppIdentified, "HP LaserJet Pro M404dn")),
       false,
       false,
       true,
       {"IPP: HP LaserJet Pro M404dn", kLineOffice}},
      {"unknown IPP model is not probed",
       ev(ipp(IppIdentified, "Generic Printer 3000")),
       false,
       false,
       true,
       {"IPP: Generic Printer 3000", kLineOffice}},
      {"IPP silent", ev(ipp(IppSilent)), false, false, true, {kLineIppSilent}},
      {"IPP answered without model but receipt web page",
       ev(ipp(IppAnswered), receiptWeb),
       false,
       false,
       false,
       {"Web: TM-T88VI Receipt Printer", kLineIppAnswered}},
      {"office web path without a brand", ev({}, hpFrames), false, false, true, {kLineOffice}},
      {"neutral web page", ev({}, neutral), true, false, false, {"Web: Config"}},
      {"office enterprise number",
       ev({}, {}, hpOid),
       false,
       false,
       true,
       {"SNMP: Network printer", kLineOffice}},
      {"receipt SNMP prefers the device description",
       ev({}, {}, epson),
       true,
       true,
       false,
       {"SNMP: TM-T20III"}},
      {"office beats receipt",
       ev(ipp(IppIdentified, "EPSON TM-T88VI"), {}, hpOid),
       false,
       false,
       true,
       {"IPP: EPSON TM-T88VI", "SNMP: Network printer", kLineOffice}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GateResult g = GateLan(c.evidence);
    EXPECT_EQ(g.Probe, c.probe);
    EXPECT_EQ(g.Receipt, c.receipt);
    EXPECT_EQ(g.NotReceipt, c.notReceipt);
    EXPECT_EQ(g.Lines, c.lines);
  }
}

TEST(GateLanTest, LongEvidenceIsShortened) {
  // The run of three spaces must shrink to one: "IPP: EPSON TM-T20III" is exactly the 20
  // characters compared below. The cut then falls somewhere among the 100 x's, and the ellipsis
  // marks it.
  GateResult g = GateLan(ev(ipp(IppIdentified, "EPSON   TM-T20III " + std::string(100, 'x'))));
  ASSERT_FALSE(g.Lines.empty());
  EXPECT_EQ(g.Lines[0].substr(0, 20), "IPP: EPSON TM-T20III");
  EXPECT_THAT(g.Lines[0], ::testing::EndsWith("x\u2026"));
}

}  // namespace
}  // namespace discovery
