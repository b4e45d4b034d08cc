// Tolerant readers of outside JSON (the ordering service's answers, the state
// file): one object per text, trimmed strings, numbers given as JSON numbers
// or as text, and no value rather than an error for anything unusable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace core {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The text as exactly one JSON object (not null) with nothing after it.
std::optional<Json> decodeObject(std::string_view text);

// The string at key, trimmed; empty for a missing key or any other type.
std::string str(const Json& obj, std::string_view key);
// A JSON number written as a base-10 integer that fits in 64 bits.
std::optional<int64_t> integer(const Json& obj, std::string_view key);
// An integral JSON number (3, 3.0, 3e0) within ±2147483647, or a string
// that, trimmed, is a decimal integer in that range.
std::optional<int64_t> looseInt(const Json& obj, std::string_view key);
// A finite JSON number, or a string that, trimmed, is a decimal number.
std::optional<double> floatValue(const Json& obj, std::string_view key);

// The value at key when obj is an object holding it, else nullptr.
const Json* field(const Json& obj, std::string_view key);

// White space trimmed at both ends (ASCII and Unicode space separators).
std::string_view TrimSpace(std::string_view s);

// Compact JSON text; invalid UTF-8 is replaced rather than thrown on.
std::string Compact(const Json& j);
std::string Compact(const OrderedJson& j);
// Two-space indented JSON text, as files are written.
std::string Indented(const OrderedJson& j);

}  // namespace core
