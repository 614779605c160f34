/*
 * Checks that split returns one part more than there are separators, and that the parts are views
 * into the given text.
 */
#include "common/text_split.h"

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace common_text_split_test {

using Parts = std::vector<std::string_view>;

TEST(TextSplit, KeepsEveryPartIncludingEmptyOnes) {
  struct Case {
    std::string_view text;
    char separator;
    Parts expected;
  };
  const Case cases[] = {
      {"", ':', {""}},
      {"abc", ':', {"abc"}},
      {"a:b:c", ':', {"a", "b", "c"}},
      {":", ':', {"", ""}},
      {"::a::", ':', {"", "", "a", "", ""}},
      {"$argon2id$v=19$m=65536,t=3,p=4$salt$hash", '$', {"", "argon2id", "v=19", "m=65536,t=3,p=4", "salt", "hash"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::text_split::split(c.text, c.separator), c.expected)
        << c.text;
  }
}

TEST(TextSplit, PartsViewTheGivenText) {
  std::string_view text = "ab,cd";
  auto parts = common::text_split::split(text, ',');
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].data(), text.data());
  // The second part begins after `ab,`, three characters in. Equal pointers prove that nothing was
  // copied, so the parts are valid only as long as the text.
  EXPECT_EQ(parts[1].data(), text.data() + 3);
}

}  // namespace common_text_split_test
