/*
 * Covers two sides of common::Error: the text it prints and the typed values it can carry. Causes
 * are joined behind the head with ": ", and fmt output must equal full_text(). The second test
 * searches such chains by type.
 */
#include "common/error_format.h"

#include <cerrno>

#include <fmt/format.h>
#include <gtest/gtest.h>


namespace common_error_test {

TEST(ErrorText, FormattingWritesTheOneText) {
  auto chained = common::Error("cannot read /etc/x").caused_by(common::Error("permission denied"));
  EXPECT_EQ(text(chained), "cannot read /etc/x: permission denied");
  EXPECT_EQ(fmt::format("{}", chained), chained.full_text());
  // The width applies to the finished text: "short" has 5 characters, so 3 spaces fill it to 8.
  EXPECT_EQ(fmt::format("[{:>8}]", common::Error("short")), "[   short]") << "the text's format specification";

  common::IoError missing(ENOENT);
  EXPECT_EQ(fmt::format("{}", missing), "No such file or directory (os error 2)");
  EXPECT_EQ(fmt::format("{}", common::IoError(EIO, "custom text")), "custom text");
}

}  // namespace common_error_test

namespace common_error_test {

struct Changed {
  int attempt = 0;
};
struct Expired {};

TEST(ErrorChain, FindsACarriedValueByTypeAnywhereInTheChain) {
  auto inner = common::Error::of(Changed{3}, "peer session changed before emission");
  // The second caused_by goes to the end of the chain and doesn't replace "attempt failed".
  auto chained = common::Error("send failed").caused_by(common::Error("attempt failed")).caused_by(inner);
  EXPECT_EQ(chained.full_text(), "send failed: attempt failed: peer session changed before emission");
  ASSERT_NE(chained.find<Changed>(), nullptr);
  EXPECT_EQ(chained.find<Changed>()->attempt, 3);
  EXPECT_EQ(chained.find<Expired>(), nullptr);
  EXPECT_EQ(common::Error("plain").find<Changed>(), nullptr);
  // A copy shares the value; the first match from the head is the one found.
  auto outer = common::Error::of(Changed{1}, "outer").caused_by(inner);
  EXPECT_EQ(outer.find<Changed>()->attempt, 1);
  // Starting at the cause leaves out the head's own value, so 3 is found instead of 1.
  EXPECT_EQ(outer.cause()->find<Changed>()->attempt, 3);
}

}  // namespace common_error_test
