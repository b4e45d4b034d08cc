// EXPECT_OK(expr) / ASSERT_OK(expr): expr, a core::Error or a core::Result,
// holds no error. On failure the message shows the error's text, where a
// plain EXPECT_FALSE(err) shows only "Actual: true".
#pragma once

#include <gtest/gtest.h>

#include "src/core/error.h"

namespace testsupport {

inline ::testing::AssertionResult IsOk(const char* expr, const core::Error& err) {
  if (!err) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expr << " failed: " << err.Text();
}

template <class T>
::testing::AssertionResult IsOk(const char* expr, const core::Result<T>& r) {
  if (r.has_value()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expr << " failed: " << r.error().Text();
}

}  // namespace testsupport

#define EXPECT_OK(expr) EXPECT_PRED_FORMAT1(::testsupport::IsOk, expr)
#define ASSERT_OK(expr) ASSERT_PRED_FORMAT1(::testsupport::IsOk, expr)
