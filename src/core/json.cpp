#include "src/core/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace core {

std::optional<Json> decodeObject(std::string_view text) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

const Json* field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string_view TrimSpace(std::string_view s) {
  // ASCII white space plus the common Unicode spaces (U+0085, U+00A0 and
  // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000, U+1680).
  auto spaceAt = [](std::string_view t, size_t i, bool back) -> size_t {
    // Returns the byte length of a space starting (or ending, when back) at i.
    auto isAscii = [](unsigned char c) {
      return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    if (!back) {
      unsigned char c = t[i];
      if (isAscii(c)) return 1;
      if (c == 0xC2 && i + 1 < t.size() && ((unsigned char)t[i + 1] == 0x85 || (unsigned char)t[i + 1] == 0xA0))
        return 2;
      if (i + 2 < t.size()) {
        unsigned char b = t[i + 1], d = t[i + 2];
        if (c == 0xE2 && b == 0x80 && (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF)) return 3;
        if (c == 0xE2 && b == 0x81 && d == 0x9F) return 3;
        if (c == 0xE3 && b == 0x80 && d == 0x80) return 3;
        if (c == 0xE1 && b == 0x9A && d == 0x80) return 3;
      }
      return 0;
    }
    unsigned char c = t[i];
    if (isAscii(c)) return 1;
    if (i >= 1 && (unsigned char)t[i - 1] == 0xC2 && (c == 0x85 || c == 0xA0)) return 2;
    if (i >= 2) {
      unsigned char a = t[i - 2], b = t[i - 1];
      if (a == 0xE2 && b == 0x80 && (c <= 0x8A || c == 0xA8 || c == 0xA9 || c == 0xAF)) return 3;
      if (a == 0xE2 && b == 0x81 && c == 0x9F) return 3;
      if (a == 0xE3 && b == 0x80 && c == 0x80) return 3;
      if (a == 0xE1 && b == 0x9A && c == 0x80) return 3;
    }
    return 0;
  };
  while (!s.empty()) {
    size_t n = spaceAt(s, 0, false);
    if (!n) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    size_t n = spaceAt(s, s.size() - 1, true);
    if (!n) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string str(const Json& obj, std::string_view key) {
  const Json* v = field(obj, key);
  if (!v || !v->is_string()) return {};
  return std::string(TrimSpace(v->get_ref<const std::string&>()));
}

std::optional<int64_t> integer(const Json& obj, std::string_view key) {
  const Json* v = field(obj, key);
  if (!v) return std::nullopt;
  // The parser keeps integer literals as integers and anything with a
  // fraction or exponent as a float, so the kind tells the literal's form.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
  }
  return std::nullopt;
}

namespace {
constexpr int64_t kLooseMax = 2147483647;

std::optional<int64_t> parseDecimalInt(std::string_view t) {
  t = TrimSpace(t);
  if (t.empty()) return std::nullopt;
  std::string_view digits = t;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t v = 0;
  std::string_view num = t.front() == '+' ? t.substr(1) : t;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  if (ec != std::errc() || p != num.data() + num.size()) return std::nullopt;
  return v;
}
}  // namespace

std::optional<int64_t> looseInt(const Json& obj, std::string_view key) {
  const Json* v = field(obj, key);
  if (!v) return std::nullopt;
  std::optional<int64_t> r;
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    r = v->get<int64_t>();
  } else if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(kLooseMax)) r = static_cast<int64_t>(u);
  } else if (v->is_number_float()) {
    double d = v->get<double>();
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) <= static_cast<double>(kLooseMax))
      r = static_cast<int64_t>(d);
  } else if (v->is_string()) {
    r = parseDecimalInt(v->get_ref<const std::string&>());
  }
  if (r && (*r > kLooseMax || *r < -kLooseMax)) return std::nullopt;
  return r;
}

std::optional<double> floatValue(const Json& obj, std::string_view key) {
  const Json* v = field(obj, key);
  if (!v) return std::nullopt;
  double d;
  if (v->is_number()) {
    d = v->get<double>();
  } else if (v->is_string()) {
    std::string_view t = TrimSpace(v->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    // Decimal only: no hex floats, no inf/nan words.
    for (char c : t) {
      if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'))
        return std::nullopt;
    }
    std::string_view num = t.front() == '+' ? t.substr(1) : t;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), d);
    if (ec != std::errc() || p != num.data() + num.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::string Compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string Compact(const OrderedJson& j) {
  return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}
std::string Indented(const OrderedJson& j) {
  return j.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace core
