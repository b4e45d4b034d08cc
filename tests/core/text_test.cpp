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

TEST(Runes, CutOnCodePoints) {
  EXPECT_EQ(core::CutRunes("añoñ", 2), "añ");
  EXPECT_EQ(core::CutRunes("abc", 10), "abc");
  EXPECT_EQ(core::RuneCount("…ñ"), 2u);
  EXPECT_TRUE(core::ValidUTF8("…"));
  EXPECT_FALSE(core::ValidUTF8("\xe2\x80"));
  EXPECT_FALSE(core::ValidUTF8("\xed\xa0\x80"));  // surrogate
  EXPECT_EQ(core::Hex(std::string_view("\x00\xab", 2)), "00ab");
}

TEST(Regex, CaseFoldingCoversAccentedLetters) {
  static const core::Regex re("(?i)impresión|térmica");
  EXPECT_TRUE(re.Find("IMPRESIÓN de tickets"));
  EXPECT_TRUE(re.Find("Impresora TÉRMICA"));
  EXPECT_FALSE(re.Find("impresion"));
  static const core::Regex model("(?i)TM-(T\\d+)");
  EXPECT_EQ(model.FindGroup("Epson tm-t20III"), "t20");
  EXPECT_TRUE(model.FullMatch("TM-T88"));
  EXPECT_FALSE(model.FullMatch("x TM-T88"));
}

}  // namespace
