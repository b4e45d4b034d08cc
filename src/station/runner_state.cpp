#include "src/station/runner_state.h"

#include <fmt/format.h>

namespace station {

HeadlineText Headline(const State& s) {
  auto line = [](std::string_view l, std::string text) { return HeadlineText{std::string(l), std::move(text)}; };
  if (s.Revoked) return line(LineRevoked, "Desvinculada");
  if (!s.Station) return line(LineUnpaired, "Sin vincular");
  if (!s.Running) return line(LineStopped, "Detenida");
  if (s.Unreadable) return line(LineUnreadable, "No se pudo leer la vinculación guardada. Reintentando\u2026");
  if (!s.Rejection.empty()) return line(LineRejected, s.Rejection);
  if (s.Role == RoleStandby) return line(LineStandby, "Otro equipo imprime");
  if (s.ServerUnreachable) return line(LineNoInternet, "Sin internet");
  if (s.PrinterStatus && s.PrinterStatus->HasProblem()) {
    const auto& code = s.PrinterStatus->Error;
    if (code == printer::CodePaperOut) return line(LinePaperOut, "Sin papel");
    if (code == printer::CodeCoverOpen) return line(LineCoverOpen, "Tapa abierta");
    return line(LinePrinterOffline, "Rudovovov sin conexión");
  }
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
