// Helpers for the texts the program writes: quoting with escapes (%q),
// lower-case hex, UTF-8 aware cutting.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace core {

// The text in double quotes with escapes (the %q of our texts): \a \b \f \n
// \r \t \v \\ \", other control or non-printable runes as \xNN, \uNNNN or
// \UNNNNNNNN, invalid UTF-8 bytes as \xNN, printable runes as they are.
std::string Quote(std::string_view s);
// Text from outside for a log line: as it is when every rune is printable,
// else with Quote's escapes but no quotes, so that no control character
// (a line break, a terminal escape) of it reaches the log.
std::string Printable(std::string_view s);

// Lower-case hexadecimal of the bytes.
std::string Hex(std::span<const uint8_t> b);
std::string Hex(std::string_view b);

// Decodes one UTF-8 rune at s[i]; returns the code point (0xFFFD for an
// invalid byte) and sets len to the bytes used (1 for an invalid byte).
char32_t DecodeRune(std::string_view s, size_t i, size_t& len);
// Whether s is valid UTF-8.
bool ValidUTF8(std::string_view s);
// At most n code points of s (invalid bytes count as one each).
std::string CutRunes(std::string_view s, size_t n);
// Number of code points in s.
size_t RuneCount(std::string_view s);

// ASCII lower case.
std::string ToLower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);  // ASCII only
// Lower case of UTF-8 text for comparisons that people expect to ignore case
// ("Ñandú" and "ñandú"): ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic
// capitals; every other byte is kept as it is.
std::string LowerText(std::string_view s);
bool StartsWith(std::string_view s, std::string_view p);
// White space trimmed at both ends (ASCII and Unicode space separators).
std::string_view TrimSpace(std::string_view s);

}  // namespace core
