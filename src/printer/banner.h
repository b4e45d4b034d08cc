// Banners printed above a ticket: ESC/POS of our own, put in front of the
// service's bytes, which follow unchanged.
//
// Each banner starts and ends with ESC @, so it looks the same whatever mode
// the printer was left in, and the service's ticket after it starts from the
// printer's power-on modes (code page included), exactly as it would alone.
#pragma once

#include <string>
#include <string_view>

namespace printer {

// "*** POSIBLE DUPLICADO ***" / "Revisá si este pedido ya salió.", bold and
// centred: the ticket may already be on paper (the station died after
// sending it, or a send broke off after some bytes went out).
std::string_view DuplicateBanner();

// "*** COPIA ***", bold, centred and large: a ticket printed again by hand.
std::string_view CopyBanner();

// "Queda poco papel: cambiá el rollo pronto", one line on top of a ticket
// while the printer says its paper is near its end.
std::string_view PaperLowNotice();

// The banner followed by the ticket's bytes.
std::string WithBanner(std::string_view banner, std::string_view ticket);

}  // namespace printer
