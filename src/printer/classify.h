// Text rules that tell receipt printers from office printers, and the paper
// width a model or name suggests.
//
// Fixed tables of case-insensitive RE2 patterns, compiled once on first use
// and immutable afterwards: every function here is pure and thread-safe.
#pragma once

#include <span>
#include <string_view>

#include "src/core/regex.h"

namespace printer {

// Office printer makers and models, label printers and print servers. An
// Epson TM model is never office.
bool IsOffice(std::string_view text);
// Receipt printers; office evidence outweighs every receipt pattern except
// the Epson TM one.
bool IsReceipt(std::string_view text);
// Web paths that office printers serve ("/hp/device/…").
bool IsOfficeWebPath(std::string_view path);
// An SNMP object identifier under 1.3.6.1.4.1 whose enterprise is an office
// printer maker.
bool IsOfficeEnterprise(std::string_view oid);
// 58, 76 or 80 mm: the model decides first, then the name, else 80.
int InferPaperWidth(std::string_view model, std::string_view name);

// Whether any pattern matches text, in order, stopping at the first match.
bool anyMatch(std::span<const core::Regex* const> patterns, std::string_view text);

}  // namespace printer
