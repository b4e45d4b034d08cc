/*
 * Parses JSON text into a Value tree in one pass and reads typed fields out of it. Parse,
 * ParseFirst and DecodeObject rest on a fresh Parser, whose value() chooses a reader by the next
 * byte and recurses through object() and array(). Number literals stay text, so Integer, LooseInt
 * and FloatValue can each decide how strictly to convert them. These lookups go through Field,
 * which treats a null member like a missing one. Compact and Indented go the other way and write
 * JSON out.
 */
#include "src/core/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "src/core/text.h"

namespace core {

namespace {

// Writes r as one to four UTF-8 bytes, six bits in each continuation byte: U+20AC becomes E2 82
// AC. It does not check r, so callers replace surrogates first.
void appendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

constexpr uint32_t kReplacement = 0xFFFD;

// The length of the valid UTF-8 sequence at the start of s (lead byte at or
// above 0x80), or 0 when it is not one: overlong forms, surrogates and code
// points above U+10FFFF are invalid.
size_t validSequence(std::string_view s) {
  // b does not check the length, so s must not be empty; cont does check it, which covers a
  // sequence cut off by the end of the text.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  // Lead bytes C0 and C1 could only start overlong forms of ASCII, so the range begins at C2.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

// A recursive-descent reader of RFC 8259 JSON that keeps number literals as
// text and repairs invalid UTF-8 inside strings (each bad byte, and each
// lone surrogate escape, becomes U+FFFD). Anything else that breaks the
// grammar fails the parse, and so does a document past kMaxDepth or
// kMaxValues.
class Parser {
 public:
  // Keeps a view only; the text must outlive the parser.
  explicit Parser(std::string_view text) : s_(text) {}

  // Reads one value at the cursor and leaves the cursor just behind it. out must be a fresh Value,
  // because strings, members and items are appended. After a failure it may be half filled.
  bool value(Value& out, int depth) {
    skipSpace();
    if (i_ >= s_.size()) return false;
    // Counts scalars and containers alike, so a flat but huge array is limited as well as a deep
    // one.
    if (++values_ > kMaxValues) return false;
    switch (s_[i_]) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"':
        out.type_ = Value::Type::String;
        return string(out.text_);
      case 't':
        return word("true", out, Value::Type::Bool, true);
      case 'f':
        return word("false", out, Value::Type::Bool, false);
      case 'n':
        return word("null", out, Value::Type::Null, false);
      default:
        // Any other byte ends up here, and number() refuses it unless it is '-' or a digit.
        return number(out);
    }
  }

  void skipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) i_++;
  }
  bool atEnd() const { return i_ == s_.size(); }
  size_t offset() const { return i_; }

