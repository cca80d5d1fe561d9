/*
 * Pins down what callers rely on in error values: the text built by wrapping, identity and code
 * found through the chain, the two states of a Result, and the exact output of Quote.
 */
#include "pkg/errors/error.h"

#include <gtest/gtest.h>

namespace qv::errors {
namespace {

TEST(ErrorTest, WrapFormsTextOnceAndKeepsIdentity) {
  const Error sentinel = New("resource lock version not found");
  Error e = Wrap("failed to get resource version", sentinel);
  e = Wrap("failed to start", e);
  EXPECT_EQ(e.message(), "failed to start: failed to get resource version: resource lock version not found");
  EXPECT_TRUE(Is(e, sentinel));
  EXPECT_TRUE(Is(sentinel, sentinel));
  EXPECT_FALSE(Is(e, New("resource lock version not found")));  // same text, other identity
  // Two wraps put two nodes above the sentinel, so two steps down reach the very same node.
  EXPECT_TRUE(e.cause().cause().SameAs(sentinel));
}

TEST(ErrorTest, SuccessIsNullAndWithTextKeepsCause) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(static_cast<bool>(ok));
  EXPECT_EQ(ok.message(), "");
  const Error panic = New("panic during etcd mutex lock");
  // The text is given whole, so no cause text is appended, yet the cause stays reachable.
  Error e = Error::WithText(panic.message() + ": boom", panic);
  EXPECT_EQ(e.message(), "panic during etcd mutex lock: boom");
  EXPECT_TRUE(Is(e, panic));
}

TEST(ErrorTest, ResultHoldsValueOrError) {
  Result<int> r = 5;
  // An assertion that stops the test, since reading the value of a failed Result would throw.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 5);
  Result<int> bad = New("x");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "x");
}

// The kind travels through wrapping and exact-text wrappers; an error without one is kUnknown.
TEST(ErrorTest, CodeIsFoundThroughTheChain) {
  const Error unavailable = New(Code::kUnavailable, "rpc error: code = Unavailable desc = connection refused");
  EXPECT_EQ(unavailable.code(), Code::kUnavailable);
  // Both wrapping nodes carry kUnknown, so the search passes them and stops at the third.
  EXPECT_EQ(Wrap("failed to get key", Wrap("etcd", unavailable)).code(), Code::kUnavailable);
  EXPECT_EQ(Error::WithText("x", unavailable).code(), Code::kUnavailable);
  EXPECT_EQ(New("same text: code = Unavailable").code(), Code::kUnknown);  // no decision by text
  EXPECT_EQ(Error().code(), Code::kUnknown);
}

TEST(ErrorTest, ResultFromAnOkErrorIsCaughtInDebugBuilds) {
  // With NDEBUG set the assert is gone, and this macro then just runs the statement without
  // expecting a death.
  EXPECT_DEBUG_DEATH({ Result<int> r{Error()}; (void)r; }, "Result made from an ok error");
}

TEST(ErrorTest, QuoteEscapesLikeGo) {
  EXPECT_EQ(Quote("/a b/c.crt"), "\"/a b/c.crt\"");
  // The newline has a short escape of its own, while byte 1 has none and becomes a backslash, an x
  // and two hex digits.
  EXPECT_EQ(Quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
}

}  // namespace
}  // namespace qv::errors
