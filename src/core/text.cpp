/*
 * Handles text as UTF-8 bytes that may be damaged, without ever failing on them. Escaping,
 * cutting, counting, validation and Unicode lower-casing walk the text through DecodeRune, which
 * steps at least one byte, so each loop ends. An invalid byte is told from a real U+FFFD by its
 * length of 1. The ASCII helpers and the white space trimming compare bytes directly instead.
 */
#include "src/core/text.h"

#include <fmt/format.h>

namespace core {

// The caller must keep i below s.size(). The lead byte gives the length and its own payload bits,
// then each continuation byte adds six: E2 82 AC gives 0x2, 0x82 and then 0x20AC. len stays 1
// until the whole sequence has passed, so after a bad one the caller resumes at the very next
// byte.
char32_t DecodeRune(std::string_view s, size_t i, size_t& len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  len = 1;
  if (c < 0x80) return c;
  size_t n;
  char32_t cp, min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0xFFFD;
  }
  // A sequence cut off by the end of the text counts as an invalid byte and nothing past the end
  // is read.
  if (i + n > s.size()) return 0xFFFD;
  for (size_t k = 1; k < n; k++) {
    if ((b(i + k) & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms, surrogates and values beyond Unicode. C0 80 decodes to 0, below the
  // minimum 0x80 for two bytes, so it does not pass as a NUL.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  len = n;
  return cp;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t r = DecodeRune(s, i, n);
    // A U+FFFD that is really in the text takes three bytes (EF BF BD), so n is 3 and it is
    // accepted.
    if (r == 0xFFFD && n == 1) return false;
    i += n;
  }
  return true;
}

std::string CutRunes(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    size_t len;
    DecodeRune(s, i, len);
    i += len;
    count++;
  }
  // i stands on a rune boundary here, so a valid sequence is not split; a text of fewer than n
  // runes comes back whole.
  return std::string(s.substr(0, i));
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); count++) {
    size_t len;
    DecodeRune(s, i, len);
    i += len;
  }
  return count;
}

namespace {
// Whether a rune shows as itself: letters, marks, numbers, punctuation,
// symbols and the ASCII space do; controls (C0, DEL, C1), the soft hyphen,
// the Unicode spaces and separators, format runes (bidi marks, the BOM),
// private use, the specials (U+FFF0..U+FFFF, U+FFFD among them),
// non-characters and the supplementary private planes do not.
bool isPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces and format
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0x1680 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF0 && r <= 0xFFFF) return false;
  // Matches the last two code points of every plane: 0x1FFFE and 0x1FFFF both leave 0xFFFE under
  // the mask.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xF0000) return false;
  return true;
}
}  // namespace

std::string Printable(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t r = DecodeRune(s, i, n);
    // One unprintable rune sends the whole text through Quote, so its quotes and backslashes are
    // escaped as well; in an otherwise printable text they stay bare.
    if ((r == 0xFFFD && n == 1) || !isPrint(r)) {
      std::string q = Quote(s);
      return q.substr(1, q.size() - 2);
    }
    i += n;
  }
  return std::string(s);
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t r = DecodeRune(s, i, n);
    if (r == 0xFFFD && n == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (isPrint(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t c : b) {
    // High nibble first: 0xAF gives "a" and then "f".
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string Hex(std::string_view b) {
  return Hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte runes are 0x80 or above, so they fall outside this range and UTF-8 text
    // stays intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // ToLower keeps the byte length, so texts of different sizes cannot be equal and are turned down
  // before any copy is made.
  return a.size() == b.size() && ToLower(a) == ToLower(b);
}

namespace {

char32_t lowerRune(char32_t r) {
  if (r >= U'A' && r <= U'Z') return r + 32;
  // The gaps are not capitals: 0xD7 is the multiplication sign and 0x3A2 is unassigned. Elsewhere
  // the small letter lies 32 higher, as U+00D1 and U+00F1 do.
  if ((r >= 0xC0 && r <= 0xDE && r != 0xD7) || (r >= 0x391 && r <= 0x3AB && r != 0x3A2) ||
      (r >= 0x410 && r <= 0x42F)) {
    return r + 32;
  }
  // These Cyrillic capitals lie 80 below their small letters: U+0401 becomes U+0451.
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  if (r == 0x178) return 0xFF;
  // Latin Extended-A pairs capital and small letters side by side.
  if ((r >= 0x100 && r <= 0x137 && r != 0x130) || (r >= 0x14A && r <= 0x177)) return r % 2 == 0 ? r + 1 : r;
  // In these two runs the capital has the odd number, the reverse of the runs above: U+0139
  // becomes U+013A. U+0138 and U+0149 belong to no pair and fall through unchanged.
  if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return r % 2 == 1 ? r + 1 : r;
  return r;
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // U+00F1 is written as C3 B1: 0xF1 >> 6 is 3, and the low six bits are 0x31.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    // Every capital handled above lies below U+0800.
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace

std::string LowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    char32_t r = DecodeRune(s, i, len);
    char32_t low = lowerRune(r);
    if (low == r) {
      out.append(s.substr(i, len));  // invalid bytes stay as they were
    } else {
      appendRune(out, low);
    }
    i += len;
  }
  return out;
}

// substr stops at the end of s, so a text shorter than p compares unequal, and an empty p matches
// everything.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

namespace {

bool isAsciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// U+0085 and U+00A0.
bool isSpace2(unsigned char a, unsigned char b) { return a == 0xC2 && (b == 0x85 || b == 0xA0); }

// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000 and U+1680.
bool isSpace3(unsigned char a, unsigned char b, unsigned char c) {
  return (a == 0xE2 && b == 0x80 && ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF)) ||
         (a == 0xE2 && b == 0x81 && c == 0x9F) || (a == 0xE3 && b == 0x80 && c == 0x80) ||
         (a == 0xE1 && b == 0x9A && c == 0x80);
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  // ASCII white space plus the common Unicode spaces; a sequence cut short
  // is not a space.
  auto spaceAt = [](std::string_view t, size_t i, bool back) -> size_t {
    // Returns the byte length of a space starting (or ending, when back) at i.
    auto u = [&t](size_t k) { return static_cast<unsigned char>(t[k]); };
    if (isAsciiSpace(u(i))) return 1;
    if (!back) {
      if (i + 1 < t.size() && isSpace2(u(i), u(i + 1))) return 2;
      if (i + 2 < t.size() && isSpace3(u(i), u(i + 1), u(i + 2))) return 3;
      return 0;
    }
    // Looking backwards cannot mistake the tail of another rune for a space, because the lead
    // bytes tested (C2, E1, E2, E3) do not occur as continuation bytes in valid UTF-8.
    if (i >= 1 && isSpace2(u(i - 1), u(i))) return 2;
    if (i >= 2 && isSpace3(u(i - 2), u(i - 1), u(i))) return 3;
    return 0;
  };
  while (!s.empty()) {
    size_t n = spaceAt(s, 0, false);
    if (!n) break;
    s.remove_prefix(n);
  }
  // Works on what the first loop left; a text of nothing but white space is already empty here.
  // The result is a view into the caller's text and lives no longer than that text.
  while (!s.empty()) {
    size_t n = spaceAt(s, s.size() - 1, true);
    if (!n) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace core