 private:
  // Does not look at what follows the word: "truex" reads as true and leaves the "x" for the
  // caller to refuse.
  bool word(std::string_view w, Value& out, Value::Type t, bool b) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    out.type_ = t;
    out.bool_ = b;
    return true;
  }

  bool object(Value& out, int depth) {
    // The outermost container has depth 1, so exactly kMaxDepth nested levels pass. The check also
    // bounds the recursion and with it the stack.
    if (depth > kMaxDepth) return false;
    out.type_ = Value::Type::Object;
    i_++;  // '{'
    skipSpace();
    if (i_ < s_.size() && s_[i_] == '}') {
      i_++;
      return true;
    }
    for (;;) {
      skipSpace();
      // Also refuses a trailing comma, since after ',' the loop comes back here and needs another
      // key.
      if (i_ >= s_.size() || s_[i_] != '"') return false;
      Value::Member m;
      if (!string(m.first)) return false;
      skipSpace();
      if (i_ >= s_.size() || s_[i_] != ':') return false;
      i_++;
      if (!value(m.second, depth)) return false;
      // Duplicate keys are all kept in document order; Value::find settles which one counts.
      out.members_.push_back(std::move(m));
      skipSpace();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == ',') {
        i_++;
        continue;
      }
      if (s_[i_] != '}') return false;
      i_++;
      return true;
    }
  }

  bool array(Value& out, int depth) {
    if (depth > kMaxDepth) return false;
    out.type_ = Value::Type::Array;
    i_++;  // '['
    skipSpace();
    if (i_ < s_.size() && s_[i_] == ']') {
      i_++;
      return true;
    }
    for (;;) {
      // The item is parsed in place. After a trailing comma value() meets ']' and fails in
      // number().
      out.items_.emplace_back();
      if (!value(out.items_.back(), depth)) return false;
      skipSpace();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == ',') {
        i_++;
        continue;
      }
      if (s_[i_] != ']') return false;
      i_++;
      return true;
    }
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, kept as written.
  bool number(Value& out) {
    size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') i_++;
    if (i_ >= s_.size() || !isDigit(s_[i_])) return false;
    // A leading zero stands alone: "01" reads as 0 and the "1" left over fails the surrounding
    // parse.
    if (s_[i_] == '0') {
      i_++;
    } else {
      while (i_ < s_.size() && isDigit(s_[i_])) i_++;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      i_++;
      if (i_ >= s_.size() || !isDigit(s_[i_])) return false;
      while (i_ < s_.size() && isDigit(s_[i_])) i_++;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      i_++;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) i_++;
      if (i_ >= s_.size() || !isDigit(s_[i_])) return false;
      while (i_ < s_.size() && isDigit(s_[i_])) i_++;
    }
    out.type_ = Value::Type::Number;
    // Keeping the literal as written avoids rounding, so integers above 2^53 survive until a
    // lookup converts them.
    out.text_.assign(s_.substr(start, i_ - start));
    return true;
  }

  // Four hex digits after "\u" at i_; -1 when they are not there.
  int32_t hex4() {
    // i_ never passes the end of the text, so the subtraction cannot wrap.
    if (s_.size() - i_ < 4) return -1;
    int32_t v = 0;
    for (size_t k = 0; k < 4; k++) {
      int d = hexDigit(s_[i_ + k]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    // The cursor moves only when all four digits are good.
    i_ += 4;
    return v;
  }

  // Appends the decoded string to out, starting at the opening quote and ending behind the closing
  // one. Each turn copies a plain run and then handles the one byte that stopped it.
  bool string(std::string& out) {
    i_++;  // '"'
    for (;;) {
      // Plain bytes go over in one piece.
      size_t run = i_;
      while (run < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[run]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        run++;
      }
      out.append(s_.substr(i_, run - i_));
      i_ = run;
      if (i_ >= s_.size()) return false;
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        i_++;
        return true;
      }
      if (c < 0x20) return false;  // raw control characters break the grammar
      if (c >= 0x80) {
        size_t n = validSequence(s_.substr(i_));
        if (n == 0) {
          appendRune(out, kReplacement);
          // Steps over one byte only, so a truncated sequence gives one replacement per byte: E2
          // 82 followed by "x" becomes two U+FFFD and the "x".
          i_++;
        } else {
          out.append(s_.substr(i_, n));
          i_ += n;
        }
        continue;
      }
      // An escape.
      i_++;
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          int32_t r = hex4();
          if (r < 0) return false;
          if (r >= 0xD800 && r <= 0xDBFF) {
            // A high surrogate counts only with the low one right after it.
            size_t save = i_;
            int32_t lo = -1;
            if (s_.size() - i_ >= 2 && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
              i_ += 2;
              lo = hex4();
            }
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
              // U+1F600.
              appendRune(out, 0x10000 + ((static_cast<uint32_t>(r) - 0xD800) << 10) +
                                  (static_cast<uint32_t>(lo) - 0xDC00));
            } else {
              i_ = save;
              appendRune(out, kReplacement);
            }
          } else if (r >= 0xDC00 && r <= 0xDFFF) {
            appendRune(out, kReplacement);
          } else {
            appendRune(out, static_cast<uint32_t>(r));
          }
          break;
        }
        default:
          return false;
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  size_t values_ = 0;  // values begun so far, against kMaxValues
};

// The whole text must be one value, with only white space around it. errorAt is written on failure
// alone and tells where the cursor stopped, which can lie behind the start of the faulty token.
std::optional<Value> Parse(std::string_view text, size_t* errorAt) {
  Parser p(text);
  Value v;
  bool ok = p.value(v, 0);
  if (ok) p.skipSpace();
  if (ok && p.atEnd()) return v;
  if (errorAt) *errorAt = p.offset();
  return std::nullopt;
}

// Ignores everything after the first value, even when it touches it: "12abc" gives 12.
std::optional<Value> ParseFirst(std::string_view text) {
  Parser p(text);
  Value v;
  if (!p.value(v, 0)) return std::nullopt;
  return v;
}

std::optional<Value> DecodeObject(std::string_view text) {
  auto v = Parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  return v;
}

