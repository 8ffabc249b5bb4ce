/*
 * Checks the Error type: the text each constructor builds, which causes stay reachable, how
 * collectErrors combines a list, and errors made from errno. Typed errors print their kind in
 * brackets before the message. A plain wrap keeps its cause as a chain, while embed keeps only the
 * cause's text.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include <vector>

namespace halvern {
namespace {

TEST(ErrorTest, TextFormsAndChain) {
  Error inner = NewValidationError("interval must be positive");
  // The wrapper is a new validation error whose text is the context followed by the inner error's
  // full text, so the [validation] tag appears twice.
  Error outer = wrapValidationError(inner, "send configuration");
  EXPECT_EQ(outer.text(),
            "[validation] send configuration: [validation] interval must be positive");
  Error wrapped = Error::wrap("configuration validation failed", outer);
  EXPECT_EQ(wrapped.text(),
            "configuration validation failed: [validation] send configuration: [validation] "
            "interval must be positive");
  // The typed error stays reachable through a plain wrap...
  ASSERT_NE(wrapped.findHalvern(), nullptr);
  // findHalvern looks through plain wraps and finds the typed error further down the chain.
  EXPECT_TRUE(wrapped.findHalvern()->isValidationError());
  EXPECT_TRUE(wrapped.cause().sameAs(outer));
  EXPECT_TRUE(outer.cause().sameAs(inner));
  // A default Error tests false, and so does the cause of an error made without one.
  EXPECT_FALSE(inner.cause());
  // ...but not through an embedding, which keeps only the cause's text.
  Error embedded = Error::embed("failed to connect", outer);
  EXPECT_EQ(embedded.text(), "failed to connect: " + outer.text());
  EXPECT_EQ(embedded.findHalvern(), nullptr);
  EXPECT_FALSE(embedded.cause());
}

TEST(ErrorTest, PredicatesCompareTheWholeKind) {
  // The kind is compared as the whole exact string, so "Validation" with a capital is not a
  // validation error.
  Error capital = NewHalvernError("Validation", "x");
  EXPECT_FALSE(capital.findHalvern()->isValidationError());
  Error sys = NewHalvernError(ErrorType::System, "y");
  EXPECT_TRUE(sys.findHalvern()->isSystemError());
  EXPECT_FALSE(sys.findHalvern()->isValidationError());
  EXPECT_EQ(sys.text(), "[system] y");
}

TEST(ErrorTest, CollectErrors) {
  // With no set errors the result is empty, and a single set error comes back as itself. Two or
  // more become one system error that lists each text on its own line and holds no cause.
  EXPECT_FALSE(collectErrors({}));
  EXPECT_FALSE(collectErrors({Error(), Error()}));
  Error one = NewValidationError("a");
  EXPECT_TRUE(collectErrors({Error(), one, Error()}).sameAs(one));
  Error two = collectErrors({one, NewValidationError("b")});
  EXPECT_EQ(two.text(), "[system] multiple errors occurred:\n[validation] a\n[validation] b");
  EXPECT_TRUE(two.findHalvern()->isSystemError());
  EXPECT_FALSE(two.cause());
  std::vector<Error> list{Error(), one};
  EXPECT_TRUE(collectErrorsOf(list).sameAs(one));
}

TEST(ErrorTest, ErrnoErrorsReadLikeTheOperatingSystem) {
  // fromErrno writes the operation, the path, then the lower-case system message; sysErrno still
  // finds the errno through a wrap.
  Error e = Error::fromErrno(ENOENT, "open", "./.uuid");
  EXPECT_EQ(e.text(), "open ./.uuid: no such file or directory");
  EXPECT_EQ(Error::wrap("failed to read file", e).sysErrno(), ENOENT);
}

}  // namespace
}  // namespace halvern
