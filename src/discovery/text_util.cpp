/*
 * Turns raw bytes into UTF-8 and squeezes ragged text into one short line. shortLine builds on
 * collapseSpace, which walks the text one character at a time, and its cuts count characters, not
 * bytes.
 */
#include "src/discovery/text_util.h"

#include "src/core/json.h"
#include "src/core/text.h"

namespace discovery {

std::string latin1(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // A byte from 0x80 up needs two bytes in UTF-8: its top two bits go into the first and its
      // low six into the second, so 0xE9 becomes 0xC3 0xA9.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string truncateRunes(std::string_view s, size_t n) { return core::CutRunes(s, n); }

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (auto t : texts)
    if (!t.empty()) return std::string(t);
  return {};
}

std::string joinNonEmpty(std::initializer_list<std::string_view> texts) {
  std::string out;
  for (auto t : texts) {
    if (t.empty()) continue;
    if (!out.empty()) out.push_back(' ');
    out.append(t);
  }
  return out;
}

std::string trim(std::string_view s) { return std::string(core::TrimSpace(s)); }

namespace {
bool isSpaceRune(char32_t r) {
  switch (r) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}
}  // namespace

std::string collapseSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending = false;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    char32_t r = core::DecodeRune(s, i, len);
    if (isSpaceRune(r)) {
      // The space is only noted here and written before the next non-space character, so leading
      // and trailing runs leave nothing behind.
      pending = !out.empty();
    } else {
      if (pending) out.push_back(' ');
      pending = false;
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string shortLine(std::string_view s) {
  std::string line = collapseSpace(s);
  if (core::RuneCount(line) <= 80) return line;
  // 79 characters plus the ellipsis make 80; a space dropped at the cut makes the line shorter
  // still.
  std::string cut = core::CutRunes(line, 79);
  while (!cut.empty() && cut.back() == ' ') cut.pop_back();
  return cut + "\u2026";
}

}  // namespace discovery
