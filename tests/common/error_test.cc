#include "common/error_format.h"

#include <cerrno>

#include <fmt/format.h>
#include <gtest/gtest.h>


namespace {

TEST(ErrorText, FormattingWritesTheOneText) {
  auto chained = common::Error("cannot read /etc/x").caused_by(common::Error("permission denied"));
  EXPECT_EQ(text(chained), "cannot read /etc/x: permission denied");
  EXPECT_EQ(fmt::format("{}", chained), chained.full_text());
  EXPECT_EQ(fmt::format("[{:>8}]", common::Error("short")), "[   short]") << "the text's format specification";

  common::IoError missing(ENOENT);
  EXPECT_EQ(fmt::format("{}", missing), "No such file or directory (os error 2)");
  EXPECT_EQ(fmt::format("{}", common::IoError(EIO, "custom text")), "custom text");
}

}  // namespace
