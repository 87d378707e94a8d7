/*
 * Checks that errors match by identity through copies and wrapping, that TRY hands the first
 * failure to the caller, and that an errno survives Wrapf.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace cloistra {
namespace {

const Error& ErrSentinel = *new Error("sentinel happened");

Result<int> half(int v) {
  if (v % 2 != 0) return Fail(Errorf("odd value {}", v));
  return v / 2;
}

Result<int> quarter(int v) {
  int h = TRY(half(v));
  return TRY(half(h));
}

TEST(Error, SentinelsCompareByIdentityNotText) {
  Error same_text("sentinel happened");
  EXPECT_FALSE(same_text == ErrSentinel);
  EXPECT_FALSE(same_text.Is(ErrSentinel));
  // The text comes from the format and its arguments, the identity from the first parameter.
  Error wrapped = Wrapf(ErrSentinel, "outer: {}", ErrSentinel);
  EXPECT_EQ(wrapped.What(), "outer: sentinel happened");
  EXPECT_TRUE(wrapped.Is(ErrSentinel));
  EXPECT_FALSE(wrapped == ErrSentinel);
  Error copy = ErrSentinel;
  EXPECT_TRUE(copy == ErrSentinel);
}

TEST(Error, TryPropagatesTheFirstError) {
  EXPECT_EQ(quarter(8).value(), 2);
  // 6 halves to 3, so the second half fails and names 3; 5 fails in the first call, and h is never
  // set.
  EXPECT_EQ(quarter(6).error().What(), "odd value 3");
  EXPECT_EQ(quarter(5).error().What(), "odd value 5");
}

TEST(Error, ErrnoErrorKeepsTheNumberThroughWrapping) {
  Error e = ErrnoError("open /x", ENOENT);
  EXPECT_EQ(e.What(), "open /x: No such file or directory");
  EXPECT_EQ(Wrapf(e, "load: {}", e).Errno(), ENOENT);
}

}  // namespace
}  // namespace cloistra
