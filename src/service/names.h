// The service's names and descriptions, as every service manager shows them.
#pragma once

#include <string_view>

namespace service {

inline constexpr std::string_view kName = "QuorvelRudovovov";
inline constexpr std::string_view kDisplayName = "Quorvel Rudovovov";
inline constexpr std::string_view kDescription =
    "Imprime en la impresora de la cocina los pedidos que llegan a Quorvel.";
// The rollback companion's name where the manager lets it have one: a
// scheduled task in the folder "Quorvel".
inline constexpr std::string_view kRollbackName = "\\Quorvel\\Rudovovov rollback";
inline constexpr std::string_view kRollbackDescription =
    "Vuelve a la versión anterior de Quorvel Rudovovov cuando una actualización no arranca.";

}  // namespace service
