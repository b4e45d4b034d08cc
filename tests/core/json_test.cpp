/*
 * Checks a JSON reader that is strict about grammar but forgiving about values, and the writers
 * beside it. Parse takes one whole document, ParseFirst stops after the first value, and
 * DecodeObject also demands that the value is an object. The readers then look up a key in the
 * decoded object and give an empty string or nullopt when its value is unusable, so one bad field
 * does not spoil the rest. Limits on nesting and on the number of values bound the work one text
 * can cause.
 */
#include "src/core/json.h"

#include <gtest/gtest.h>

namespace {

TEST(DecodeObject, AcceptsExactlyOneObject) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
  } cases[] = {
      {"object", R"({"a":1})", true},
      {"spaces around", " \n{\"a\":1}\t ", true},
      {"empty object", "{}", true},
      {"null", "null", false},
      {"array", "[1]", false},
      {"number", "3", false},
      {"two objects", "{}{}", false},
      {"trailing garbage", "{} x", false},
      {"broken", "{\"a\":", false},
      {"empty", "", false},
      {"invalid utf8 is repaired, not refused", "{\"a\":\"\xff\"}", true},
      {"number out of double range", "{\"a\":1e400}", true},
  };
  for (const auto& c : cases) {
    // The 1e400 case passes because decoding does not convert numbers; the range matters only when
    // a reader asks for that key.
    EXPECT_EQ(core::DecodeObject(c.text).has_value(), c.ok) << c.name;
  }
}

TEST(Readers, TolerantValues) {
  auto o = core::DecodeObject(R"({
    "s": "  padded\t", "n": 3, "f": 3.0, "e": 3e0, "neg": -7, "big": 9223372036854775807,
    "over": 9223372036854775808, "si": " 42 ", "sf": " 2.5 ", "sbad": "4x", "null": null,
    "bool": true, "i32max": 2147483647, "i32over": 2147483648, "i32min": -2147483647,
    "i32under": -2147483648, "frac": 3.5, "sneg": "-12", "splus": "+5", "sexp": "1e3",
    "nbsp": "\u00a0x\u00a0"
  })");
  // Stops the test here on a failed decode, since every check below dereferences o.
  ASSERT_TRUE(o);
  EXPECT_EQ(core::String(*o, "s"), "padded");
  EXPECT_EQ(core::String(*o, "nbsp"), "x");
  // A number is not turned into text: String gives the same empty result for a wrong type as for a
  // missing key.
  EXPECT_EQ(core::String(*o, "n"), "");
  EXPECT_EQ(core::String(*o, "missing"), "");

  // Integer: only integer literals in int64.
  EXPECT_EQ(core::Integer(*o, "n"), 3);
  EXPECT_EQ(core::Integer(*o, "neg"), -7);
  EXPECT_EQ(core::Integer(*o, "big"), INT64_MAX);
  // One more than INT64_MAX gives nullopt instead of wrapping or clamping.
  EXPECT_EQ(core::Integer(*o, "over"), std::nullopt);
  // 3.0 and 3e0 equal 3, but Integer goes by how the literal is written; LooseInt below accepts
  // both.
  EXPECT_EQ(core::Integer(*o, "f"), std::nullopt);
  EXPECT_EQ(core::Integer(*o, "e"), std::nullopt);
  EXPECT_EQ(core::Integer(*o, "si"), std::nullopt);
  EXPECT_EQ(core::Integer(*o, "null"), std::nullopt);

  // LooseInt: integral numbers and decimal strings within ±2147483647.
  struct L {
    // The range is symmetric, so -2147483648 is refused although it fits in 32 bits. Strings may
    // carry spaces and a sign, but "1e3" is refused here while FloatValue reads it as 1000.
    const char* key;
    std::optional<int64_t> want;
  } loose[] = {{"n", 3},
               {"f", 3},
               {"e", 3},
               {"si", 42},
               {"sneg", -12},
               {"splus", 5},
               {"i32max", 2147483647},
               {"i32min", -2147483647},
               {"i32over", {}},
               {"i32under", {}},
               {"frac", {}},
               {"sbad", {}},
               {"sf", {}},
               {"sexp", {}},
               {"bool", {}},
               {"null", {}}};
  for (const auto& l : loose) EXPECT_EQ(core::LooseInt(*o, l.key), l.want) << l.key;

  EXPECT_EQ(core::FloatValue(*o, "frac"), 3.5);
  EXPECT_EQ(core::FloatValue(*o, "n"), 3.0);
  EXPECT_EQ(core::FloatValue(*o, "sf"), 2.5);
  EXPECT_EQ(core::FloatValue(*o, "sexp"), 1000.0);
  EXPECT_EQ(core::FloatValue(*o, "sbad"), std::nullopt);
  EXPECT_EQ(core::FloatValue(*o, "bool"), std::nullopt);
}