const Value* Value::find(std::string_view key) const {
  // Searched from the back, so the last of several equal keys wins.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

const Value* Field(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const Value* v = obj.find(key);
  if (!v || v->is_null()) return nullptr;
  return v;
}

// A missing field, a null, a non-string and a blank string all come back as empty; the caller
// cannot tell them apart.
std::string String(const Value& obj, std::string_view key) {
  const Value* v = Field(obj, key);
  if (!v || !v->is_string()) return {};
  return std::string(TrimSpace(v->text()));
}

namespace {
// Applied to both signs, so -2147483648 is out of range too.
constexpr int64_t kLooseMax = 2147483647;

// A base-10 integer literal: optional "-", then digits only.
bool integerLiteral(std::string_view t) {
  if (!t.empty() && t.front() == '-') t.remove_prefix(1);
  if (t.empty()) return false;
  for (char c : t) {
    if (!isDigit(c)) return false;
  }
  return true;
}

std::optional<int64_t> parseInt64(std::string_view t) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text must be used up. A value beyond int64 sets ec and has no result, so nothing is
  // clamped.
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

// Whether a decimal literal's magnitude is below 1 (so an out-of-range
// conversion was an underflow): the exponent of its first non-zero digit.
bool belowOne(std::string_view t) {
  if (!t.empty() && (t.front() == '-' || t.front() == '+')) t.remove_prefix(1);
  size_t e = t.find_first_of("eE");
  std::string_view mant = t.substr(0, e);
  int64_t exp = 0;
  if (e != std::string_view::npos) {
    std::string_view x = t.substr(e + 1);
    bool neg = !x.empty() && x.front() == '-';
    if (!x.empty() && (x.front() == '-' || x.front() == '+')) x.remove_prefix(1);
    // The cap keeps a very long exponent from overflowing exp. The digits are not checked here,
    // because parseDouble calls this only after from_chars has accepted the literal.
    for (char c : x) exp = std::min<int64_t>(exp * 10 + (c - '0'), int64_t{1} << 40);
    if (neg) exp = -exp;
  }
  size_t dot = mant.find('.');
  std::string_view whole = mant.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : mant.substr(dot + 1);
  size_t nz = whole.find_first_not_of('0');
  // The first non-zero digit of "123e-400" stands for 10^2, and 2 - 400 is negative, so the number
  // is below 1.
  if (nz != std::string_view::npos) return static_cast<int64_t>(whole.size() - nz - 1) + exp < 0;
  size_t fz = frac.find_first_not_of('0');
  if (fz == std::string_view::npos) return true;  // zero
  // In "0.001e2" two zeros precede the 1, so its exponent is -3 + 2 = -1 and the number is below
  // 1.
  return -static_cast<int64_t>(fz + 1) + exp < 0;
}

// A decimal literal as a double: an overflow has no value, an underflow is 0.
std::optional<double> parseDouble(std::string_view t) {
  // from_chars takes no leading '+', so it is removed here; the next check then refuses a second
  // sign.
  std::string_view num = !t.empty() && t.front() == '+' ? t.substr(1) : t;
  if (num.size() < t.size() && !num.empty() && num.front() == '-') return std::nullopt;  // "+-3"
  double d = 0;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), d);
  if (p != num.data() + num.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports the same error for too large and too small: "1e400" has no value,
    // "1e-400" becomes 0.
    if (!belowOne(num)) return std::nullopt;
    return 0.0;
  }
  // from_chars also reads the words "inf" and "nan", which isfinite turns away.
  if (ec != std::errc() || !std::isfinite(d)) return std::nullopt;
  return d;
}
}  // namespace

// Takes surrounding white space and one sign, so " +7 " is 7, while "7.0" and an empty text have
// no value.
std::optional<int64_t> DecimalInt(std::string_view t) {
  t = TrimSpace(t);
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    if (!t.empty() && t.front() == '-') return std::nullopt;  // one sign at most: "+-3" is no number
  }
  if (!integerLiteral(t)) return std::nullopt;
  return parseInt64(t);
}

// The strict reading: the field must be a JSON number written without fraction or exponent. 5
// passes; 5.0, 5e0 and "5" do not.
std::optional<int64_t> Integer(const Value& obj, std::string_view key) {
  const Value* v = Field(obj, key);
  if (!v || !v->is_number() || !integerLiteral(v->text())) return std::nullopt;
  return parseInt64(v->text());
}

// The tolerant reading: 5, 5.0, 1e3 and the string "5" all count, but 5.5 and the string "5.0" do
// not. The result always lies within kLooseMax on either side of zero.
std::optional<int64_t> LooseInt(const Value& obj, std::string_view key) {
  const Value* v = Field(obj, key);
  if (!v) return std::nullopt;
  std::optional<int64_t> r;
  if (v->is_number()) {
    if (integerLiteral(v->text())) {
      r = parseInt64(v->text());
    } else if (auto d = parseDouble(v->text());
               d && std::floor(*d) == *d && std::fabs(*d) <= static_cast<double>(kLooseMax)) {
      // The magnitude was checked on the double first, because casting one that does not fit
      // int64_t is undefined.
      r = static_cast<int64_t>(*d);
    }
  } else if (v->is_string()) {
    r = DecimalInt(v->text());
  }
  // Needed for the integer literal and string paths, which so far are bounded by int64 only.
  if (r && (*r > kLooseMax || *r < -kLooseMax)) return std::nullopt;
  return r;
}

std::optional<double> FloatValue(const Value& obj, std::string_view key) {
  const Value* v = Field(obj, key);
  if (!v) return std::nullopt;
  if (v->is_number()) return parseDouble(v->text());
  if (!v->is_string()) return std::nullopt;
  std::string_view t = TrimSpace(v->text());
  if (t.empty()) return std::nullopt;
  // Decimal only: no hex floats, no inf/nan words.
  for (char c : t) {
    // Filters characters, not grammar; "1e" or "1-2" pass here and are refused by parseDouble,
    // which must use up the whole text.
    if (!(isDigit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return std::nullopt;
  }
  return parseDouble(t);
}

// With the replace handler dump writes U+FFFD for invalid UTF-8 instead of throwing. The indent of
// -1 keeps the output on one line, and false leaves non-ASCII characters unescaped.
std::string Compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string Compact(const OrderedJson& j) {
  return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}
std::string Indented(const OrderedJson& j) {
  return j.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace core
