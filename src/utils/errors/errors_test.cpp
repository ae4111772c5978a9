/*
 * Covers the text, stack and payload lookup of error chains, and both states of Result.
 */
#include "utils/errors/errors.h"

#include <gtest/gtest.h>

namespace {

struct ExitCode {
  int code;
};

TEST(Errors, WrapReadsAsContextThenCause) {
  auto root = errors::Error::New("connection refused");
  auto wrapped = errors::Error::Wrap(errors::Error::Wrap(root, "dial"), "failed to login");
  EXPECT_EQ(wrapped.Message(), "failed to login: dial: connection refused");
  EXPECT_EQ(wrapped.Root().Message(), "connection refused");
  // One frame from New and one from each of the two wraps.
  ASSERT_EQ(wrapped.Stack().size(), 3u);
  EXPECT_GT(wrapped.Stack().back().line, 0);
  EXPECT_FALSE(errors::Error::Wrap(errors::Error(), "ctx"));
}

TEST(Errors, PayloadIsFoundThroughWrapsAndJoins) {
  // With record_stack false the link carries only text and payload.
  auto exit = errors::Error::WithPayload("exit code: 3", ExitCode{3}, false);
  auto chain = errors::Error::Wrap(exit, "mode");
  ASSERT_NE(chain.As<ExitCode>(), nullptr);
  EXPECT_EQ(chain.As<ExitCode>()->code, 3);
  auto joined = errors::Error::Join({errors::Error::Plain("a"), chain});
  // Each joined error keeps its own chain text, here on the second line.
  EXPECT_EQ(joined.Message(), "a\nmode: exit code: 3");
  EXPECT_NE(joined.As<ExitCode>(), nullptr);
  // A chain without a payload of that type answers null.
  EXPECT_EQ(errors::Error::Plain("x").As<ExitCode>(), nullptr);
  // The payload sits on a new outer link, while the text still comes from the cause.
  auto annotated = errors::Error::Annotate(errors::Error::Plain("boom"), ExitCode{9});
  EXPECT_EQ(annotated.Message(), "boom");
  EXPECT_EQ(annotated.As<ExitCode>()->code, 9);
}

TEST(Errors, ResultHoldsValueOrError) {
  errors::Result<int> good = 4;
  errors::Result<int> bad = errors::Error::New("nope");
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(*good, 4);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "nope");
}

}  // namespace