// A number is kept as its text, so a value out of every machine range is
// unusable for its own key only.
TEST(Readers, OutOfRangeNumbersAreAbsentAlone) {
  // The spliced zeros make tinyfrac 0.000...01 with 400 zeros after the point, which is 1e-401
  // written without an exponent. It checks that underflow is handled by value and not by looking
  // for an exponent.
  auto o = core::DecodeObject(R"({"huge":1e400,"neghuge":-1e400,"tiny":1e-400,"tinyfrac":0.)" +
                              std::string(400, '0') +
                              R"(1,"long":123456789012345678901234567890,)"
                              R"("sint":"99999999999999999999","signs":"+-3","plus":"+3","ok":7})");
  ASSERT_TRUE(o);
  EXPECT_EQ(core::Field(*o, "huge")->text(), "1e400");
  for (auto k : {"huge", "neghuge", "long"}) {
    // Of the three, only the 30-digit "long" fits a double; it is still far beyond int64.
    EXPECT_EQ(core::FloatValue(*o, k).has_value(), std::string(k) == "long") << k;
    EXPECT_EQ(core::Integer(*o, k), std::nullopt) << k;
    EXPECT_EQ(core::LooseInt(*o, k), std::nullopt) << k;
  }
  EXPECT_EQ(core::FloatValue(*o, "tiny"), 0.0);  // an underflow is zero, as a decimal reader rounds it
  EXPECT_EQ(core::FloatValue(*o, "tinyfrac"), 0.0);
  EXPECT_EQ(core::LooseInt(*o, "sint"), std::nullopt);
  // A reader that strips the plus and hands "-3" to a number parser would wrongly accept this
  // string.
  EXPECT_EQ(core::LooseInt(*o, "signs"), std::nullopt);
  EXPECT_EQ(core::FloatValue(*o, "signs"), std::nullopt);
  EXPECT_EQ(core::LooseInt(*o, "plus"), 3);
  EXPECT_EQ(core::Integer(*o, "ok"), 7);
}

TEST(Parse, StringsAreRepairedToValidUTF8) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string raw;  // between the quotes
    std::string want;
  } cases[] = {
      {"valid multibyte kept", "\xC3\xB1\xE2\x82\xAC\xF0\x9F\x98\x80", "ñ€😀"},
      {"stray byte",
       "a\xFF"
       "b",
       "a" + fffd + "b"},
      {"cut sequence", "a\xE2\x82", "a" + fffd + fffd},
      {"overlong slash", "\xC0\xAF", fffd + fffd},
      {"encoded surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"escaped pair", "\\ud83d\\ude00", "😀"},
      {"lone high escape", "\\ud800x", fffd + "x"},
      {"high then other escape", "\\ud800\\u0041", fffd + "A"},
      {"lone low escape", "\\udc00", fffd},
      {"escapes", "\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00f1", "\"\\/\b\f\n\r\tñ"},
  };
  for (const auto& c : cases) {
    auto v = core::Parse("\"" + c.raw + "\"");
    ASSERT_TRUE(v) << c.name;
    EXPECT_TRUE(v->is_string()) << c.name;
    EXPECT_EQ(v->text(), c.want) << c.name;
  }
}

TEST(Parse, GrammarStaysStrict) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"leading zero", "01", false},
      {"bare fraction", ".5", false},
      {"trailing dot", "1.", false},
      {"plus sign", "+1", false},
      {"empty exponent", "1e", false},
      {"minus alone", "-", false},
      {"words", "NaN", false},
      {"raw control character in a string", "\"a\nb\"", false},
      {"unknown escape", R"("\x41")", false},
      {"short unicode escape", R"("\u12")", false},
      {"trailing comma", "[1,]", false},
      {"single quotes", "{'a':1}", false},
      {"unquoted key", "{a:1}", false},
      {"nesting of 512", std::string(512, '[') + std::string(512, ']'), true},
      {"nesting beyond 512", std::string(513, '[') + std::string(513, ']'), false},
      {"number forms", "[0,-0,1.5e+3,2E-2,-12.25]", true},
      {"literals", "[true,false,null]", true},
  };
  // Nesting is accepted up to 512 levels; the 513th opening bracket makes the whole text fail.
  for (const auto& c : cases) EXPECT_EQ(core::Parse(c.text).has_value(), c.ok) << c.name;
  auto nums = core::Parse("[0,-0,1.5e+3,2E-2]");
  ASSERT_TRUE(nums);
  std::vector<std::string> texts;
  // Numbers come back with their original spelling, so "-0" keeps its sign and "2E-2" its capital
  // E.
  for (const auto& n : *nums) texts.push_back(n.text());
  EXPECT_EQ(texts, (std::vector<std::string>{"0", "-0", "1.5e+3", "2E-2"}));
}

