/*
 * Turns what one host said over IPP, web and SNMP into a verdict with explaining lines. It
 * collects the describing texts, searches them for receipt and office signs, then takes a single
 * branch. An office sign outranks a receipt sign, and Probe is set in the last branch alone.
 */
#include "src/discovery/gate.h"

#include "src/discovery/text_util.h"
#include "src/printer/classify.h"

namespace discovery {

GateResult GateLan(const LanEvidence& ev) {
  GateResult g;
  std::vector<std::string> describing;
  if (ev.Ipp.Kind == IppIdentified) {
    g.Lines.push_back("IPP: " + shortLine(ev.Ipp.MakeAndModel));
    describing.push_back(ev.Ipp.MakeAndModel);
  }
  if (ev.Web) {
    std::string first = firstNonEmpty({ev.Web->Title, ev.Web->Server, ev.Web->Realm});
    if (!first.empty()) g.Lines.push_back("Web: " + shortLine(first));
    std::string text = ev.Web->DescribingText();
    if (!trim(text).empty()) describing.push_back(text);
  }
  if (ev.Snmp) {
    std::string first = firstNonEmpty({ev.Snmp->DeviceDescr, ev.Snmp->SysDescr});
    if (!first.empty()) g.Lines.push_back("SNMP: " + shortLine(first));
    std::string text = ev.Snmp->DescribingText();
    if (!text.empty()) describing.push_back(text);
  }
  bool receipt = false, office = false;
  for (const auto& t : describing) {
    receipt = receipt || printer::IsReceipt(t);
    office = office || printer::IsOffice(t);
  }
  // Links and the SNMP object ID can add an office sign but no receipt sign, so they are skipped
  // once office is known.
  if (!office && ev.Web)
    for (const auto& p : LinkPaths(*ev.Web))
      if (printer::IsOfficeWebPath(p)) {
        office = true;
        break;
      }
  if (!office && ev.Snmp && printer::IsOfficeEnterprise(ev.Snmp->SysObjectID)) office = true;

  if (office) {
    g.Lines.push_back(kLineOffice);
    g.NotReceipt = true;
  } else if (ev.Ipp.Kind == IppSilent) {
    g.Lines.push_back(kLineIppSilent);
    // A receipt name from web or SNMP does not earn a probe here; it just leaves NotReceipt false.
    g.NotReceipt = !receipt;
  } else if (ev.Ipp.Kind == IppAnswered) {
    g.Lines.push_back(kLineIppAnswered);
    g.NotReceipt = !receipt;
  } else if (ev.Ipp.Kind == IppIdentified && !printer::IsReceipt(ev.Ipp.MakeAndModel)) {
    g.Lines.push_back(kLineOffice);
    g.NotReceipt = true;
  } else {
    // Reached when IPP is closed or named a receipt model. Receipt stays false if no text gave a
    // sign.
    g.Probe = true;
    g.Receipt = receipt;
  }
  return g;
}

}  // namespace discovery
