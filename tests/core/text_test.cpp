/*
 * Checks the text helpers on input where bytes and characters differ: quoting, trimming, cutting
 * by code point, UTF-8 validation, hex output and regex matching. Several cases use broken UTF-8,
 * because these functions must keep or report such bytes without losing their neighbours.
 */
#include "src/core/text.h"

#include <gtest/gtest.h>

#include "src/core/regex.h"

namespace {

TEST(Quote, MatchesGoQuoting) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"run", R"("run")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\n", R"("tab\tnl\n")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"\xff", R"("\xff")"},
      {"Revisá", "\"Revisá\""},
      {"\xc2\x85", R"("\u0085")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::Quote(c.in), c.want) << c.in;
}

TEST(TrimSpace, AsciiAndUnicodeSpacesAtBothEndsOnly) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"ascii", " \t\r\n\v\fhola \n", "hola"},
      {"inner spaces stay", "  a b\u00a0c  ", "a b\u00a0c"},
      {"no-break and next line", "\u00a0\u0085x\u00a0", "x"},
      {"en quad to hair space", "\u2000\u200ax\u2009", "x"},
      {"line, paragraph, narrow, math, ideographic, ogham", "\u2028\u2029\u202f\u205f\u3000\u1680x\u3000",
       "x"},
      {"zero width space is not a space", "\u200bx\u200b", "\u200bx\u200b"},
      {"only spaces", " \u3000 ", ""},
      {"empty", "", ""},
      // The first two bytes of a space followed by a letter are no space:
      // the letter stays, at either end.
      {"cut sequence first",
       "\xe2\x80"
       "x",
       "\xe2\x80"
       "x"},
      {"cut sequence last",
       "y\xe2\x80"
       "z",
       "y\xe2\x80"
       "z"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::TrimSpace(c.in), c.want) << c.name;
}

TEST(Runes, CutOnCodePoints) {
  // Two code points, but three bytes, since ñ takes two.
  EXPECT_EQ(core::CutRunes("añoñ", 2), "añ");
  EXPECT_EQ(core::CutRunes("abc", 10), "abc");
  EXPECT_EQ(core::RuneCount("…ñ"), 2u);
  EXPECT_TRUE(core::ValidUTF8("…"));
  EXPECT_FALSE(core::ValidUTF8("\xe2\x80"));
  EXPECT_FALSE(core::ValidUTF8("\xed\xa0\x80"));  // surrogate
  // The explicit length keeps the leading zero byte, which would otherwise end the literal.
  EXPECT_EQ(core::Hex(std::string_view("\x00\xab", 2)), "00ab");
}

TEST(Regex, CaseFoldingCoversAccentedLetters) {
  static const core::Regex re("(?i)impresión|térmica");
  EXPECT_TRUE(re.Find("IMPRESIÓN de tickets"));
  EXPECT_TRUE(re.Find("Impresora TÉRMICA"));
  // Folding covers case only, so o does not match ó.
  EXPECT_FALSE(re.Find("impresion"));
  static const core::Regex model("(?i)TM-(T\\d+)");
  // The group keeps the input's own case and ends where the digits end, before "III".
  EXPECT_EQ(model.FindGroup("Epson tm-t20III"), "t20");
  EXPECT_TRUE(model.FullMatch("TM-T88"));
  EXPECT_FALSE(model.FullMatch("x TM-T88"));
}

}  // namespace
