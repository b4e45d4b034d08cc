/*
 * Pins down how chained errors behave: wrapping prefixes the text and keeps the cause reachable,
 * matching goes by identity, and a typed node can be found beneath its wrappers. The tests build
 * short chains on the sentinel kGone and walk them with Is, As and Unwrap. The last one covers a
 * result that holds either a value or such an error.
 */
#include "src/core/error.h"
#include "tests/support/expect_ok.h"

#include <gtest/gtest.h>

namespace {

const core::Error kGone = core::NewSentinel("gone");

class CodedError : public core::ErrorNode {
 public:
  CodedError(std::string code, core::Error cause) : Code(std::move(code)), cause(std::move(cause)) {}
  // Leaves the cause out of the text, so "print: coded paper_out" does not mention "gone", though
  // Is still reaches kGone through Unwrap.
  std::string Text() const override { return "coded " + Code; }
  core::Error Unwrap() const override { return cause; }
  std::string Code;
  core::Error cause;
};

TEST(Error, EmptyMeansSuccess) {
  core::Error e;
  EXPECT_OK(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.Text(), "");
  EXPECT_TRUE(core::Is(e, core::Error()));
}

TEST(Error, WrapKeepsCauseReachableAndPrefixesText) {
  auto inner = core::Wrap("open /x", kGone);
  auto outer = core::Wrap("write state file", inner);
  EXPECT_EQ(outer.Text(), "write state file: open /x: gone");
  EXPECT_TRUE(core::Is(outer, kGone));
  EXPECT_TRUE(core::Is(outer, inner));
  EXPECT_EQ(outer.Unwrap(), inner);
}

TEST(Error, SentinelsCompareByIdentityNotText) {
  auto lookalike = core::New("gone");
  EXPECT_FALSE(core::Is(lookalike, kGone));
  EXPECT_FALSE(core::Is(core::Wrap("x", lookalike), kGone));
}

TEST(Error, AsFindsTypedErrorAnywhereInChain) {
  auto typed = core::Make<CodedError>("paper_out", kGone);
  auto wrapped = core::Wrap("print", typed);
  const CodedError* c = core::As<CodedError>(wrapped);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Code, "paper_out");
  EXPECT_EQ(wrapped.Text(), "print: coded paper_out");
  EXPECT_TRUE(core::Is(wrapped, kGone));
  // A chain without a CodedError gives null, so callers must test the pointer.
  EXPECT_EQ(core::As<CodedError>(core::Wrap("x", kGone)), nullptr);
}

TEST(Error, WrapTextKeepsCauseWithCustomText) {
  auto e = core::WrapText("custom shape", kGone);
  EXPECT_EQ(e.Text(), "custom shape");
  EXPECT_TRUE(core::Is(e, kGone));
}

TEST(Error, ResultCarriesValueOrError) {
  core::Result<int> ok = 3;
  core::Result<int> bad = core::Fail(kGone);
  EXPECT_EQ(*ok, 3);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(core::Is(bad.error(), kGone));
}

}  // namespace
