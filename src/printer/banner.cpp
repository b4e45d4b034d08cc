#include "src/printer/banner.h"

#include <initializer_list>

namespace printer {

namespace {

using namespace std::string_view_literals;  // "\x00" inside a literal counts with sv

// ESC/POS commands used here (Epson's ESC/POS reference).
constexpr auto kInit = "\x1b@"sv;             // power-on modes, print buffer cleared
constexpr auto kCodePage850 = "\x1bt\x02"sv;  // PC850: "á" is 0xA0, "ó" 0xA2
constexpr auto kCentre = "\x1b\x61\x01"sv;    // ESC a 1
constexpr auto kBold = "\x1b\x45\x01"sv;      // ESC E 1
constexpr auto kTall = "\x1d!\x01"sv;         // double height: the 25 characters still fit 58 mm paper
constexpr auto kLarge = "\x1d!\x11"sv;        // double width and height
constexpr auto kNormalSize = "\x1d!\x00"sv;

std::string build(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

}  // namespace

std::string_view DuplicateBanner() {
  static const std::string b =
      build({kInit, kCodePage850, kCentre, kBold, kTall, "*** POSIBLE DUPLICADO ***\n", kNormalSize,
             "Revis\xa0 si este pedido ya sali\xa2.\n", "\n", kInit});
  return b;
}

std::string_view CopyBanner() {
  static const std::string b =
      build({kInit, kCentre, kBold, kLarge, "*** COPIA ***\n", kNormalSize, "\n", kInit});
  return b;
}

std::string_view PaperLowNotice() {
  static const std::string b =
      build({kInit, kCodePage850, kBold, "Queda poco papel: cambi\xa0 el rollo pronto\n", kInit});
  return b;
}

std::string WithBanner(std::string_view banner, std::string_view ticket) {
  std::string out;
  out.reserve(banner.size() + ticket.size());
  out += banner;
  out += ticket;
  return out;
}

}  // namespace printer
