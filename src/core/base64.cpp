/*
 * Turns bytes into padded base64 text and back. Encoding packs three bytes into a 24-bit number
 * and cuts it into four 6-bit indexes into the alphabet. Decoding maps each character back with
 * valueOf and rebuilds the bytes, and only the final block may carry padding.
 */
#include "src/core/base64.h"

#include <cstdint>

namespace core {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns -1 for a character outside the alphabet, '=' included, so padding has to be recognised
// by the caller.
int valueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string Base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46 and gives "TWFu". The uint8_t casts
    // keep bytes from 0x80 up from being sign-extended over their neighbours.
    uint32_t v = (uint8_t)in[i] << 16 | (uint8_t)in[i + 1] << 8 | (uint8_t)in[i + 2];
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest) {
    // Missing bytes count as zero bits: "M" becomes "TQ==" and "Ma" becomes "TWE=".
    uint32_t v = (uint8_t)in[i] << 16 | (rest == 2 ? (uint8_t)in[i + 1] << 8 : 0);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

bool Base64Decode(std::string_view input, std::string& out, bool strict) {
  // On failure out may hold the blocks decoded so far, so use it only when the result is true.
  out.clear();
  std::string cleaned;
  std::string_view text = input;
  if (!strict && text.find_first_of("\r\n") != std::string_view::npos) {
    cleaned.reserve(text.size());
    for (char ch : text) {
      if (ch != '\r' && ch != '\n') cleaned += ch;
    }
    text = cleaned;
  }
  if (text.size() % 4 != 0) return false;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int a = valueOf(text[i]), b = valueOf(text[i + 1]);
    if (a < 0 || b < 0) return false;
    char c3 = text[i + 2], c4 = text[i + 3];
    int c = valueOf(c3), d = valueOf(c4);
    if (last && c3 == '=' && c4 == '=') {
      if (strict && (b & 15)) return false;  // non-canonical trailing bits
      out += static_cast<char>(a << 2 | b >> 4);
      return true;
    }
    if (last && c >= 0 && c4 == '=') {
      // Two bits of c have no byte to go to. "TWF=" has c = 5, so strict decoding refuses it,
      // while lenient decoding drops the low bits and yields "Ma".
      if (strict && (c & 3)) return false;
      out += static_cast<char>(a << 2 | b >> 4);
      out += static_cast<char>((b & 15) << 4 | c >> 2);
      return true;
    }
    if (c < 0 || d < 0) return false;
    uint32_t v = a << 18 | b << 12 | c << 6 | d;
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 8 & 255);
    out += static_cast<char>(v & 255);
  }
  return true;
}

}  // namespace core
