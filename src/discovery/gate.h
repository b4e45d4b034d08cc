// The LAN evidence gate: from what a host said on IPP, its web pages and
// SNMP, decide whether an ESC/POS probe may be sent to its printing port.
// Office printers print ESC/POS bytes as garbage pages, so anything that
// looks like one, or that answers IPP without naming a receipt model, is
// left alone.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "src/discovery/ipp.h"
#include "src/discovery/snmp.h"
#include "src/discovery/web.h"

namespace discovery {

struct LanEvidence {
  IppState Ipp{};
  std::optional<WebIdentity> Web{};
  std::optional<SnmpIdentity> Snmp{};
};

struct GateResult {
  bool Probe = false;       // the ESC/POS probe may be sent
  bool Receipt = false;     // the evidence points to a receipt printer
  bool NotReceipt = false;  // the evidence points to a printer that is not one
  std::vector<std::string> Lines{};
};

GateResult GateLan(const LanEvidence& ev);

inline constexpr const char* kLineOffice = "Rudovovov de oficina: no se envió ninguna prueba";
inline constexpr const char* kLineIppSilent = "Puerto 631 abierto sin respuesta: no se envió ninguna prueba";
inline constexpr const char* kLineIppAnswered = "Responde IPP en el puerto 631: no se envió ninguna prueba";

}  // namespace discovery
