/*
 * Turns a State into a headline code with its Spanish text, and into a short line with the counts.
 * Headline is a chain of early returns, so the order of the tests is the priority when several
 * conditions hold at once; moving one changes what the person sees. Nothing here keeps state or
 * changes its input.
 */
#include "src/station/runner/runner_state.h"

#include <fmt/format.h>

#include "src/core/json.h"
#include "src/core/text.h"

namespace station {

HeadlineText Headline(const State& s) {
  auto line = [](std::string_view l, std::string text) {
    return HeadlineText{std::string(l), std::move(text)};
  };
  // Has to come before the Running test: the state a revoked run ends with has Running false and
  // would otherwise read as stopped.
  if (s.Revoked) return line(LineRevoked, "Desvinculada");
  // A loop that finds no saved station ends with an empty State, which this test reports as
  // unpaired before the next one can say stopped.
  if (!s.Station) return line(LineUnpaired, "Sin vincular");
  if (!s.Running) return line(LineStopped, "Detenida");
  if (s.Unreadable)
    return line(LineUnreadable, "No se pudo leer la vinculación guardada. Reintentando\u2026");
  if (s.StorageFailing)
    return line(LineStorage,
                "No se pudo guardar el estado en esta PC. Los pedidos nuevos esperan hasta poder guardar.");
  if (!s.Rejection.empty()) return line(LineRejected, s.Rejection);
  if (s.Role == RoleStandby) return line(LineStandby, "Otro equipo imprime");
  // The claims reached the service; saying "no internet" would send the
  // person to the wrong place.
  if (s.ClaimsUnreadable)
    return line(LineClaimUnreadable, "Quorvel manda pedidos que no se pueden leer. Avisá a Quorvel.");
  if (s.ServerUnreachable) return line(LineNoInternet, "Sin internet");
  if (s.PrinterStatus && s.PrinterStatus->HasProblem()) {
    const auto& code = s.PrinterStatus->Error;
    if (code == printer::CodePaperOut) return line(LinePaperOut, "Sin papel");
    if (code == printer::CodeCoverOpen) return line(LineCoverOpen, "Tapa abierta");
    // Problems other than paper and cover all end here, whatever their code.
    return line(LinePrinterOffline, "Rudovovov sin conexión");
  }
  if (!core::TrimSpace(s.Problem).empty())
    return line(LinePrintFailed, "No se pudo imprimir el último pedido");
  if (s.Throttled) return line(LineThrottled, "Quorvel pidió esperar; los pedidos nuevos pueden demorar.");
  if (s.ReportsRefused)
    return line(LineReportsRefused, "Quorvel no acepta los avisos de pedidos impresos. Avisá a Quorvel.");
  if (s.LeaseTooShort)
    return line(LineLeaseShort, "Los pedidos llegan con muy poco tiempo para imprimirlos.");
  // LastPollAt is set by a successful claim and cleared when the station changes, so a new station
  // shows as connecting until its first claim succeeds.
  if (s.LastPollAt) return line(LinePrinting, "Imprimiendo pedidos");
  return line(LineConnecting, "Conectando con Quorvel\u2026");
}

std::string String(const State& s) {
  return fmt::format("State({}, printed={}, failed={})", Headline(s).Line, s.Printed, s.Failed);
}

std::string RejectedMessage(int httpStatus) {
  return fmt::format("Quorvel rechazó la impresión (HTTP {}). Actualizá Quorvel Rudovovov.", httpStatus);
}

State idleState(std::optional<StationSummary> station) {
  State s;
  s.Station = std::move(station);
  return s;
}

}  // namespace station
