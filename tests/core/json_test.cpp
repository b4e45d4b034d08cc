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
      {"invalid utf8", "{\"a\":\"\xff\"}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::decodeObject(c.text).has_value(), c.ok) << c.name;
  }
}

TEST(Readers, TolerantValues) {
  auto o = core::decodeObject(R"({
    "s": "  padded\t", "n": 3, "f": 3.0, "e": 3e0, "neg": -7, "big": 9223372036854775807,
    "over": 9223372036854775808, "si": " 42 ", "sf": " 2.5 ", "sbad": "4x", "null": null,
    "bool": true, "i32max": 2147483647, "i32over": 2147483648, "i32min": -2147483647,
    "i32under": -2147483648, "frac": 3.5, "sneg": "-12", "splus": "+5", "sexp": "1e3",
    "nbsp": "\u00a0x\u00a0"
  })");
  ASSERT_TRUE(o);
  EXPECT_EQ(core::str(*o, "s"), "padded");
  EXPECT_EQ(core::str(*o, "nbsp"), "x");
  EXPECT_EQ(core::str(*o, "n"), "");
  EXPECT_EQ(core::str(*o, "missing"), "");

  // integer: only integer literals in int64.
  EXPECT_EQ(core::integer(*o, "n"), 3);
  EXPECT_EQ(core::integer(*o, "neg"), -7);
  EXPECT_EQ(core::integer(*o, "big"), INT64_MAX);
  EXPECT_EQ(core::integer(*o, "over"), std::nullopt);
  EXPECT_EQ(core::integer(*o, "f"), std::nullopt);
  EXPECT_EQ(core::integer(*o, "e"), std::nullopt);
  EXPECT_EQ(core::integer(*o, "si"), std::nullopt);
  EXPECT_EQ(core::integer(*o, "null"), std::nullopt);

  // looseInt: integral numbers and decimal strings within ±2147483647.
  struct L {
    const char* key;
    std::optional<int64_t> want;
  } loose[] = {{"n", 3},          {"f", 3},           {"e", 3},           {"si", 42},
               {"sneg", -12},     {"splus", 5},       {"i32max", 2147483647}, {"i32min", -2147483647},
               {"i32over", {}},   {"i32under", {}},   {"frac", {}},       {"sbad", {}},
               {"sf", {}},        {"sexp", {}},       {"bool", {}},       {"null", {}}};
  for (const auto& l : loose) EXPECT_EQ(core::looseInt(*o, l.key), l.want) << l.key;

  EXPECT_EQ(core::floatValue(*o, "frac"), 3.5);
  EXPECT_EQ(core::floatValue(*o, "n"), 3.0);
  EXPECT_EQ(core::floatValue(*o, "sf"), 2.5);
  EXPECT_EQ(core::floatValue(*o, "sexp"), 1000.0);
  EXPECT_EQ(core::floatValue(*o, "sbad"), std::nullopt);
  EXPECT_EQ(core::floatValue(*o, "bool"), std::nullopt);
}

TEST(Readers, FloatRefusesNonFiniteAndWords) {
  auto o = core::decodeObject(R"({"inf":"inf","nan":"NaN","hex":"0x10","huge":"1e999"})");
  ASSERT_TRUE(o);
  for (auto k : {"inf", "nan", "hex", "huge"}) EXPECT_EQ(core::floatValue(*o, k), std::nullopt) << k;
}

TEST(Writers, CompactAndIndentedKeepOrder) {
  core::OrderedJson j;
  j["z"] = 1;
  j["a"] = "x";
  EXPECT_EQ(core::Compact(j), R"({"z":1,"a":"x"})");
  EXPECT_EQ(core::Indented(j), "{\n  \"z\": 1,\n  \"a\": \"x\"\n}");
  core::OrderedJson bad = std::string("\xff");
  EXPECT_NO_THROW(core::Compact(bad));
}

}  // namespace
