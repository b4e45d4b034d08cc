// Small text helpers shared by the discovery probes: Latin-1 decoding,
// cutting to a number of characters and one-line evidence texts.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace discovery {

// Bytes to UTF-8 text, one character per byte (ISO 8859-1).
std::string latin1(std::string_view bytes);
// At most n characters of s.
std::string truncateRunes(std::string_view s, size_t n);
// The first text that is not empty, or empty.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);
// The non-empty texts joined by one space.
std::string joinNonEmpty(std::initializer_list<std::string_view> texts);
// Every run of white space (ASCII or Unicode) replaced by one space, trimmed.
std::string collapseSpace(std::string_view s);
// collapseSpace, then cut to 80 characters with a final "…" when longer.
std::string shortLine(std::string_view s);
// Trimmed copy (ASCII and Unicode white space).
std::string trim(std::string_view s);

}  // namespace discovery