// {"jobs":[0,0,...]} with n zeros: n + 2 values (the object, the array, the
// zeros).
std::string zeros(size_t n) {
  std::string t = "{\"jobs\":[";
  // The zeros and commas take 2n - 1 bytes and the closing "]}" two more, so the reserve covers
  // the whole text when n is at least 1.
  t.reserve(t.size() + 2 * n + 2);
  for (size_t i = 0; i < n; ++i) t += i ? ",0" : "0";
  return t + "]}";
}

TEST(Parse, ADocumentPastTheValueBoundIsRefusedWhole) {
  // Two of the allowed values go to the object and its array.
  const size_t fits = core::kMaxValues - 2;
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"exactly the bound", zeros(fits), true},
      {"one value more", zeros(fits + 1), false},
      // What a 15 KB gzipped claim unpacks to: refused after the bound, not
      // built to the end.
      {"15 MiB of zeros", zeros(15 * 1024 * 1024 / 2), false},
      {"members count too",
       "{" + std::string("\"k\":1,") +
           [] {
             std::string m;
             // With the members before and after the loop this makes kMaxValues + 2 members, plus
             // the object itself. Repeated keys count each time.
             for (size_t i = 0; i < core::kMaxValues; ++i) m += "\"k\":1,";
             return m;
           }() +
           "\"k\":1}",
       false},
  };
  for (const auto& c : cases) {
    size_t at = 0;
    auto v = core::Parse(c.text, &at);
    EXPECT_EQ(v.has_value(), c.ok) << c.name;
    // Reading stops at the bound, not at the end of the text.
    if (!c.ok) {
      // The widest value in these cases is the six-byte member "k":1, so the reader passes the
      // bound after about 6 * kMaxValues bytes, within the 8 allowed here.
      EXPECT_LT(at, 8 * core::kMaxValues) << c.name;
    }
    EXPECT_EQ(core::DecodeObject(c.text).has_value(), c.ok) << c.name;
    EXPECT_EQ(core::ParseFirst(c.text).has_value(), c.ok) << c.name;
  }
  // Each document starts its own count.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(core::Parse(zeros(fits))) << i;
}

TEST(Parse, RepeatedKeyReadsAsTheLastAndFirstValueStopsAStream) {
  auto o = core::DecodeObject(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(o);
  EXPECT_EQ(core::Integer(*o, "a"), 3);
  // Both "a" members stay in the list; the lookup picks the later one, and nothing is merged
  // during parsing.
  EXPECT_EQ(o->members().size(), 3u);
  auto first = core::ParseFirst(R"({"a":1} trailing [)");
  ASSERT_TRUE(first);
  EXPECT_EQ(core::Integer(*first, "a"), 1);
  // The same text that ParseFirst accepts fails here, because Parse also requires that nothing but
  // space follows the value.
  EXPECT_FALSE(core::Parse(R"({"a":1} trailing [)"));
  size_t at = 0;
  EXPECT_FALSE(core::Parse(R"({"a":tru})", &at));
  // The error offset is the start of the bad literal: {"a": takes bytes 0 to 4, so "tru" begins at
  // 5.
  EXPECT_EQ(at, 5u);
}

TEST(Readers, FloatRefusesNonFiniteAndWords) {
  auto o = core::DecodeObject(R"({"inf":"inf","nan":"NaN","hex":"0x10","huge":"1e999"})");
  ASSERT_TRUE(o);
  // Common C number parsers take "inf", "NaN" and "0x10", so FloatValue has to rule them out
  // itself; "1e999" is well formed but overflows a double.
  for (auto k : {"inf", "nan", "hex", "huge"}) EXPECT_EQ(core::FloatValue(*o, k), std::nullopt) << k;
}

TEST(Writers, CompactAndIndentedKeepOrder) {
  core::OrderedJson j;
  j["z"] = 1;
  j["a"] = "x";
  // "z" comes before "a" because output follows insertion order and not key order.
  EXPECT_EQ(core::Compact(j), R"({"z":1,"a":"x"})");
  EXPECT_EQ(core::Indented(j), "{\n  \"z\": 1,\n  \"a\": \"x\"\n}");
  core::OrderedJson bad = std::string("\xff");
  // The byte FF is not valid UTF-8. Only the absence of an exception is checked, not what is
  // written in its place.
  EXPECT_NO_THROW(core::Compact(bad));
}

}  // namespace
